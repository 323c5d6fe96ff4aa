#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "helpers/stand_in_io.h"
#include "process/runner.h"
#include "support/files.h"
#include "support/scoped.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::hexOf;
using testing::linesOf;
using testing::readText;
using testing::writeText;

const std::string kChild = std::string(COMPANION_HELPERS_DIR) + "/process_child";

// Gives 0 to maxLength bytes, each from 1 to 255. NUL is left out because program arguments end at
// the first one. Callers use fixed seeds, so a failing round comes back on the next run.
std::string randomBytes(std::mt19937& random, std::size_t maxLength) {
    std::string s(random() % (maxLength + 1), '\0');
    for (char& c : s) c = static_cast<char>(1 + random() % 255);  // any byte but NUL
    return s;
}

std::vector<std::string> nastyArguments() {
    std::string large;
    while (large.size() < 64 * 1024) large += "a'b\"c\\d$(e)`f`\n -g ";
    return {"",       "'",         "''",       "\"",          "\\",           "\\'",      "'\\''",
            "it's",   "$(echo X)", "`echo X`", "${HOME}",     "$HOME",        "a\nb",     "\n",
            "-n",     "--",        "-",        "; exit 3",    "a b  c",       "\t",       "*",
            "?",      "~",         "!",        "#",           "&& false",     "| cat",    "<>",
            "{ x; }", "%s %d",     "\\n\\t",   "caf\xC3\xA9", "\xE6\x97\xA5", "\"'\\\"'", large};
}

// What the shell makes of a line: runs it with /bin/sh -c.
CommandResult runShellLine(const std::string& line) {
    return runCommand("/bin/sh", {"-c", line}, std::nullopt, std::nullopt, 30);
}

TEST(AdministratorQuoting, WorkedExample) {
    // Inside single quotes the shell has no escape, so a quote closes the string, adds \' and
    // opens it again: it's becomes 'it'\''s'. The AppleScript step then doubles that backslash.
    const std::vector<Command> commands{{"/bin/echo", "it's"}};
    EXPECT_EQ(administratorShellLine(commands), R"('/bin/echo' 'it'\''s')");
    EXPECT_EQ(appleScriptStringEscaped(administratorShellLine(commands)), R"('/bin/echo' 'it'\\''s')");
    EXPECT_EQ(administratorScript(administratorShellLine(commands)),
              R"(do shell script "'/bin/echo' 'it'\\''s'" with administrator privileges)");

    const std::vector<Command> two{{"/bin/mv", "a b", "c"}, {"/bin/true"}};
    EXPECT_EQ(administratorShellLine(two), "'/bin/mv' 'a b' 'c' ; '/bin/true'");
    // The batch form puts each command in a brace group, where the shell needs the space after {
    // and the semicolon before }.
    EXPECT_EQ(administratorBatchShellLine(two), "{ '/bin/mv' 'a b' 'c'; } ; { '/bin/true'; }");
    EXPECT_EQ(administratorShellLine({}), "");
    // Each backslash and each double quote gains one backslash in front. Escaping quotes first and
    // backslashes in a second pass would double the ones just added.
    EXPECT_EQ(appleScriptStringEscaped(R"(a"b\c\")"), R"(a\"b\\c\\\")");
}

// Whatever the argument, the shell hands the program exactly its bytes.
TEST(AdministratorQuoting, ShellLineRoundTripsEveryArgument) {
    for (const bool batch : {false, true}) {
        const auto line = [batch](const std::vector<Command>& commands) {
            return batch ? administratorBatchShellLine(commands) : administratorShellLine(commands);
        };
        for (const std::string& argument : nastyArguments()) {
            // With the format "%s", printf writes the argument without interpreting it or adding a
            // newline, so the output must equal the argument itself.
            const CommandResult r = runShellLine(line({{"/usr/bin/printf", "%s", argument}}));
            EXPECT_EQ(r.status, 0) << hexOf(argument.substr(0, 40));
            EXPECT_TRUE(r.output == argument) << "batch " << batch << ": " << hexOf(argument.substr(0, 40));
        }
        // Random bytes, through a child that prints its arguments in hex (the
        // output would otherwise be UTF-8 repaired). Two commands per line: the
        // second runs after the first.
        std::mt19937 random(batch ? 11 : 12);
        for (int round = 0; round < 40; ++round) {
            // Both commands start as the helper and its mode word, then get five random arguments
            // each. The expected text is therefore ten hex lines, in command order.
            std::vector<Command> commands(2, Command{kChild, "hex-args"});
            std::string expected;
            for (auto& command : commands) {
                for (int k = 0; k < 5; ++k) {
                    command.push_back(randomBytes(random, 300));
                    expected += hexOf(command.back()) + "\n";
                }
            }
            const CommandResult r = runShellLine(line(commands));
            EXPECT_EQ(r.status, 0) << r.errorOutput;
            EXPECT_EQ(r.output, expected) << "batch " << batch << " round " << round;
        }
        // Each command runs whatever the previous one returned.
        const CommandResult chained =
            runShellLine(line({{"/bin/sh", "-c", "exit 3"}, {"/usr/bin/printf", "%s", "after"}}));
        // The exit 3 ends the inner sh, not the shell that runs the line. Joining the commands
        // with && instead would leave this output empty.
        EXPECT_EQ(chained.output, "after");
    }
}

TEST(AdministratorQuoting, AppleScriptEscapingRoundTrips) {
    std::vector<std::string> texts = nastyArguments();
    std::mt19937 random(5);
    for (int i = 0; i < 500; ++i) texts.push_back(randomBytes(random, 200));
    for (const std::string& text : texts) {
        const std::string escaped = appleScriptStringEscaped(text);
        EXPECT_EQ(standin::appleScriptUnescaped(escaped), text) << hexOf(text.substr(0, 40));
        const std::string line = administratorShellLine({{"/bin/echo", text}});
        const std::string script = administratorScript(line);
        const std::string prefix = "do shell script \"";
        const std::string suffix = "\" with administrator privileges";
        ASSERT_EQ(script.substr(0, prefix.size()), prefix);
        ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix);
        EXPECT_EQ(
            standin::appleScriptUnescaped(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size())),
            line);
    }
}

