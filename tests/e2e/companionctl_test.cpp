// companionctl and the executable as a person runs them: usage and argument
// errors, help, version, completion, a watched sync (live progress, Ctrl-C),
// text replies, and the support report on a healthy setup and with each of
// its parts broken in turn.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/bundle.h"
#include "platform/standins/preferences.h"
#include "platform/os/child_process.h"
#include "platform/standins/service_management.h"
#include "remote/connection_description_keys.h"
#include "remote_agent.h"
#include "service/json_values.h"
#include "service/operations.h"
#include "support/desktop_program.h"
#include "support/files.h"
#include "support/helper_process.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSync = "rcloneSyncWithId:source:destination:mirror:checksum:excludes:trashRoot:dryRun:reply:";

std::string bundleInfo(const std::string& bundlePath, const char* key) {
    auto bundle = platform::Bundle::open(bundlePath);
    return bundle ? bundle->infoString(key).value_or("") : "";
}

// Runs a program with `input` on its standard input (through a shell, so
// that a large input does not have to fit a command line).
RunResult runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& inputFile, const platform::Environment& overrides = {}) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" <\"$INPUT_FILE\"", executable};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    platform::Environment env = overrides;
    env["INPUT_FILE"] = inputFile;
    return run("/bin/sh", shell, 30s, env);
}

// ---- The command line alone: nothing here reaches an agent. ----

TEST(CompanionctlCommandLine, UsageErrorsAreOneLineNamingTheParameter) {
    const std::string ctl = companionctlExecutable();
    TempDir dir("ctl-usage");
    ASSERT_TRUE(dir.made());
    const std::string big = dir.at("big");
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string chunk(1u << 20, 'a');
        for (int i = 0; i < 10; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
        std::string stdinFile = "";
    };
    const std::vector<Case> cases = {
        {{}, "no selector given (see companionctl --help)"},
        {{"--bogus", "helloWithReply:"}, "unknown option '--bogus'"},
        {{"--watch"}, "no selector given"},
        {{"rcloneSync"},
         "unknown selector 'rcloneSync'; did you mean " + std::string(kSync) + "? (see companionctl --list)"},
        {{"gitStatusWithRoot:reply"}, "did you mean gitStatusWithRoot:reply:?"},
        {{"helloWithReply:", "x"},
         "helloWithReply: takes 0 arguments, got 1 (see companionctl --help helloWithReply:)"},
        {{kSync, "a", "/b"},
         "takes 8 arguments (id, source, destination, mirror, checksum, excludes, trashRoot, dryRun), got 2"},
        {{kSync, "a", "/b", "c:d", "yes", "false", "[]", "null", "false"},
         "argument 4 (mirror) must be true or false, not \"yes\""},
        {{kSync, "a", "/b", "c:d", "false", "false", "[\"x\"", "null", "false"},
         "argument 6 (excludes) is not valid JSON (parse error at line 1, column 5"},
        {{kSync, "a", "/b", "c:d", "false", "false", "{\"a\":\"b\"}", "null", "false"},
         "argument 6 (excludes) must be a JSON array of texts, such as [\"a\",\"b\"]: it is an object, not an array"},
        {{kSync, "a", "/b", "c:d", "false", "false", "[\"a\",1]", "null", "false"},
         "argument 6 (excludes) must be a JSON array of texts, such as [\"a\",\"b\"]: item 2 is a number, not a text"},
        {{kSync, "a", "/caf\xe9", "c:d", "false", "false", "[]", "null", "false"},
         "argument 2 (source) is not valid UTF-8 (byte 0xE9 at offset 4)"},
        {{"rcloneTestWithConnection:reply:", "{\"kind\":1}"},
         "argument 1 (connection) must be a JSON object of texts, such as {\"key\":\"value\"}: the value of \"kind\" "
         "is "
         "a number, not a text"},
        {{"detectDialogWithPid:reply:", "99999999999"},
         "argument 1 (pid) must be an integer from -2147483648 to 2147483647, not \"99999999999\""},
        {{"uninstallApps:reply:", "[\"a\"]"}, "argument 1 (applications) must be a JSON array of arrays of texts"},
        {{"--stdin", "nope", "gitStatusWithRoot:reply:"},
         "--stdin: 'nope' is not a parameter of gitStatusWithRoot:reply: (root)"},
        // 10 MiB is past what one call may carry: said by this client, which
        // never sends it (before this, "the agent refused or closed the connection").
        {{"--stdin", "root", "gitStatusWithRoot:reply:"},
         "the call is 10.0 MiB, more than the 8.0 MiB this client sends in one call; argument 1 (root) alone is 10.0 "
         "MiB",
         big},
        {{"--help", "a:", "b:"}, "--help takes at most one selector"},
        {{"--help", "nothingLikeIt:"}, "unknown selector 'nothingLikeIt:'"},
        {{"--watch", "--version"}, "--version comes alone"},
        {{"--list", "x"}, "--list takes no arguments"},
        {{"--completion", "fish"}, "only bash is known"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += " " + a.substr(0, 40);
        SCOPED_TRACE("companionctl" + line);
        const RunResult r = c.stdinFile.empty() ? run(ctl, c.arguments) : runWithInput(ctl, c.arguments, c.stdinFile);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.output, "");
        EXPECT_THAT(r.errorOutput, HasSubstr(c.says));
        EXPECT_EQ(linesOf(r.errorOutput).size(), 1u) << r.errorOutput;
        EXPECT_THAT(r.errorOutput, ::testing::StartsWith("companionctl: "));
        EXPECT_THAT(r.errorOutput, HasSubstr("(see companionctl --"));
        EXPECT_THAT(r.errorOutput, Not(HasSubstr("agent")));
    }
}

