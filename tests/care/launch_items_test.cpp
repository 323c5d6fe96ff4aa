#include "care/launch_items.h"
#include "support/refusal_printer.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "care/care_world.h"
#include "care/script_host.h"
#include "platform/standins/trash.h"
#include "support/recording_tool.h"

namespace companion::care {
namespace {

namespace fs = std::filesystem;
using testing::CareWorld;
using testing::plistOf;
using testing::present;
using testing::readText;
using testing::writeText;
using Args = std::vector<std::string>;

// User and agent items are addressed in this user's launchd domain: for uid 501 the target is
// "gui/501", or "gui/501/LABEL" for one service.
const std::string kUid = std::to_string(::getuid());

class LaunchItemsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world_.made()); }

    // A launch item's property list with `label` (and a program, as real ones have).
    std::string item(const std::string& folder, const std::string& file, const std::string& label) {
        const std::string path = folder + "/" + file;
        writeText(path, plistOf({{"Label", label}},
                                "  <key>ProgramArguments</key><array><string>/bin/true</string></array>\n"));
        return path;
    }
    std::string userFolder() const { return world_.home() + "/Library/LaunchAgents"; }
    std::string agentFolder() const { return world_.root() + "/Library/LaunchAgents"; }
    std::string daemonFolder() const { return world_.root() + "/Library/LaunchDaemons"; }

    // Must stay declared before the two members below: members are built in declaration order, and
    // both take their root from it.
    CareWorld world_{"care-launch"};
    companion::testing::RecordingTool launchctl_{world_.root(), "/bin/launchctl"};
    testing::ScriptHost host_{world_.root()};
};

TEST_F(LaunchItemsTest, LocateAcceptsOnlyWhatAgreesWithTheFile) {
    const std::string user = item(userFolder(), "com.example.care.agent.plist", "com.example.care.agent");
    const std::string agent = item(agentFolder(), "com.example.care.sys.plist", "com.example.care.sys");
    const std::string daemon = item(daemonFolder(), "com.example.care.daemon.plist", "com.example.care.daemon");
    const std::string nested = item(userFolder() + "/sub", "com.example.care.agent.plist", "com.example.care.agent");
    const std::string noSuffix = item(userFolder(), "com.example.care.agent.xml", "com.example.care.agent");
    const std::string odd = item(userFolder(), "odd@name_1.plist", "odd@name_1");
    writeText(userFolder() + "/number.plist", plistOf({}, "  <key>Label</key><integer>7</integer>\n"));
    writeText(
        userFolder() + "/array.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>com.example.care.array</string></array></plist>");
    writeText(userFolder() + "/garbage.plist", "not a property list");
    fs::create_symlink(user, userFolder() + "/link.plist");
    const struct {
        std::string label, plist, domain;
        bool accepted;
    } cases[] = {
        {"com.example.care.agent", user, "user", true},
        {"com.example.care.sys", agent, "agent", true},
        {"com.example.care.daemon", daemon, "daemon", true},
        {"odd@name_1", odd, "user", true},
        {"com.example.care.agent", userFolder() + "/./com.example.care.agent.plist", "user", true},
        {"com.example.care.agent", user, "User", false},
        {"com.example.care.agent", user, "system", false},
        {"com.example.care.agent", user, "", false},
        {"com.example.care.sys", agent, "user", false},  // another domain's folder
        {"com.example.care.agent", user, "agent", false},
        {"com.example.care.agent", nested, "user", false},  // a subfolder of the domain folder
        {"com.example.care.agent", noSuffix, "user", false},
        {"com.example.care.other", user, "user", false},  // the file's Label differs
        {"com.example agent", user, "user", false},
        {"com/example", user, "user", false},
        {"-com.example.care.agent", user, "user", false},
        {"", user, "user", false},
        {"7", userFolder() + "/number.plist", "user", false},
        {"com.example.care.array", userFolder() + "/array.plist", "user", false},
        {"x", userFolder() + "/garbage.plist", "user", false},
        {"com.example.care.agent", "com.example.care.agent.plist", "user", false},
        {"com.example.care.agent", userFolder() + "/missing.plist", "user", false},
        {"com.example.care.agent", userFolder() + "/link.plist", "user", false},  // held entries are never links
    };
    for (const auto& c : cases) {
        auto location = locateLaunchItem(c.label, c.plist, c.domain);
        EXPECT_EQ(location.has_value(), c.accepted) << c.label << " " << c.plist << " " << c.domain;
        if (location && c.domain == "daemon") {
            EXPECT_EQ(location->serviceTarget, "system");
            EXPECT_TRUE(location->admin);
        }
        if (location && c.domain != "daemon") {
            EXPECT_EQ(location->serviceTarget, "gui/" + kUid);
        }
    }
    EXPECT_TRUE(launchctl_.calls().empty());
}

