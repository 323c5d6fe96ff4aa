// Maintenance, system resets and the Finder's preferences through the running
// agent and companionctl, against a system root of recording tools, a script
// host that really runs administrator lines, a stand-in Finder bundle, and
// preference files in a home of the test's own. The unit suite in tests/care
// covers the rules case by case; this suite shows the wiring and the rows'
// argument lists as recorded.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "care/admin_script_host.h"
#include "care/finder_bundle.h"
#include "platform/standins/workspace.h"
#include "service/client.h"
#include "service/protocol.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/process_status.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::Op;
using service::ServiceClient;

// The full path places the recorder below the temporary root. events() cuts it down to
// "lsregister", the form used in the expected lists.
const std::string kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

class E2eMaintenance : public AgentTest {
protected:
    E2eMaintenance() : AgentTest("care") {}
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        for (const std::string& path :
             {std::string("/usr/bin/dscacheutil"), std::string("/usr/bin/killall"), std::string("/usr/bin/tmutil"),
              std::string("/usr/bin/mdutil"), std::string("/usr/sbin/purge"), kLsregister,
              std::string("/usr/bin/qlmanage"), std::string("/usr/sbin/diskutil"), std::string("/usr/bin/atsutil"),
              std::string("/usr/bin/tccutil")}) {
            tools_.emplace(path, std::make_unique<RecordingTool>(root(), path));
        }
        host_ = std::make_unique<AdminScriptHost>(root());
        fs::create_directories(home());
        startAgent({{"COMPANION_SYSTEM_ROOT", root()}, {"COMPANION_HOME", home()}});
        ASSERT_TRUE(agent_);
        client_ = connect();
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        // Only the stand-in Finder of this test.
        for (const auto& app : platform::runningApplications()) {
            if (app.bundleURL().rfind(dir_.path() + "/", 0) == 0) app.forceTerminate();
        }
        client_.reset();
        AgentTest::TearDown();
    }

    std::string root() const { return dir_.at("root"); }
    std::string home() const { return dir_.at("home"); }
    const RecordingTool& tool(const std::string& path) const { return *tools_.at(path); }
    void clearRecords() const {
        for (const auto& [path, recorder] : tools_) recorder->clear();
        std::error_code ignored;
        fs::remove(host_->path() + ".calls", ignored);
    }

    // Every tool call and every script, in the order they began: the tool's
    // name and arguments, or "osascript".
    std::vector<std::vector<std::string>> events() const {
        // Each recorder knows just its own calls, so the order across tools has to be rebuilt from
        // their start times. A script begins before the commands it runs, which puts "osascript"
        // ahead of them in the result.
        std::vector<std::pair<long long, std::vector<std::string>>> timed;
        for (const auto& [path, recorder] : tools_) {
            for (const auto& call : recorder->calls()) {
                std::vector<std::string> event{fs::path(path).filename()};
                event.insert(event.end(), call.arguments.begin(), call.arguments.end());
                timed.emplace_back(call.at, std::move(event));
            }
        }
        for (const auto& call : host_->calls()) timed.emplace_back(call.at, std::vector<std::string>{"osascript"});
        // Compares the times alone. Sorting whole pairs would bring in the names and arguments as
        // a second criterion, which says nothing about the order of the calls.
        std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::vector<std::string>> ordered;
        for (auto& [at, event] : timed) ordered.push_back(std::move(event));
        return ordered;
    }

    // companionctl's output line.
    RunResult ctl(const std::vector<std::string>& arguments) { return runCtl(arguments, scaled(60s)); }

    template <Op op>
    service::TypedOutcome<op> call(const service::ArgumentsOf<op>& arguments) {
        return client_->call<op>(arguments, Clock::now() + scaled(60s));
    }

    TempDir dir_{"e2e-care"};
    std::map<std::string, std::unique_ptr<RecordingTool>> tools_;
    std::unique_ptr<AdminScriptHost> host_;
    std::unique_ptr<ServiceClient> client_;
};