// --help SELECTOR for every row of the table: its parameters with their
// types, its replies and queue; the connection rows list the connection keys
// as the checks read them.
TEST(CompanionctlCommandLine, HelpOfEverySelectorShowsItsRow) {
    const std::string ctl = companionctlExecutable();
    for (const auto& op : service::operations()) {
        SCOPED_TRACE(std::string(op.selector));
        const RunResult r = run(ctl, {"--help", std::string(op.selector)});
        ASSERT_EQ(r.status, 0) << r.errorOutput;
        EXPECT_THAT(r.output, HasSubstr("runs on: " + std::string(service::queueName(op.queue)) + " queue"));
        for (std::size_t i = 0; i < op.arguments.size(); ++i) {
            const std::string row = std::to_string(i + 1) + "  " + std::string(op.parameterNames[i]);
            EXPECT_THAT(r.output, HasSubstr(row));
            EXPECT_THAT(r.output, HasSubstr(std::string(wire::wireTypeName(op.arguments[i]))));
        }
        std::string replies;
        for (std::size_t i = 0; i < op.replies.size(); ++i) {
            replies += (i ? ", " : "") + std::string(wire::wireTypeName(op.replies[i]));
        }
        EXPECT_THAT(r.output, HasSubstr(op.hasReply ? "replies: [" + replies + "]" : "replies: none (one-way"));
        const bool connection =
            std::find(op.parameterNames.begin(), op.parameterNames.end(), "connection") != op.parameterNames.end();
        EXPECT_EQ(r.output.find("connection keys") != std::string::npos, connection);
        if (connection) {
            for (const auto& key : remote::kConnectionKeys) {
                const std::string kind = key.kind.empty() ? "all" : std::string(key.kind);
                EXPECT_THAT(r.output, ::testing::ContainsRegex("\n    " + std::string(key.name) + " +" + kind + " +" +
                                                               (key.required ? "required" : "optional")));
            }
        }
    }
    for (const auto& n : service::notifications()) {
        const RunResult r = run(ctl, {"--help", std::string(n.selector)});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.output, HasSubstr("notification"));
    }
}

TEST(CompanionctlCommandLine, VersionAndHelp) {
    const std::string ctl = companionctlExecutable();
    const std::string bundle = bundleOfExecutable(ctl);
    const RunResult version = run(ctl, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.output,
                ::testing::StartsWith("companionctl " + bundleInfo(bundle, "CFBundleShortVersionString") + " build " +
                                      bundleInfo(bundle, "CFBundleVersion") + " "));
    const RunResult help = run(ctl, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"XDG_RUNTIME_DIR", "COMPANION_TRUST_STORE", "COMPANION_HOME", "--watch", "--follow",
                             "--text", "doctor", "130", "cancelSyncWithId:"}) {
        EXPECT_THAT(help.output, HasSubstr(text));
    }
}

