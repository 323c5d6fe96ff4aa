// The maintenance runner against recording stand-ins of every tool of the
// catalogue and a script host that really runs the administrator line: what
// runs, in which order, with which arguments, and how often a password is
// asked for.
#include "care/maintenance.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "care/admin_script_host.h"
#include "support/recording_tool.h"
#include "support/scoped.h"

namespace companion::care {
namespace {

namespace fs = std::filesystem;
using testing::AdminScriptHost;
using testing::RecordingTool;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolAnswer;

const std::string kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

const std::vector<std::string>& toolPaths() {
    static const std::vector<std::string> paths{"/usr/bin/dscacheutil", "/usr/bin/killall",   "/usr/bin/tmutil",
                                                "/usr/bin/mdutil",      "/usr/sbin/purge",    kLsregister,
                                                "/usr/bin/qlmanage",    "/usr/sbin/diskutil", "/usr/bin/atsutil"};
    return paths;
}

// One event: the tool's name and its arguments, or "osascript" for a script
// given to the host.
using Event = std::vector<std::string>;

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        for (const std::string& path : toolPaths())
            tools_.emplace(path, std::make_unique<RecordingTool>(root_.path(), path));
    }

    const RecordingTool& tool(const std::string& path) { return *tools_.at(path); }

    // Every tool call and every script, in the order they began.
    std::vector<Event> events() {
        std::vector<std::pair<long long, Event>> timed;
        for (const auto& [path, recorder] : tools_) {
            for (const auto& call : recorder->calls()) {
                Event event{fs::path(path).filename()};
                event.insert(event.end(), call.arguments.begin(), call.arguments.end());
                timed.emplace_back(call.at, std::move(event));
            }
        }
        for (const auto& call : host_.calls()) timed.emplace_back(call.at, Event{"osascript"});
        std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Event> ordered;
        for (auto& [at, event] : timed) ordered.push_back(std::move(event));
        return ordered;
    }

    // What runMaintenance:reply: answers for `keys`: the row's check, then
    // its handler.
    AdministratorResult answer(const std::vector<std::string>& keys) {
        const CompanionMaintenance maintenance(CareRunners::system());
        AdministratorResult answered;
        feature::Reply<bool, std::string> reply([&answered](bool ok, std::string message) {
            answered = {ok, std::move(message)};
        });
        if (feature::answerRefusal(maintenance.runMaintenanceCheck(keys), reply)) return answered;
        maintenance.runMaintenance(keys, std::move(reply));
        return answered;
    }

    std::string placed(const std::string& path) const { return root_.path() + path; }

    TempDir root_{"care-maintenance"};
    ScopedEnv systemRoot_{"COMPANION_SYSTEM_ROOT", root_.path().c_str()};
    std::map<std::string, std::unique_ptr<RecordingTool>> tools_;
    AdminScriptHost host_{root_.path()};
};

TEST(MaintenanceKeys, ComparedExactly) {
    const struct {
        std::vector<std::string> keys;
        bool found;
    } cases[] = {
        {{}, true},
        {{"dns", "purgeable", "spotlight", "ram", "launchservices", "quicklook", "permissions", "fonts"}, true},
        {{"fonts", "fonts"}, true},
        {{"DNS"}, false},
        {{" dns"}, false},
        {{"dns "}, false},
        {{""}, false},
        {{"fonts", "defrag"}, false},
        {{"defrag", "fonts"}, false},
        {{"dns\n"}, false},
    };
    for (const auto& c : cases) {
        const auto tasks = CompanionMaintenance::tasksFor(c.keys);
        EXPECT_EQ(tasks.has_value(), c.found) << ::testing::PrintToString(c.keys);
        if (tasks) {
            EXPECT_EQ(tasks->size(), c.keys.size());
        }
    }
}