// The order rules through the agent: unknown keys refused before anything
// runs, unprivileged tools first, one administrator run, the cancel text.
TEST_F(E2eMaintenance, MaintenanceOrderRefusalsAndCancel) {
    // Each row gives the requested keys, whether the prompt is cancelled, and the expected reply
    // and events. For "ram", "fonts" the tool that needs no administrator comes first despite the
    // order asked for: atsutil, then osascript, then purge. In the cancelled row atsutil has
    // already run by the time the prompt is refused, so a cancel does not mean that nothing was
    // done.
    const struct {
        std::vector<std::string> keys;
        bool cancel;
        bool ok;
        std::string message;
        std::vector<std::vector<std::string>> events;
    } cases[] = {
        {{}, false, true, "", {}},
        {{"fonts", "nope"}, false, false, "invalid", {}},
        {{"DNS"}, false, false, "invalid", {}},
        {{" dns"}, false, false, "invalid", {}},
        {{"ram", "fonts"}, false, true, "", {{"atsutil", "databases", "-removeUser"}, {"osascript"}, {"purge"}}},
        {{"dns", "ram", "purgeable"},
         false,
         true,
         "",
         {{"osascript"},
          {"dscacheutil", "-flushcache"},
          {"killall", "-HUP", "mDNSResponder"},
          {"purge"},
          {"tmutil", "thinlocalsnapshots", "/", "999999999999", "4"}}},
        {{"quicklook", "launchservices"},
         false,
         true,
         "",
         {{"qlmanage", "-r"},
          {"qlmanage", "-r", "cache"},
          {"lsregister", "-kill", "-r", "-domain", "local", "-domain", "system", "-domain", "user"}}},
        {{"spotlight", "permissions"},
         false,
         true,
         "",
         {{"osascript"}, {"mdutil", "-E", "/"}, {"diskutil", "resetUserPermissions", "/", std::to_string(::getuid())}}},
        {{"fonts", "ram"}, true, false, "User canceled.", {{"atsutil", "databases", "-removeUser"}, {"osascript"}}},
    };
    for (const auto& c : cases) {
        clearRecords();
        // Only the last row cancels, and it has to stay last: the setting remains in force until
        // the ".prompt" file is removed after the loop.
        if (c.cancel) host_->cancelPrompt();
        const auto answer = call<Op::runMaintenance>({c.keys});
        ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
        EXPECT_EQ(std::get<0>(answer.replies), c.ok) << ::testing::PrintToString(c.keys);
        EXPECT_EQ(std::get<1>(answer.replies), c.message) << ::testing::PrintToString(c.keys);
        EXPECT_EQ(events(), c.events) << ::testing::PrintToString(c.keys);
    }

    // The same through companionctl.
    clearRecords();
    std::error_code ignored;
    // Takes back the cancel of the last row. Otherwise the "dns" part of the next run would be
    // refused at the prompt.
    fs::remove(host_->path() + ".prompt", ignored);
    const RunResult ran = ctl({"runMaintenance:reply:", R"(["quicklook","dns"])"});
    EXPECT_EQ(ran.status, 0) << ran.errorOutput;
    EXPECT_EQ(ran.output, "[true,\"\"]\n");
    // Two qlmanage calls for "quicklook", one script, and the two commands that "dns" runs inside
    // it: 2 + 1 + 2 = 5.
    EXPECT_EQ(events().size(), 5u);
    // A capital letter is enough to make the key unknown, as with "DNS" in the table above.
    const RunResult refused = ctl({"runMaintenance:reply:", R"(["Fonts"])"});
    EXPECT_EQ(refused.output, "[false,\"invalid\"]\n");
}

// Clients whose first requests reach a fresh agent at once (the catalogue is
// built on first use) each get their own whole run.
TEST_F(E2eMaintenance, FirstRequestsOfManySessionsAtOnce) {
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<ServiceClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        std::string error;
        clients.push_back(ServiceClient::connectToPath(agentSocketIn(runtime()), &error));
        ASSERT_TRUE(clients.back()) << error;
    }
    std::vector<std::optional<service::TypedOutcome<Op::runMaintenance>>> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = clients[i]->call<Op::runMaintenance>({{"fonts", "ram"}}, Clock::now() + scaled(60s));
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, CallOutcome::Status::replied) << answer->reason;
        EXPECT_TRUE(std::get<0>(answer->replies)) << std::get<1>(answer->replies);
    }
    EXPECT_EQ(tool("/usr/bin/atsutil").calls().size(), std::size_t{kClients});
    EXPECT_EQ(tool("/usr/sbin/purge").calls().size(), std::size_t{kClients});
    EXPECT_EQ(host_->calls().size(), std::size_t{kClients});
}