// The completion script the build made from the table: every selector, the
// options, --help's selectors and notifications, booleans and paths by
// argument position, and selectors completed past their colons.
TEST(CompanionctlCommandLine, BashCompletionFromTheTable) {
    const std::string script = std::string(COMPANION_BUILD_DIR) + "/companionctl.bash";
    ASSERT_TRUE(fs::exists(script));
    auto complete = [&](const std::string& line) {
        const RunResult r = run("/bin/bash", {"-c",
                                              "source \"$0\"; COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}; "
                                              "_companionctl; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                              script, line});
        EXPECT_EQ(r.status, 0) << r.errorOutput;
        EXPECT_EQ(r.errorOutput, "");
        auto lines = linesOf(r.output);
        std::erase(lines, "");
        return lines;
    };
    using V = std::vector<std::string>;
    const auto all = complete("companionctl ");
    for (const auto& op : service::operations()) EXPECT_THAT(all, ::testing::Contains(std::string(op.selector)));
    for (const char* option : {"--watch", "--follow", "--text", "--stdin", "--help", "--version", "--list", "doctor"}) {
        EXPECT_THAT(all, ::testing::Contains(std::string(option)));
    }
    struct Case {
        std::string line;
        V offered;
    };
    const std::vector<Case> cases = {
        {"companionctl rcloneSy", {kSync}},
        {"companionctl rcloneSyncWithId:so", {"source:destination:mirror:checksum:excludes:trashRoot:dryRun:reply:"}},
        {"companionctl --watch gitSt", {"gitStatusWithRoot:reply:"}},
        {"companionctl --help syncO", {"syncOutput:line:"}},
        {"companionctl --w", {"--watch"}},
        {"companionctl --stdin passw", {"password"}},
        {"companionctl setFinderRemovesOldTrash:reply: ", {"true", "false"}},
        {"companionctl " + std::string(kSync) + " s1 /src d:x t", {"true"}},
        {"companionctl " + std::string(kSync) + " s1 /src d:x true true [] n", {"null"}},
        {"companionctl helloWithReply: ", {}},
        {"companionctl gitStatusWithRoot:reply: /proc/self/cmdli", {"/proc/self/cmdline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(complete(c.line), c.offered);
    }
}

// The executable's own command line: help and version print and end, an
// option it does not know is a usage error, and the setup application where
// there is no display says so and ends with 1 instead of aborting.
TEST(CompanionExecutable, HelpVersionUsageAndNoDisplay) {
    const std::string exe = agentExecutable();
    const std::string bundle = bundleOfExecutable(exe);
    const std::string runtime = World::shared().privateRuntimeDir("exe-modes");
    const platform::Environment noDisplay = {{"DISPLAY", ""},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"QT_QPA_PLATFORM", ""},
                                             {"XDG_RUNTIME_DIR", runtime},
                                             {"COMPANION_SYSTEM_ROOT", World::shared().dir() + "/exe-empty-root"}};
    struct Case {
        std::vector<std::string> arguments;
        platform::Environment environment;
        int status;
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--help"}, noDisplay, 0, "--accessibility-check", ""},
        {{"-h"}, noDisplay, 0, "COMPANION_TRUST_STORE", ""},
        {{"--version"},
         noDisplay,
         0,
         "Tavio Files Companion " + bundleInfo(bundle, "CFBundleShortVersionString") + " (" +
             bundleInfo(bundle, "CFBundleVersion") + ")\n",
         ""},
        {{"--bogus"}, noDisplay, 2, "", "unknown option '--bogus' (see --help)"},
        {{"--version", "--help"}, noDisplay, 2, "", "unknown option '--version'"},
        {{"--ask-accessibility", "--verbose"}, noDisplay, 2, "", "unknown option '--verbose'"},
        {{}, noDisplay, 1, "", "no display for the setup window (DISPLAY is not set, WAYLAND_DISPLAY is not set)"},
        {{"--ask-accessibility"}, noDisplay, 1, "", "QT_QPA_PLATFORM=offscreen"},
        {{},
         {{"DISPLAY", ":97"}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", runtime}},
         1,
         "",
         "nothing answers on DISPLAY :97"},
        {{"-platform", "xcb"},
         {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime}},
         1,
         "",
         "DISPLAY is not set"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += " " + a;
        SCOPED_TRACE("arguments:" + line);
        auto process = spawnChild(World::shared().spawnOptions(exe, c.arguments, c.environment));
        ASSERT_TRUE(process);
        LineReader out(process->fd(platform::Stream::output));
        std::string output;
        while (auto l = out.next(scaled(20s))) output += *l + "\n";
        std::string errors;
        LineReader err(process->fd(platform::Stream::error));
        while (auto l = err.next(scaled(5s))) errors += *l + "\n";
        const auto end = process->waitUntil(Clock::now() + scaled(20s));
        ASSERT_TRUE(end) << "still running";
        EXPECT_EQ(end->reason, platform::TerminationReason::exit) << "ended by signal " << end->status;
        EXPECT_EQ(end->status, c.status) << errors;
        if (c.status == 0) {
            EXPECT_THAT(output, HasSubstr(c.output));
            if (c.arguments[0] == "--version") {
                EXPECT_EQ(output, c.output);
            }
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(output, "");
            EXPECT_THAT(errors, HasSubstr(c.error));
            EXPECT_EQ(linesOf(errors).size(), 1u) << errors;
        }
        EXPECT_FALSE(fs::exists(agentSocketIn(runtime))) << "nothing but the agent listens";
    }
}

// ---- Through a real agent and rclone. ----

class E2eCompanionctl : public e2e_remote::E2eRemote {
protected:
    // A few hundred files, and rclone held to 1 MiB/s (its own setting,
    // from the agent's environment), so that the sync lasts seconds.
    void startSlowSync(int files, std::size_t bytesEach) {
        remote::testing::writeText(companionFile(), "[loc]\ntype = local\n");
        const std::string payload(bytesEach, 'x');
        for (int i = 0; i < files; ++i) touch(dir_.at("src/f" + std::to_string(i) + ".bin"), payload);
        startAgent({{"RCLONE_BWLIMIT", "1M"}});
    }
    // companionctl's arguments for the sync `id` of src to dst, watched.
    std::vector<std::string> watchedSync(const std::string& id) {
        return {"--watch", kSync, id, dir_.at("src"), "loc:" + dir_.at("dst"), "false", "false", "[]", "null", "false"};
    }
    static bool isStatsLine(const std::string& printed) {
        const auto record = nlohmann::json::parse(printed, nullptr, false);
        if (!record.is_object() || record.value("notification", "") != "syncOutput:line:") return false;
        const auto line = nlohmann::json::parse(record["arguments"][1].get<std::string>(), nullptr, false);
        return line.is_object() && line.contains("stats");
    }
    std::size_t filesIn(const std::string& folder) {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

// --watch prints rclone's lines as they come: the first progress line seconds
// before the reply, which comes last and ends companionctl with status 0.
TEST_F(E2eCompanionctl, WatchPrintsProgressWhileTheSyncRuns) {
    startSlowSync(300, 20 * 1024);  // 6 MB: about 6 s at 1 MiB/s
    const auto started = Clock::now();
    auto ctl = spawnCtl(watchedSync("watch"));
    ASSERT_TRUE(ctl);
    LineReader out(ctl->fd(platform::Stream::output));
    std::optional<Clock::time_point> firstProgress;
    std::optional<Clock::time_point> replied;
    std::vector<std::string> printed;
    while (auto line = out.next(scaled(60s))) {
        printed.push_back(*line);
        if (!firstProgress && isStatsLine(*line)) firstProgress = Clock::now();
        if (line->front() == '[') replied = Clock::now();
    }
    const auto end = ctl->waitUntil(Clock::now() + scaled(10s));
    ASSERT_TRUE(end) << "companionctl did not end after the reply";
    EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::exit, 0}));
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), "[0]") << "the reply comes last";
    ASSERT_TRUE(firstProgress) << "no progress line";
    ASSERT_TRUE(replied);
    const double first = std::chrono::duration<double>(*firstProgress - started).count();
    const double reply = std::chrono::duration<double>(*replied - started).count();
    std::printf("[ measured ] %zu lines; first progress line at %.2f s, reply at %.2f s\n", printed.size(), first,
                reply);
    EXPECT_GT(reply - first, 2.0) << "the progress came with the reply, not while the sync ran";
    EXPECT_EQ(filesIn(dir_.at("dst")), 300u);
}

// Ctrl-C (a real SIGINT) during a watched sync: companionctl asks the agent
// to cancel it, prints the sync's reply (rclone's status once stopped) and
// ends by SIGINT; rclone is gone and the copy is cut short.
TEST_F(E2eCompanionctl, CtrlCCancelsAWatchedSync) {
    startSlowSync(300, 40 * 1024);  // 12 MB: about 12 s at 1 MiB/s
    auto ctl = spawnCtl(watchedSync("cancelled"));
    ASSERT_TRUE(ctl);
    LineReader out(ctl->fd(platform::Stream::output));
    bool progress = false;
    while (!progress) {
        auto line = out.next(scaled(60s));
        ASSERT_TRUE(line) << "no progress line";
        progress = isStatsLine(*line);
    }
    ASSERT_FALSE(e2e_remote::processesWith(dir_.at("dst")).empty()) << "rclone is not running";
    const auto interrupted = Clock::now();
    ASSERT_EQ(::kill(ctl->pid(), SIGINT), 0);
    std::string last;
    while (auto line = out.next(scaled(30s))) last = *line;
    const auto end = ctl->waitUntil(Clock::now() + scaled(30s));
    ASSERT_TRUE(end);
    const double took = std::chrono::duration<double>(Clock::now() - interrupted).count();
    std::printf("[ measured ] SIGINT to companionctl's end: %.0f ms; reply %s\n", took * 1000, last.c_str());
    EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::uncaughtSignal, SIGINT}));
    const auto reply = nlohmann::json::parse(last, nullptr, false);
    ASSERT_TRUE(reply.is_array() && reply.size() == 1 && reply[0].is_number_integer()) << last;
    EXPECT_NE(reply[0], 0) << "the sync was not stopped";
    LineReader err(ctl->fd(platform::Stream::error));
    EXPECT_THAT(err.next(1s).value_or(""), HasSubstr("cancelling sync 'cancelled'"));
    EXPECT_TRUE(e2e_remote::processesWith(dir_.at("dst")).empty()) << "rclone still runs";
    EXPECT_LT(filesIn(dir_.at("dst")), 300u);
    EXPECT_TRUE(agent_->isRunning());
}