// Unprivileged: both commands in order, no prompt, success whatever the tool says.
TEST_F(LaunchItemsTest, UserItemsSwitchWithoutAPrompt) {
    const std::string user = item(userFolder(), "com.example.care.agent.plist", "com.example.care.agent");
    launchctl_.answer({"", "Bootstrap failed: 5: Input/output error\n", 5});
    LaunchItems items;
    for (const bool enabled : {true, false}) {
        launchctl_.clear();
        ASSERT_FALSE(items.setLaunchItemWithLabelCheck("com.example.care.agent", user, "user", enabled));
        EXPECT_EQ(items.set("com.example.care.agent", user, "user", enabled), (LaunchReply{true, ""}));
        EXPECT_EQ(launchctl_.argumentLists(),
                  (std::vector<Args>{{enabled ? "enable" : "disable", "gui/" + kUid + "/com.example.care.agent"},
                                     {enabled ? "bootstrap" : "bootout", "gui/" + kUid, user}}));
    }
    EXPECT_TRUE(host_.scripts().empty());
    EXPECT_EQ(items.setLaunchItemWithLabelCheck("com.example.care.agent", user, "daemon", true),
              feature::refuse({"plist", "an existing .plist file directly in the domain's folder"}, false,
                              std::string("invalid")));
}

// Administrator domains: one prompt whose shell line runs both commands.
TEST_F(LaunchItemsTest, SystemItemsSwitchInOneAdministratorRun) {
    const std::string daemon = item(daemonFolder(), "com.example.care.daemon.plist", "com.example.care.daemon");
    LaunchItems items;
    ASSERT_FALSE(items.setLaunchItemWithLabelCheck("com.example.care.daemon", daemon, "daemon", false));
    EXPECT_EQ(items.set("com.example.care.daemon", daemon, "daemon", false), (LaunchReply{true, ""}));
    EXPECT_EQ(launchctl_.argumentLists(),
              (std::vector<Args>{{"disable", "system/com.example.care.daemon"}, {"bootout", "system", daemon}}));
    const auto scripts = host_.scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "do shell script \"'" + launchctl_.path() +
                              "' 'disable' 'system/com.example.care.daemon' ; '" + launchctl_.path() +
                              "' 'bootout' 'system' '" + daemon + "'\" with administrator privileges");
    host_.mode("cancel");
    ASSERT_FALSE(items.setLaunchItemWithLabelCheck("com.example.care.daemon", daemon, "daemon", true));
    EXPECT_EQ(items.set("com.example.care.daemon", daemon, "daemon", true), (LaunchReply{false, "User canceled."}));
}