// The order rules: unprivileged commands first, in key order; then one
// administrator run holding every privileged command in key order; no run
// (and no password prompt) when nothing is privileged.
TEST_F(Maintenance, OrderRulesAndOnePasswordPrompt) {
    const std::string uid = std::to_string(::getuid());
    const struct {
        std::vector<std::string> keys;
        std::vector<Event> expected;
    } cases[] = {
        {{}, {}},
        {{"dns", "ram", "purgeable"},
         {{"osascript"},
          {"dscacheutil", "-flushcache"},
          {"killall", "-HUP", "mDNSResponder"},
          {"purge"},
          {"tmutil", "thinlocalsnapshots", "/", "999999999999", "4"}}},
        {{"ram", "fonts"}, {{"atsutil", "databases", "-removeUser"}, {"osascript"}, {"purge"}}},
        {{"quicklook", "launchservices"},
         {{"qlmanage", "-r"},
          {"qlmanage", "-r", "cache"},
          {"lsregister", "-kill", "-r", "-domain", "local", "-domain", "system", "-domain", "user"}}},
        {{"spotlight", "spotlight"}, {{"osascript"}, {"mdutil", "-E", "/"}, {"mdutil", "-E", "/"}}},
        {{"permissions", "fonts", "quicklook", "dns"},
         {{"atsutil", "databases", "-removeUser"},
          {"qlmanage", "-r"},
          {"qlmanage", "-r", "cache"},
          {"osascript"},
          {"diskutil", "resetUserPermissions", "/", uid},
          {"dscacheutil", "-flushcache"},
          {"killall", "-HUP", "mDNSResponder"}}},
    };
    for (const auto& c : cases) {
        for (const auto& [path, recorder] : tools_) recorder->clear();
        fs::remove(host_.path() + ".calls");
        const AdministratorResult outcome = answer(c.keys);
        EXPECT_TRUE(outcome.ok) << outcome.message;
        EXPECT_EQ(outcome.message, "");
        EXPECT_EQ(events(), c.expected) << ::testing::PrintToString(c.keys);
    }
}

// A key outside the catalogue refuses the whole request where it arrives,
// with (false, "invalid"), and no tool runs.
TEST_F(Maintenance, UnknownKeyIsRefusedBeforeAnythingRuns) {
    const AdministratorResult refused = answer({"dns", "defrag"});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "invalid");
    EXPECT_TRUE(events().empty());
}

// The administrator run is one script whose line quotes every word of every
// command, the tools placed under the system root.
TEST_F(Maintenance, AdministratorScriptQuotesEveryWord) {
    ASSERT_TRUE(answer({"dns", "ram"}).ok);
    const auto calls = host_.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string line = "'" + placed("/usr/bin/dscacheutil") + "' '-flushcache' ; '" + placed("/usr/bin/killall") +
                             "' '-HUP' 'mDNSResponder' ; '" + placed("/usr/sbin/purge") + "'";
    EXPECT_EQ(calls[0].line, line);
    EXPECT_EQ(calls[0].script, "do shell script \"" + line + "\" with administrator privileges");
    // No tool got anything on its standard input.
    for (const auto& [path, recorder] : tools_) {
        for (const auto& call : recorder->calls()) EXPECT_EQ(call.input, "") << path;
    }
}

// Unprivileged tools that fail or cannot start change nothing; a failing
// privileged line or a cancelled prompt is the answer, and what ran before it
// is not undone.
TEST_F(Maintenance, FailuresAndCancel) {
    tool("/usr/bin/qlmanage").answer(ToolAnswer{"", "qlmanage: no server", 1});
    tool(kLsregister).answer(ToolAnswer{"", "", 139});
    fs::remove(placed("/usr/bin/atsutil"));  // cannot even start
    const AdministratorResult unprivileged = answer({"quicklook", "launchservices", "fonts"});
    EXPECT_TRUE(unprivileged.ok);
    EXPECT_EQ(unprivileged.message, "");
    EXPECT_EQ(tool("/usr/bin/qlmanage").calls().size(), 2u);
    EXPECT_TRUE(host_.calls().empty());

    tools_.at("/usr/bin/atsutil") = std::make_unique<RecordingTool>(root_.path(), "/usr/bin/atsutil");
    tool("/usr/sbin/purge").answer(ToolAnswer{"", "purge: not permitted\n", 1});
    const AdministratorResult failed = answer({"ram"});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "purge: not permitted");

    tool("/usr/sbin/purge").clear();
    host_.cancelPrompt();
    const AdministratorResult cancelled = answer({"fonts", "ram"});
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.message, "User canceled.");
    EXPECT_EQ(tool("/usr/bin/atsutil").calls().size(), 1u);
    EXPECT_TRUE(tool("/usr/sbin/purge").calls().empty());
}

// The catalogue is built once, whoever asks first: threads racing to the
// first use all see the one same catalogue.
TEST(MaintenanceCatalogue, OneCatalogueForEveryThread) {
    std::vector<const void*> seen(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &CompanionMaintenance::catalogue(); });
    }
    for (auto& t : threads) t.join();
    for (const void* each : seen) EXPECT_EQ(each, seen[0]);
    EXPECT_EQ(CompanionMaintenance::catalogue().size(), 8u);
}

}  // namespace
}  // namespace companion::care