// On a terminal the statistics become one line rewritten in place, and no
// raw JSON is shown; the reply follows on its own line.
TEST_F(E2eCompanionctl, TerminalShowsOneProgressLine) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/script to give it a terminal";
    startSlowSync(100, 30 * 1024);  // 3 MB: about 3 s
    const std::string ctl = signedCompanionctl();
    std::string command = "exec '" + ctl + "'";
    for (const auto& a : watchedSync("tty")) command += " '" + a + "'";
    const RunResult r = run("/usr/bin/script", {"-qfec", command, "/dev/null"}, scaled(60s),
                            {{"XDG_RUNTIME_DIR", runtime()}, {"SHELL", "/bin/sh"}});
    EXPECT_EQ(r.status, 0) << r.output << r.errorOutput;
    EXPECT_THAT(r.output, ::testing::ContainsRegex("\rtty: [0-9]+/100 files, [0-9.]+ [KM]i?B of 2\\.9 MiB"));
    EXPECT_THAT(r.output, HasSubstr("tty: 100/100 files"));
    EXPECT_THAT(r.output, Not(HasSubstr("\"stats\"")));
    EXPECT_THAT(r.output, Not(HasSubstr("syncOutput:line:")));
    EXPECT_THAT(r.output, ::testing::EndsWith("\n[0]\r\n"));
}