// Removal: disable and bootout first, then the file to the Trash under a
// free name; with administrator rights twice (once each), judged by the
// file system.
TEST_F(LaunchItemsTest, RemovalDisablesThenTrashes) {
    const std::string user = item(userFolder(), "com.example.care.agent.plist", "com.example.care.agent");
    LaunchItems items;
    ASSERT_FALSE(items.removeLaunchItemWithLabelCheck("com.example.care.agent", user, "user"));
    EXPECT_EQ(items.remove("com.example.care.agent", user, "user"), (LaunchReply{true, ""}));
    EXPECT_FALSE(present(user));
    EXPECT_THAT(readText(world_.trash("com.example.care.agent.plist")), ::testing::HasSubstr("com.example.care.agent"));
    EXPECT_EQ(launchctl_.argumentLists(), (std::vector<Args>{{"disable", "gui/" + kUid + "/com.example.care.agent"},
                                                             {"bootout", "gui/" + kUid, user}}));
    EXPECT_EQ(items.removeLaunchItemWithLabelCheck("com.example.care.agent", user, "user"),
              feature::refuse({"plist", "an existing .plist file directly in the domain's folder"}, false,
                              std::string("invalid")));

    if (::geteuid() != 0) GTEST_SKIP() << "the administrator shell runs as whoever runs the host";
    const std::string agent = item(agentFolder(), "com.example.care.sys.plist", "com.example.care.sys");
    writeText(world_.trash("com.example.care.sys.plist"), "earlier");
    launchctl_.clear();
    ASSERT_FALSE(items.removeLaunchItemWithLabelCheck("com.example.care.sys", agent, "agent"));
    EXPECT_EQ(items.remove("com.example.care.sys", agent, "agent"), (LaunchReply{true, ""}));
    EXPECT_FALSE(present(agent));
    EXPECT_EQ(readText(world_.trash("com.example.care.sys.plist")), "earlier");
    EXPECT_THAT(readText(world_.trash("com.example.care.sys 2.plist")), ::testing::HasSubstr("com.example.care.sys"));
    const auto scripts = host_.scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_THAT(scripts[1], ::testing::MatchesRegex("do shell script \"'" + world_.root() +
                                                    "/bin/mv' '-n' '/proc/[0-9]+/fd/[0-9]+/com.example.care.sys.plist' "
                                                    "'/proc/[0-9]+/fd/[0-9]+/com.example.care.sys 2.plist' ; '" +
                                                    world_.root() + "/usr/sbin/chown' '-h' '" + kUid + ":" +
                                                    std::to_string(::getgid()) +
                                                    "' '/proc/[0-9]+/fd/[0-9]+/com.example.care.sys 2.plist'\" with "
                                                    "administrator privileges"));

    // Cancelled: the file stays and the reply carries the prompt's text.
    const std::string daemon = item(daemonFolder(), "com.example.care.daemon.plist", "com.example.care.daemon");
    host_.mode("cancel");
    ASSERT_FALSE(items.removeLaunchItemWithLabelCheck("com.example.care.daemon", daemon, "daemon"));
    EXPECT_EQ(items.remove("com.example.care.daemon", daemon, "daemon"), (LaunchReply{false, "User canceled."}));
    EXPECT_TRUE(present(daemon));
}