// A system root whose script host records the script and answers as told.
class FakeScriptHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        fs::create_directories(root_.at("usr/bin"));
        host_ = root_.at("usr/bin/osascript");
        writeText(host_,
                  "#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "printf '%s\\n' \"$#:$*\" >> \"$here/invocations\"\n"
                  "cat > \"$here/script\"\n"
                  "cat \"$here/answer.out\"\n"
                  "cat \"$here/answer.err\" >&2\n"
                  "exit \"$(cat \"$here/answer.status\")\"\n");
        fs::permissions(host_, fs::perms::owner_all);
        answer(0, "", "");
    }

    void answer(int status, const std::string& out, const std::string& err) {
        writeText(host_.parent_path() / "answer.status", std::to_string(status));
        writeText(host_.parent_path() / "answer.out", out);
        writeText(host_.parent_path() / "answer.err", err);
    }

    std::string recordedScript() const { return readText(host_.parent_path() / "script"); }
    std::string invocations() const { return readText(host_.parent_path() / "invocations"); }

    // Must stay above systemRoot_, which takes its value from root_.path() during construction.
    testing::TempDir root_{"companion-script-host"};
    testing::ScopedEnv systemRoot_{"COMPANION_SYSTEM_ROOT", root_.path().c_str()};
    fs::path host_;
};

// Status 0 gives the output less one newline, and the error text is ignored. Otherwise the error
// text is trimmed and a number in brackets at its end is dropped, unless nothing would be left:
// "(-128)" stays whole. An empty error text gives "AppleScript".
TEST_F(FakeScriptHost, RunAppleScriptReadsTheHostsAnswer) {
    const struct {
        int status;
        std::string out;
        std::string err;
        std::optional<std::string> result;
        std::optional<std::string> error;
    } cases[] = {
        {0, "done\n", "", "done", std::nullopt},
        {0, "two\n\n", "", "two\n", std::nullopt},  // one trailing newline only
        {0, "", "ignored", "", std::nullopt},
        {1, "", "  The folder is locked. (-54)\n", std::nullopt, "The folder is locked."},
        {1, "", "Syntax error\n", std::nullopt, "Syntax error"},
        {1, "", "Odd (12a)", std::nullopt, "Odd (12a)"},  // not a number: part of the message
        {1, "", "(-128)", std::nullopt, "(-128)"},
        {2, "partial", "", std::nullopt, "AppleScript"},
    };
    for (const auto& c : cases) {
        answer(c.status, c.out, c.err);
        const AppleScriptResult r = runAppleScript("tell application \"Finder\" to quit");
        EXPECT_EQ(r.result, c.result) << c.err;
        EXPECT_EQ(r.error, c.error) << c.err;
    }
    EXPECT_EQ(recordedScript(), "tell application \"Finder\" to quit");
    // The argument "-" tells osascript to read the script from standard input, which is why the
    // host finds it there.
    EXPECT_EQ(invocations().substr(0, 4), "1:-\n");  // the single argument "-"
}