// Data replies as text: git's NUL-separated listing with its escapes (a
// tab and a backslash in a name); without --text, base64.
TEST_F(E2eCompanionctl, TextPrintsDataAsEscapedText) {
    if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "no git";
    fs::create_directories(dir_.at("root/usr/local/bin"));
    fs::create_symlink("/usr/bin/git", dir_.at("root/usr/local/bin/git"));
    const std::string repo = dir_.at("repo");
    fs::create_directories(repo);
    ASSERT_EQ(run("/usr/bin/git", {"-C", repo, "init", "-q", "-b", "main"}).status, 0);
    touch(repo + "/plain.txt");
    touch(repo + "/a\tb \\.txt");
    startAgent();
    const std::string ctl = signedCompanionctl();
    const platform::Environment env = {{"XDG_RUNTIME_DIR", runtime()}};
    const RunResult text = run(ctl, {"--text", "gitStatusWithRoot:reply:", repo}, 30s, env);
    ASSERT_EQ(text.status, 0) << text.errorOutput;
    EXPECT_EQ(text.output, "0\n## No commits yet on main\\0?? a\\tb \\\\.txt\\0?? plain.txt\\0\n");
    const RunResult json = run(ctl, {"gitStatusWithRoot:reply:", repo}, 30s, env);
    ASSERT_EQ(json.status, 0) << json.errorOutput;
    const auto values = nlohmann::json::parse(json.output);
    ASSERT_EQ(values.size(), 2u);
    const std::string listing = "## No commits yet on main\0?? a\tb \\.txt\0?? plain.txt\0"s;
    EXPECT_EQ(values[1], service::base64Encode(std::span<const std::uint8_t>(
                             reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size())));
}