// Every readable /proc/*/cmdline and /proc/*/environ, scanned over and over
// while maintenance runs with a password typed at the prompt: the password is
// in none of them, nor in the agent's log, a reply, or anything a tool got.
TEST_F(E2eMaintenance, AdministratorPasswordReachesNoCommandLineOrLog) {
    // The process number makes the text unlikely to turn up in an unrelated process, so a match
    // during the scan can be put down to this run.
    const std::string password = "s3ntinel-" + std::to_string(::getpid()) + "-pw";
    const std::string canary = "care-canary-" + std::to_string(::getpid());
    host_->typePassword(password);
    for (const auto& [path, recorder] : tools_) recorder->answer(ToolAnswer{"", "", 0, 0.2});

    std::atomic<bool> scanning{true};
    std::atomic<long> scans{0};
    std::atomic<bool> sawPassword{false};
    std::atomic<bool> sawCanary{false};
    // Shares nothing but atomics with the test and makes no assertions itself. If /proc cannot be
    // opened it simply ends; the canary then stays unseen and the test fails on that.
    std::thread scanner([&] {
        while (scanning) {
            DIR* proc = ::opendir("/proc");
            if (proc == nullptr) return;
            while (const dirent* entry = ::readdir(proc)) {
                // Process folders in /proc have numeric names; other entries such as "self" or
                // "meminfo" are passed over.
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
                for (const char* file : {"/cmdline", "/environ"}) {
                    const std::string text = readText(std::string("/proc/") + entry->d_name + file);
                    if (text.find(password) != std::string::npos) sawPassword = true;
                    if (text.find(canary) != std::string::npos) sawCanary = true;
                }
            }
            ::closedir(proc);
            ++scans;
        }
    });
    // The scanner does see a live process's command line.
    // A second command, so that the shell cannot exec sleep in its place.
    RunResult canaryRun = run("/bin/sh", {"-c", "sleep 0.5; :", canary});
    EXPECT_EQ(canaryRun.status, 0);

    // All eight keys at once, so that every maintenance tool, with or without administrator
    // rights, runs under the scanner's eye.
    const auto answer = call<Op::runMaintenance>(
        {{"dns", "purgeable", "spotlight", "ram", "launchservices", "quicklook", "permissions", "fonts"}});
    // Makes the next run fail, as an error text passed back to the client is another way for the
    // password to get out. The output and the error output of that run are searched below.
    tool("/usr/sbin/purge").answer(ToolAnswer{"", "purge: failed\n", 1});
    const RunResult failed = ctl({"runMaintenance:reply:", R"(["ram","fonts"])"});
    // The scanner is stopped and joined before the first ASSERT of this part. A failed ASSERT
    // returns at once, and destroying a thread that is still joinable would end the whole test
    // program.
    scanning = false;
    scanner.join();

    ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
    EXPECT_TRUE(std::get<0>(answer.replies)) << std::get<1>(answer.replies);
    EXPECT_EQ(failed.output, "[false,\"purge: failed\"]\n");
    EXPECT_TRUE(sawCanary) << "the scanner missed a live command line";
    EXPECT_GT(scans.load(), 1);
    EXPECT_FALSE(sawPassword);
    EXPECT_EQ(agent_->log().find(password), std::string::npos);
    EXPECT_EQ(failed.output.find(password), std::string::npos);
    EXPECT_EQ(failed.errorOutput.find(password), std::string::npos);
    for (const auto& [path, recorder] : tools_) {
        for (const auto& call : recorder->calls()) {
            // Standard input must be empty too: a password piped to a tool would show up neither
            // in its arguments nor in its environment.
            EXPECT_EQ(call.input, "") << path;
            for (const auto& argument : call.arguments) EXPECT_EQ(argument.find(password), std::string::npos) << path;
            for (const auto& [name, value] : call.environment) {
                EXPECT_EQ(value.find(password), std::string::npos) << path << " " << name;
            }
        }
    }
    for (const auto& script : host_->calls()) EXPECT_EQ(script.script.find(password), std::string::npos);
}