// After the administrator shell's mv, what arrived in the Trash decides: the
// checked file is a success; another file renamed from the item's name goes
// back there; what the shell cannot have brought is left alone.
TEST_F(LaunchItemsTest, WhatTheShellMovedIsJudgedByWhatArrived) {
    const std::string path = userFolder() + "/com.example.care.agent.plist";
    const std::string document = world_.home() + "/Documents/report.txt";
    const std::string arrival = world_.trash("com.example.care.agent.plist");
    const auto shellMv = [](const std::string& from, const std::string& to) { fs::rename(from, to); };
    const struct {
        const char* what;
        std::function<void()> meanwhile;  // what happened between check and judgement
        ShellMove expected;
        const char* atName;       // the file under the item's name afterwards ("" for none)
        const char* inTrash;      // the file in the Trash afterwards ("" for none)
        const char* beside = "";  // the file put back beside the item's name
    } cases[] = {
        {"the checked file moved", [&] { shellMv(path, arrival); }, ShellMove::checked, "", "item"},
        {"the user's document moved in its place",
         [&] {
             fs::rename(path, world_.at("aside.plist"));
             fs::rename(document, path);
             shellMv(path, arrival);
         },
         ShellMove::replaced, "document", ""},
        {"the document moved, then the name was taken again",
         [&] {
             fs::rename(path, world_.at("aside.plist"));
             fs::rename(document, path);
             shellMv(path, arrival);
             writeText(path, "refilled");
         },
         ShellMove::replaced, "refilled", "", "document"},
        {"a file made in the Trash, the item left", [&] { writeText(arrival, "made there"); }, ShellMove::unknown,
         "item", "made there"},
        {"nothing moved", [] {}, ShellMove::unknown, "item", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(world_.trash());
        fs::create_directories(world_.trash());
        fs::remove(world_.at("aside.plist"));
        writeText(path, "item");
        writeText(document, "document");
        const auto held = HeldItem::hold(path);
        const platform::UniqueFd trash = platform::openTrashDirectory();
        ASSERT_TRUE(held && trash);
        c.meanwhile();
        EXPECT_EQ(settleShellMove(*held, trash.get(), "com.example.care.agent.plist"), c.expected);
        EXPECT_EQ(present(path) ? readText(path) : "", c.atName);
        EXPECT_EQ(present(arrival) ? readText(arrival) : "", c.inTrash);
        const std::string beside = userFolder() + "/com.example.care.agent 2.plist";
        EXPECT_EQ(present(beside) ? readText(beside) : "", c.beside);
        fs::remove(beside);
    }
}

TEST_F(LaunchItemsTest, ListingsAreTheToolsOutputs) {
    const std::string disabled = "disabled services = {\n\t\"com.example.care.off\" => disabled\n}\n";
    const std::string list = "PID\tStatus\tLabel\n-\t0\tcom.example.care.agent\n512\t0\tcom.example.care.running\n";
    // One answer for each call, in order. The second has error output and exit status 3, yet its
    // standard output must be returned unchanged.
    launchctl_.answers({{disabled, "", 0}, {list, "ignored", 3}});
    EXPECT_EQ(launchctlState(), std::make_pair(disabled, list));
    EXPECT_EQ(launchctl_.argumentLists(), (std::vector<Args>{{"print-disabled", "gui/" + kUid}, {"list"}}));
    // A tool that can't be started gives two empty strings, not an error.
    fs::remove(launchctl_.path());
    EXPECT_EQ(launchctlState(), std::make_pair(std::string(), std::string()));
}

TEST_F(LaunchItemsTest, LoginItemsThroughSystemEvents) {
    host_.loginItems({"Helper\t/Applications/Helper.app", "Say \"hi\" \\ now\t/Applications/Odd.app"});
    EXPECT_EQ(loginItems(), "Helper\t/Applications/Helper.app\nSay \"hi\" \\ now\t/Applications/Odd.app\n");
    EXPECT_EQ(host_.scripts().back(), loginItemsScript());
    EXPECT_THAT(loginItemsScript(),
                ::testing::HasSubstr("\n        set out to out & (name of i) & tab & (path of i) & linefeed\n"));

    EXPECT_TRUE(removeLoginItem("Say \"hi\" \\ now"));
    EXPECT_EQ(host_.scripts().back(),
              "tell application \"System Events\" to delete login item \"Say \\\"hi\\\" \\\\ now\"");
    EXPECT_EQ(host_.loginItemsFile(), "Helper\t/Applications/Helper.app\n");
    EXPECT_FALSE(removeLoginItem("Absent"));

    const struct {
        const char* name;
        bool accepted;
    } names[] = {{"Helper", true}, {"", false}, {"a\tb", false}, {"line\n", false}, {"caf\xC3\xA9 \x7f", true}};
    for (const auto& c : names) EXPECT_EQ(isAcceptedLoginItemName(c.name), c.accepted) << c.name;

    host_.mode("fail");
    EXPECT_EQ(loginItems(), std::nullopt);
}

}  // namespace
}  // namespace companion::care