// ---- companionctl doctor ----

// A setup as the user has it: the service manager (its log in a file, which
// the agent it starts writes to as well), the agent's bundle registered with
// it, a desktop that trusts the agent, rclone at the system root, a recent
// update check; the agent starts on the first client.
struct DoctorSetup {
    struct Options {
        bool manager = true;
        bool registered = true;
        bool trusted = true;
        bool rclone = true;
        bool logToFile = true;
    };

    DoctorSetup(const std::string& name, const Options& o) : options(o) {
        dir = World::shared().privateRuntimeDir("doctor-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        runtime = dir + "/run";
        root = dir + "/root";
        home = dir + "/home";
        for (const auto& d : {runtime, root + "/bin", root + "/usr/bin", home, dir + "/tmp"}) fs::create_directories(d);
        ::chmod(runtime.c_str(), 0700);
        fs::create_symlink(std::string(COMPANION_BUILD_DIR) + "/companion-service-manager", root + "/bin/launchctl");
        fs::create_symlink("/bin/ps", root + "/bin/ps");
        if (o.rclone) fs::create_symlink("/usr/bin/rclone", root + "/usr/bin/rclone");
        app = dir + "/Applications/Tavio Files Companion.app";
        fs::create_directories(fs::path(app).parent_path());
        const std::string signedBundle = bundleOfExecutable(agentExecutable());
        // Linked, not copied (the bundle is large): a case that changes a
        // file replaces it rather than writing through the link.
        fs::copy(signedBundle, app,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
        executable = app + "/Contents/MacOS/Tavio Files Companion";
        fs::create_directories(dir + "/desktop");
        desktop = std::make_unique<DesktopProgram>(
            dir + "/desktop",
            nlohmann::json{{"trusted", o.trusted ? std::vector<std::string>{executable} : std::vector<std::string>{}}});
        {
            // Checked an hour ago: the agent does not check again at start.
            ScopedEnv scoped("COMPANION_HOME", home.c_str());
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            platform::Preferences::setValue(
                "updateCheck",
                platform::PreferenceValue(platform::PreferenceDate{now - platform::kReferenceDateOffset - 3600}),
                "es.quillorbit.tavio.companion");
        }
        environment = World::shared().environment();
        environment["XDG_RUNTIME_DIR"] = runtime;
        environment["COMPANION_SYSTEM_ROOT"] = root;
        environment["COMPANION_HOME"] = home;
        environment["TMPDIR"] = dir + "/tmp";
        environment["COMPANION_DESKTOP"] = desktop->socketPath();
        log = dir + "/manager.log";
        if (o.manager) startManager();
        if (o.manager && o.registered) {
            ScopedEnv scoped("XDG_RUNTIME_DIR", runtime.c_str());
            EXPECT_TRUE(platform::serviceManagerRequest(
                {{"op", "register"},
                 {"plist", app + "/Contents/Library/LaunchAgents/es.quillorbit.tavio.companion.plist"}},
                nullptr));
        }
    }
    ~DoctorSetup() {
        if (manager && manager->isRunning()) {
            manager->terminate();
            manager->waitUntil(Clock::now() + scaled(10s));
        }
        for (auto& p : extra) {
            p.signalGroup(SIGKILL);
            p.waitUntilExit();
        }
    }

    void startManager() {
        platform::SpawnOptions spawn;
        spawn.executable = "/bin/sh";
        spawn.arguments = {"-c", options.logToFile ? "exec \"$0\" serve 2>>\"$1\"" : "exec \"$0\" serve 2>&1",
                           std::string(COMPANION_BUILD_DIR) + "/companion-service-manager", log};
        spawn.environment = environment;
        spawn.stdoutMode = platform::SpawnOptions::Stdio::pipe;
        std::string error;
        manager = spawnChild(spawn);
        ASSERT_TRUE(manager);
        const std::string controlSocket = runtime + "/" + platform::kServiceManagerName;
        for (const auto until = Clock::now() + scaled(10s); Clock::now() < until && !fs::exists(controlSocket);) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(controlSocket)) << "the service manager did not start";
    }

    // The report: each line's level by its part's name.
    struct Doctor {
        int status = -1;
        std::string output;
        std::map<std::string, std::string> level;
    };
    Doctor doctor(const std::string& ctl, const platform::Environment& overrides = {}) const {
        platform::Environment env = {{"XDG_RUNTIME_DIR", runtime}};
        for (const auto& [k, v] : overrides) env[k] = v;
        const RunResult r = run(ctl, {"doctor"}, scaled(90s), env);
        Doctor d{r.status, r.output, {}};
        for (const auto& line : linesOf(r.output)) {
            if (line.size() < 7 || line.compare(0, 6, "      ") == 0) continue;
            const std::string level = line.substr(0, line.find(' '));
            std::string name = line.substr(6, 17);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            d.level[name] = level;
        }
        return d;
    }

    Options options;
    std::string dir, runtime, root, home, app, executable, log;
    std::unique_ptr<DesktopProgram> desktop;
    platform::Environment environment;
    std::optional<platform::Process> manager;
    std::vector<platform::Process> extra;
};

const std::vector<std::string> kDoctorLines = {"runtime",          "trust store",     "registration",  "agent",
                                               "client signature", "agent signature", "accessibility", "rclone helper",
                                               "rclone",           "mounts",          "update",        "log"};

TEST(E2eDoctor, HealthySetupIsAllOk) {
    DoctorSetup setup("healthy", {});
    const auto d = setup.doctor(signedCompanionctl());
    std::printf("%s", d.output.c_str());
    EXPECT_EQ(d.status, 0) << d.output;
    for (const auto& name : kDoctorLines) EXPECT_EQ(d.level.count(name) ? d.level.at(name) : "missing", "ok") << name;
    EXPECT_THAT(d.output, HasSubstr("rclone v"));
    // The log shows the manager's and the agent's own lines.
    EXPECT_THAT(d.output, HasSubstr("      | companion["));
}

// Each part broken in turn: its own line says so (and a failing line makes
// the status 1).
TEST(E2eDoctor, EachBrokenPartNamesItsLine) {
    World& world = World::shared();
    struct Case {
        std::string name;
        std::string line;
        std::string level;
        DoctorSetup::Options options = {};
        // What the case breaks once the setup stands (may give the doctor's
        // environment and its executable).
        std::function<void(DoctorSetup&, platform::Environment&, std::string& ctl)> breakIt = {};
    };
    const std::vector<Case> cases = {
        {"unregistered", "registration", "fail", {.registered = false}},
        {"nomanager", "registration", "fail", {.manager = false}},
        {"approval",
         "registration",
         "fail",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) {
             ScopedEnv scoped("XDG_RUNTIME_DIR", s.runtime.c_str());
             platform::serviceManagerRequest(
                 {{"op", "require-approval"}, {"label", "es.quillorbit.tavio.companion"}, {"required", true}}, nullptr);
         }},
        {"runtimeopen",
         "runtime",
         "fail",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) { ::chmod(s.runtime.c_str(), 0770); }},
        {"nosocket",
         "runtime",
         "fail",
         {},
         [&world](DoctorSetup&, platform::Environment& env, std::string&) {
             env["XDG_RUNTIME_DIR"] = world.privateRuntimeDir("doctor-empty-runtime");
         }},
        {"notrust",
         "trust store",
         "fail",
         {},
         [](DoctorSetup&, platform::Environment& env, std::string&) { env["COMPANION_TRUST_STORE"] = ""; }},
        {"opentrust",
         "trust store",
         "fail",
         {},
         [](DoctorSetup& s, platform::Environment& env, std::string&) {
             const std::string copy = s.dir + "/open-trust-store";
             fs::copy_file(World::shared().trustStorePath(), copy);
             ::chmod(copy.c_str(), 0666);
             env["COMPANION_TRUST_STORE"] = copy;
         }},
        {"unsignedclient",
         "client signature",
         "fail",
         {},
         [&world](DoctorSetup&, platform::Environment&, std::string& ctl) {
             ctl = world.makeClientBundle("DoctorUnsigned", companionctlExecutable(), kDevIdentifier, std::nullopt);
         }},
        {"changedagent",
         "agent signature",
         "fail",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) {
             const std::string plist = s.app + "/Contents/Info.plist";
             const std::string text = readText(plist);
             fs::remove(plist);
             EXPECT_TRUE(writeText(plist, text + "\n"));
         }},
        {"nohelper",
         "rclone helper",
         "fail",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) { fs::remove(s.app + "/Contents/Helpers/rclone"); }},
        {"untrusted", "accessibility", "warn", {.trusted = false}},
        {"norclone", "rclone", "fail", {.rclone = false}},
        {"stalemount",
         "mounts",
         "warn",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) {
             // What the process list shows of an rclone mount that outlived
             // its client, under the agent's montage folder.
             const std::string point = s.home + "/Library/Application Support/Tavio/Montages/left";
             platform::SpawnOptions spawn;
             spawn.executable = "/bin/sh";
             // Two commands, so that the shell stays with its arguments.
             spawn.arguments = {
                 "-c", "sleep 60; true", "rclone", "nfsmount", "disk:", point, "--vfs-cache-mode", "off"};
             spawn.stdoutMode = platform::SpawnOptions::Stdio::null;
             auto p = spawnChild(spawn);
             ASSERT_TRUE(p);
             s.extra.push_back(std::move(*p));
         }},
        {"cutinstall",
         "update",
         "warn",
         {},
         [](DoctorSetup& s, platform::Environment&, std::string&) {
             fs::create_directories(s.dir + "/tmp/companion-update-0123");
         }},
        {"logtopipe", "log", "warn", {.logToFile = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DoctorSetup setup(c.name, c.options);
        platform::Environment env;
        std::string ctl = signedCompanionctl();
        if (c.breakIt) c.breakIt(setup, env, ctl);
        const auto d = setup.doctor(ctl, env);
        ASSERT_TRUE(d.level.count(c.line)) << d.output;
        EXPECT_EQ(d.level.at(c.line), c.level) << d.output;
        EXPECT_EQ(d.status, c.level == "fail" ? 1 : 0) << d.output;
        for (const auto& name : kDoctorLines) EXPECT_TRUE(d.level.count(name)) << name << " missing:\n" << d.output;
        ::chmod(setup.runtime.c_str(), 0700);
    }
}

}  // namespace
}  // namespace companion::testing