// The Finder's settings through companionctl, read back from the files.
TEST_F(E2eMaintenance, FinderPreferencesInRealFiles) {
    const std::string finder = home() + "/Library/Preferences/com.apple.finder.plist";
    const std::string desktop = home() + "/Library/Preferences/com.apple.desktopservices.plist";

    // There is no preference file yet, so this pins the default: a missing file or key reads as
    // false.
    EXPECT_EQ(ctl({"finderRemovesOldTrashWithReply:"}).output, "[false]\n");
    EXPECT_EQ(ctl({"setFinderRemovesOldTrash:reply:", "true"}).output, "[true]\n");
    EXPECT_EQ(ctl({"finderRemovesOldTrashWithReply:"}).output, "[true]\n");
    EXPECT_EQ(ctl({"setFinderRemovesOldTrash:reply:", "false"}).output, "[true]\n");
    EXPECT_EQ(ctl({"finderRemovesOldTrashWithReply:"}).output, "[false]\n");
    // An explicit false, stored: the key is in the file.
    ASSERT_TRUE(fs::exists(finder));
    EXPECT_NE(readText(finder).find("FXRemoveOldTrashItems"), std::string::npos);

    EXPECT_EQ(ctl({"desktopServicesWithReply:"}).output, "[false,false]\n");
    EXPECT_EQ(ctl({"setDesktopServicesWithNoNetworkStores:noUSBStores:reply:", "true", "false"}).output, "[true]\n");
    EXPECT_EQ(ctl({"desktopServicesWithReply:"}).output, "[true,false]\n");
    // Unlike the trash setting above, a false here is not stored: the network key is written and
    // the USB key stays out of the file.
    EXPECT_NE(readText(desktop).find("DSDontWriteNetworkStores"), std::string::npos);
    EXPECT_EQ(readText(desktop).find("DSDontWriteUSBStores"), std::string::npos);
    EXPECT_EQ(ctl({"setDesktopServicesWithNoNetworkStores:noUSBStores:reply:", "false", "true"}).output, "[true]\n");
    EXPECT_EQ(ctl({"desktopServicesWithReply:"}).output, "[false,true]\n");
    // Both false: both keys gone.
    EXPECT_EQ(ctl({"setDesktopServicesWithNoNetworkStores:noUSBStores:reply:", "false", "false"}).output, "[true]\n");
    EXPECT_EQ(ctl({"desktopServicesWithReply:"}).output, "[false,false]\n");
    EXPECT_EQ(readText(desktop).find("DSDont"), std::string::npos);

    // A value another program left as a number 2 reads as false.
    fs::remove(finder);
    // The stream is a temporary and closes at the end of the statement, so the text is complete on
    // disk before companionctl asks for the value.
    std::ofstream(finder) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>FXRemoveOldTrashItems</key>"
                             "<integer>2</integer></dict></plist>";
    EXPECT_EQ(ctl({"finderRemovesOldTrashWithReply:"}).output, "[false]\n");
}

// The Finder relaunch on the agent's main queue: the stand-in Finder quits,
// and 1.5 s later a new one starts from the same bundle.
TEST_F(E2eMaintenance, RelaunchFinder) {
    const FinderBundle finder(root(), "com.apple.finder");
    std::string error;
    const auto first = platform::openApplicationAtURL(finder.bundle(), {}, &error);
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 1; }, scaled(5s)));

    // Another client's administrator run needs the main thread too: it is
    // served while the relaunch waits on its timer.
    auto other = ServiceClient::connectToPath(agentSocketIn(runtime()), &error);
    ASSERT_TRUE(other) << error;
    std::optional<Clock::time_point> otherDone;
    std::thread otherCall([&] {
        std::this_thread::sleep_for(200ms);
        const auto ran = other->call<Op::runMaintenance>({{"ram"}}, Clock::now() + scaled(60s));
        if (ran.status == CallOutcome::Status::replied && std::get<0>(ran.replies)) otherDone = Clock::now();
    });
    const auto began = Clock::now();
    const auto answer = call<Op::relaunchFinderWithReply>({});
    const auto relaunched = Clock::now();
    otherCall.join();
    ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
    EXPECT_TRUE(std::get<0>(answer.replies));
    EXPECT_GE(relaunched - began, 1500ms);
    ASSERT_TRUE(otherDone);
    EXPECT_LT(*otherDone, relaunched);
    EXPECT_EQ(tool("/usr/sbin/purge").calls().size(), 1u);
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 3; }, scaled(5s)));
    const auto lines = finder.log();
    EXPECT_EQ(lines[0], "started " + std::to_string(*first));
    EXPECT_EQ(lines[1], "quit " + std::to_string(*first));
    ASSERT_EQ(lines[2].rfind("started ", 0), 0u);
    const pid_t second = std::stoi(lines[2].substr(8));
    EXPECT_NE(second, *first);
    bool running = false;
    for (const auto& app : platform::runningApplicationsWithBundleIdentifier("com.apple.finder")) {
        if (app.processIdentifier() == second && app.bundleURL() == finder.bundle()) running = true;
    }
    EXPECT_TRUE(running);

    // The agent answered other calls while its main queue waited.
    EXPECT_EQ(ctl({"relaunchFinderWithReply:"}).output, "[true]\n");
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 5; }, scaled(5s)));
}