TEST_F(FakeScriptHost, MissingHostGivesTheStartError) {
    // With the host gone the start itself fails, and the system's error text comes back as the
    // message in both kinds of call.
    fs::remove(host_);
    const AppleScriptResult r = runAppleScript("beep");
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.error, "No such file or directory");
    EXPECT_EQ(runAsAdministrator({{"/bin/true"}}).message, "No such file or directory");
}

TEST_F(FakeScriptHost, AdministratorRunsSendTheQuotedScript) {
    const std::vector<Command> commands{{"/bin/mv", "/Applications/It's \"Here\".app", "/Users/x/.Trash/"},
                                        {"/usr/sbin/chown", "-R", "x", "/path with\\slash"}};
    AdministratorResult ok = runAsAdministrator(commands);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.message, "");
    EXPECT_EQ(recordedScript(), administratorScript(administratorShellLine(commands)));

    AdministratorBatchResult batch = runAdministratorBatch(commands);
    EXPECT_TRUE(batch.ok);
    EXPECT_FALSE(batch.cancelled);
    EXPECT_EQ(recordedScript(), administratorScript(administratorBatchShellLine(commands)));
    EXPECT_EQ(linesOf(invocations()).size(), 2u);
}

// A cancellation is recognised by the number -128 in brackets at the end, not by the wording or by
// a bare "-128". Both calls report the same message for the same reply.
TEST_F(FakeScriptHost, AdministratorFailuresAndCancellation) {
    const std::vector<Command> commands{{"/usr/bin/find", "/x", "-delete"}};
    const struct {
        std::string err;
        std::string message;
        bool cancelled;
    } cases[] = {
        {"User canceled. (-128)\n", "User canceled.", true},
        {"Permission denied (1)\n", "Permission denied", false},
        {"-128\n", "-128", false},
        {"", "AppleScript", false},
    };
    for (const auto& c : cases) {
        answer(1, "", c.err);
        const AdministratorBatchResult batch = runAdministratorBatch(commands);
        EXPECT_FALSE(batch.ok);
        EXPECT_EQ(batch.message, c.message);
        EXPECT_EQ(batch.cancelled, c.cancelled) << c.err;
        const AdministratorResult plain = runAsAdministrator(commands);
        EXPECT_FALSE(plain.ok);
        EXPECT_EQ(plain.message, c.message);
    }
}

TEST_F(FakeScriptHost, EmptyCommandListRunsNothing) {
    const AdministratorResult plain = runAsAdministrator({});
    const AdministratorBatchResult batch = runAdministratorBatch({});
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.message, "");
    EXPECT_TRUE(batch.ok);
    EXPECT_FALSE(batch.cancelled);
    // The host creates this file on its first run, so its absence shows that an empty list
    // succeeds without starting anything.
    EXPECT_FALSE(fs::exists(host_.parent_path() / "invocations"));
}

TEST_F(FakeScriptHost, ScriptsFromOtherThreadsRunOnTheMainQueue) {
    ASSERT_TRUE(dispatch::isMainThread());
    answer(0, "from main\n", "");
    std::optional<AppleScriptResult> result;
    // The caller blocks in runAppleScript until the main queue has run the script, then stops the
    // loop. Stopping it from here is what lets runMainLoop below return.
    std::thread caller([&] {
        result = runAppleScript("return \"from main\"");
        dispatch::stopMainLoop();
    });
    // Until the main queue runs, the caller waits and the host is not started.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(host_.parent_path() / "invocations"));
    dispatch::runMainLoop();
    // Joining before the loop has run would hang, as each thread would wait for the other. The
    // join also makes it correct to read result here without a lock.
    caller.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, "from main");
    EXPECT_TRUE(fs::exists(host_.parent_path() / "invocations"));
}

}  // namespace
}  // namespace companion