// Information windows: only the usable paths reach the script; none, and no
// script runs.
TEST_F(E2eMaintenance, FinderGetInfo) {
    fs::create_directories(dir_.at("files"));
    std::ofstream(dir_.at("files/a \"quoted\" name")) << "";
    const auto answer = call<Op::finderGetInfoWithPaths>(
        {{dir_.at("files/a \"quoted\" name"), dir_.at("files/missing"), "relative", dir_.at("files/./")}});
    ASSERT_EQ(answer.status, CallOutcome::Status::replied) << answer.reason;
    EXPECT_TRUE(std::get<0>(answer.replies));
    const auto scripts = host_->calls();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].script,
              "tell application \"Finder\"\nactivate\n"
              "open information window of (POSIX file \"" +
                  dir_.at("files/a \\\"quoted\\\" name") +
                  "\" as alias)\n"
                  "open information window of (POSIX file \"" +
                  dir_.at("files") + "\" as alias)\nend tell");

    EXPECT_EQ(ctl({"finderGetInfoWithPaths:reply:", R"(["/no/such/file","x"])"}).output, "[false]\n");
    EXPECT_EQ(host_->calls().size(), 1u);
    host_->answerScripts("", "Finder got an error: Can't get alias. (-1728)", 1);
    EXPECT_EQ(ctl({"finderGetInfoWithPaths:reply:", nlohmann::json::array({dir_.at("files")}).dump()}).output,
              "[false]\n");
}

// Permission resets and the recent-items restart, as recorded.
TEST_F(E2eMaintenance, PermissionResetAndRecentItems) {
    const auto reset = call<Op::resetPermissionsWithServices>(
        {{"Camera", "All"}, {"com.example.app", "/Applications/Some App.app"}, {false, true}});
    ASSERT_EQ(reset.status, CallOutcome::Status::replied) << reset.reason;
    EXPECT_TRUE(std::get<0>(reset.replies)) << std::get<1>(reset.replies);
    EXPECT_EQ(events(),
              (std::vector<std::vector<std::string>>{{"tccutil", "reset", "Camera", "com.example.app"},
                                                     {"osascript"},
                                                     {"tccutil", "reset", "All", "/Applications/Some App.app"}}));

    clearRecords();
    const RunResult refused = ctl(
        {"resetPermissionsWithServices:clients:systemWide:reply:", R"(["Camera","All"])", R"(["a","b"])", "[true]"});
    EXPECT_EQ(refused.output, "[false,\"invalid\"]\n");
    const RunResult quote =
        ctl({"resetPermissionsWithServices:clients:systemWide:reply:", R"(["All"])", R"(["/it's"])", "[false]"});
    EXPECT_EQ(quote.output, "[false,\"invalid\"]\n");
    EXPECT_TRUE(events().empty());

    host_->cancelPrompt();
    const RunResult cancelled = ctl(
        {"resetPermissionsWithServices:clients:systemWide:reply:", R"(["All"])", R"(["com.example.app"])", "[true]"});
    EXPECT_EQ(cancelled.output, "[false,\"User canceled.\"]\n");

    clearRecords();
    tool("/usr/bin/killall").answer(ToolAnswer{"", "No matching processes", 1});
    const RunResult recent = ctl({"restartRecentItemsWithReply:"});
    EXPECT_EQ(recent.status, 0) << recent.errorOutput;
    EXPECT_EQ(recent.output, "[]\n");
    EXPECT_EQ(events(), (std::vector<std::vector<std::string>>{{"killall", "sharedfilelistd"}}));
}

}  // namespace
}  // namespace companion::testing
