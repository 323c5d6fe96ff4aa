// The Finder's preferences in real property-list files, the information
// window script, the permission reset's checks and runs, the recent-items
// restart, and the Finder relaunch with a stand-in Finder that really quits
// and starts again.
#include "care/system_resets.h"

#include <plist/plist.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "care/admin_script_host.h"
#include "care/finder_bundle.h"
#include "care/finder_preferences.h"
#include "platform/dispatch/dispatch.h"
#include "platform/standins/workspace.h"
#include "support/files.h"
#include "support/process_status.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "support/waiting.h"

namespace companion::care {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AdminScriptHost;
using testing::eventually;
using testing::FinderBundle;
using testing::readText;
using testing::RecordingTool;
using testing::scaled;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolAnswer;

// What a domain's file holds under `key`, read with libplist, apart from the
// code under test: "absent", "true", "false", "int N", "real X", "string S"
// or "other".
std::string storedNode(const std::string& file, const std::string& key) {
    const std::string bytes = readText(file);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) return "unreadable";
    std::string kind = "absent";
    if (plist_t node = plist_dict_get_item(root, key.c_str())) {
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                std::uint8_t on = 0;
                plist_get_bool_val(node, &on);
                kind = on ? "true" : "false";
                break;
            }
            case PLIST_UINT: {
                std::uint64_t n = 0;
                plist_get_uint_val(node, &n);
                kind = "int " + std::to_string(static_cast<std::int64_t>(n));
                break;
            }
            default:
                kind = "other";
        }
    }
    plist_free(root);
    return kind;
}

// Gives each test an empty home folder of its own, so the preferences read and written are files
// under it and not those of the user running the tests. The environment variable is declared after
// the folder because its initializer needs the folder's path; it is also destroyed first, while
// the folder still exists.
class FinderSettings : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with a home folder
    // that was not made.
    void SetUp() override { ASSERT_TRUE(home_.made()); }
    std::string file(std::string_view domain) const {
        return home_.at("Library/Preferences/" + std::string(domain) + ".plist");
    }
    // A domain file written by hand, as another program would leave it.
    void writeDomain(std::string_view domain, const std::string& entries) const {
        // The folder must exist first, since opening an output stream does not create it. The
        // stream then truncates the file, so each call replaces the whole domain: keys written by
        // an earlier call are gone.
        fs::create_directories(home_.at("Library/Preferences"));
        std::ofstream(file(domain)) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    << entries << "</dict></plist>\n";
    }
    TempDir home_{"care-prefs"};
    ScopedEnv env_{"COMPANION_HOME", home_.path().c_str()};
};

// Only a boolean true or a number equal to 1 reads as true.
TEST_F(FinderSettings, WhatReadsAsTrue) {
    // Each row is one value as it would stand in the file. The rows around 1 mark the edges: 1 and
    // 1.0 read as true, while 2, 0, -1 and 1.5 do not, and text or an array never does, even when
    // it holds something that looks true.
    const struct {
        std::string entry;  // the value element under each key, "" for no key
        bool reads;
    } cases[] = {
        {"<true/>", true},
        {"<false/>", false},
        {"<integer>1</integer>", true},
        {"<integer>2</integer>", false},
        {"<integer>0</integer>", false},
        {"<integer>-1</integer>", false},
        {"<real>1.0</real>", true},
        {"<real>1.5</real>", false},
        {"<string>1</string>", false},
        {"<string>YES</string>", false},
        {"<array><true/></array>", false},
        {"", false},
    };
    // Every value is tried under three keys in two domains, which shows that the same reading rule
    // serves the Trash setting and both desktop-services flags.
    for (const auto& c : cases) {
        // An empty entry leaves out the key as well as the value, so the last row tests a readable
        // dictionary that lacks the key, not a key with an empty value.
        const auto entry = [&](const char* key) {
            return c.entry.empty() ? std::string() : "<key>" + std::string(key) + "</key>" + c.entry;
        };
        writeDomain(kFinderDomain, entry("FXRemoveOldTrashItems"));
        writeDomain(kDesktopServicesDomain, entry("DSDontWriteNetworkStores"));
        EXPECT_EQ(FinderPreferences::removesOldTrash(), c.reads) << c.entry;
        const DesktopServices network = FinderPreferences::desktopServices();
        EXPECT_EQ(network.noNetworkStores, c.reads) << c.entry;
        // The USB key has not been written in this round, so it has to read false even when the
        // network key holds true. This catches a reader that mixes up the two keys.
        EXPECT_FALSE(network.noUSBStores);
        // This replaces the domain file, so the network key written above disappears. The two
        // flags are therefore expected to swap roles below.
        writeDomain(kDesktopServicesDomain, entry("DSDontWriteUSBStores"));
        const DesktopServices usb = FinderPreferences::desktopServices();
        EXPECT_FALSE(usb.noNetworkStores);
        EXPECT_EQ(usb.noUSBStores, c.reads) << c.entry;
    }
    // With the folder gone there is no file at all, which has to read as false just like a missing
    // key.
    fs::remove_all(home_.at("Library"));
    EXPECT_FALSE(FinderPreferences::removesOldTrash());
}

// Writes reach the files: a false desktop-services flag removes its key, the
// Trash setting stores an explicit false; other keys of the domains stay.
TEST_F(FinderSettings, WritesReachTheFiles) {
    writeDomain(kFinderDomain, "<key>ShowPathbar</key><true/>");
    writeDomain(kDesktopServicesDomain, "<key>Other</key><integer>7</integer>");

    EXPECT_TRUE(FinderPreferences::setRemovesOldTrash(true));
    EXPECT_EQ(storedNode(file(kFinderDomain), "FXRemoveOldTrashItems"), "true");
    EXPECT_TRUE(FinderPreferences::removesOldTrash());
    EXPECT_TRUE(FinderPreferences::setRemovesOldTrash(false));
    EXPECT_EQ(storedNode(file(kFinderDomain), "FXRemoveOldTrashItems"), "false");
    EXPECT_FALSE(FinderPreferences::removesOldTrash());
    EXPECT_EQ(storedNode(file(kFinderDomain), "ShowPathbar"), "true");

    const struct { bool network, usb; } settings[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    for (const auto& s : settings) {
        EXPECT_TRUE(FinderPreferences::setDesktopServices(s.network, s.usb));
        EXPECT_EQ(storedNode(file(kDesktopServicesDomain), "DSDontWriteNetworkStores"), s.network ? "true" : "absent");
        EXPECT_EQ(storedNode(file(kDesktopServicesDomain), "DSDontWriteUSBStores"), s.usb ? "true" : "absent");
        const DesktopServices read = FinderPreferences::desktopServices();
        EXPECT_EQ(read.noNetworkStores, s.network);
        EXPECT_EQ(read.noUSBStores, s.usb);
    }
    EXPECT_EQ(storedNode(file(kDesktopServicesDomain), "Other"), "int 7");
}

// A domain that cannot be written answers false, even though there is then
// nothing left for synchronize to flush; a file it cannot read is never
// replaced.
TEST_F(FinderSettings, UnwritableDomainsAnswerFalse) {
    fs::create_directories(home_.at("Library"));
    std::ofstream(home_.at("Library/Preferences")) << "a file where the folder should be";
    EXPECT_FALSE(FinderPreferences::setRemovesOldTrash(false));
    EXPECT_FALSE(FinderPreferences::setDesktopServices(true, true));
    EXPECT_FALSE(FinderPreferences::setDesktopServices(false, false));

    fs::remove(home_.at("Library/Preferences"));
    fs::create_directories(home_.at("Library/Preferences"));
    std::ofstream(file(kFinderDomain)) << "not a property list";
    EXPECT_FALSE(FinderPreferences::setRemovesOldTrash(true));
    EXPECT_EQ(readText(file(kFinderDomain)), "not a property list");
}

// ---- Information windows.

TEST(InfoWindows, ScriptText) {
    // There is one open line per path, in the order given, between a single activate and the
    // closing line. The text has no line break after the last line.
    EXPECT_EQ(SystemResets::infoWindowScript({"/a", "/b"}),
              "tell application \"Finder\"\n"
              "activate\n"
              "open information window of (POSIX file \"/a\" as alias)\n"
              "open information window of (POSIX file \"/b\" as alias)\n"
              "end tell");
    // Quotes and backslashes each get a backslash in front, because they would otherwise end or
    // change the AppleScript string: /x "y" \z becomes /x \"y\" \\z.
    EXPECT_EQ(SystemResets::infoWindowScript({R"(/x "y" \z)"}),
              "tell application \"Finder\"\n"
              "activate\n"
              R"(open information window of (POSIX file "/x \"y\" \\z" as alias))"
              "\n"
              "end tell");
}

// The filter has to keep the order of the paths while it drops some of them. The folder and the
// quoted file are created on disk beforehand, since a path must exist to be kept.
TEST(InfoWindows, KeptPaths) {
    TempDir dir("care-info");
    ASSERT_TRUE(dir.made());
    fs::create_directories(dir.at("Folder/Sub"));
    std::ofstream(dir.at("quote\"and\\slash")) << "";
    const std::vector<std::string> given{
        dir.at("Folder/Sub/../Sub/"),  // kept standardised
        dir.at("missing"),             // dropped
        "relative/path",               // dropped
        dir.at("Folder\tTab"),         // dropped: control character
        "",                            // dropped
        dir.at("quote\"and\\slash"),   // kept as it is
        dir.at("Folder"),
    };
    // Three of the seven paths remain. In the first, the ".." step is resolved and the trailing
    // slash removed, so "Folder/Sub/../Sub/" comes out as "Folder/Sub"; the quote and backslash
    // stay unescaped here, as escaping belongs to the script text.
    EXPECT_EQ(SystemResets::infoWindowPaths(given),
              (std::vector<std::string>{dir.at("Folder/Sub"), dir.at("quote\"and\\slash"), dir.at("Folder")}));
}

TEST(InfoWindows, RunsOneScriptOfTheKeptPaths) {
    TempDir dir("care-info");
    ASSERT_TRUE(dir.made());
    std::ofstream(dir.at("present")) << "";
    std::vector<std::string> scripts;
    std::optional<std::string> error;
    CareRunners runners;
    // The replacement runner records each script and answers from the shared error variable at the
    // time of the call. The test can therefore switch from success to failure later without
    // building a new object.
    runners.runAppleScript = [&](const std::string& source) {
        scripts.push_back(source);
        return error ? AppleScriptResult{std::nullopt, error} : AppleScriptResult{"", std::nullopt};
    };
    const SystemResets resets(runners);

    EXPECT_FALSE(resets.showInfoWindows({dir.at("missing"), "relative"}));
    EXPECT_FALSE(resets.showInfoWindows({}));
    // When no path is kept, the answer is false and no script runs at all, so the Finder is not
    // brought forward for nothing.
    EXPECT_TRUE(scripts.empty());

    // One kept path is enough for true; the missing one is left out of the script without turning
    // the answer into a failure.
    EXPECT_TRUE(resets.showInfoWindows({dir.at("present"), dir.at("missing")}));
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], SystemResets::infoWindowScript({dir.at("present")}));

    // The path is the same one that just succeeded, so the false below comes from the script's
    // error and not from the filter.
    error = "Finder got an error: Can't make file into type alias.";
    EXPECT_FALSE(resets.showInfoWindows({dir.at("present")}));
}

// ---- Permission reset.

TEST(PermissionReset, WhatIsAccepted) {
    using Strings = std::vector<std::string>;
    const struct {
        Strings services;
        Strings clients;
        std::vector<bool> systemWide;
        bool accepted;
    } cases[] = {
        {{}, {}, {}, true},
        {{"Camera"}, {"com.example.app"}, {false}, true},
        {{"All"}, {"/Applications/My App.app"}, {true}, true},
        {{"All"}, {"/no/such/place"}, {true}, true},
        {{"Photos", "Camera"}, {"@a_b.c-d", "x"}, {false, true}, true},
        {{"Camera", "Camera"}, {"a", "b"}, {false}, false},  // lengths 2, 2, 1
        {{"Camera"}, {"a", "b"}, {false, false}, false},     // lengths 1, 2, 2
        {{"Camera1"}, {"a"}, {false}, false},
        {{"Cam era"}, {"a"}, {false}, false},
        {{"Cam_era"}, {"a"}, {false}, false},
        {{""}, {"a"}, {false}, false},
        {{"Cam\xC3\xA9ra"}, {"a"}, {false}, false},
        {{"Camera"}, {"-h"}, {false}, false},  // never an option
        {{"Camera"}, {""}, {false}, false},
        {{"Camera"}, {"com.example app"}, {false}, false},
        {{"Camera"}, {"/it's/here"}, {false}, false},
        {{"Camera"}, {"/tab\there"}, {false}, false},
        {{"Camera"}, {"/line\nbreak"}, {false}, false},
        {{"Camera"}, {"com.ex;ample"}, {false}, false},
        {{"Camera"}, {"$(reboot)"}, {false}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemResets::acceptsPermissionReset(c.services, c.clients, c.systemWide), c.accepted)
            << ::testing::PrintToString(c.services) << " " << ::testing::PrintToString(c.clients);
    }
}

// Places the tools a reset calls under a temporary system root. The members depend on each other
// in order: the folder comes first, then the variable that points at it, then the script host
// installed in it.
class Resets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.made()); }
    std::string placed(const std::string& path) const { return root_.path() + path; }
    TempDir root_{"care-resets"};
    ScopedEnv systemRoot_{"COMPANION_SYSTEM_ROOT", root_.path().c_str()};
    AdminScriptHost host_{root_.path()};
};

// Unprivileged resets run at once; the system-wide ones in one administrator
// run after them, which really runs them (the host runs its line).
TEST_F(Resets, PermissionResetRunsEachWhereItsFlagSays) {
    RecordingTool tccutil(root_.path(), "/usr/bin/tccutil");
    const SystemResets resets(CareRunners::system());
    const auto outcome = resets.resetPermissions(
        {"Camera", "All", "Photos"}, {"com.example.one", "/Applications/Two 'x.app", "three"}, {false, true, true});
    // The check refuses the quote; the plan itself passes any text quoted.
    EXPECT_TRUE(outcome.ok) << outcome.message;
    const auto calls = tccutil.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"reset", "Camera", "com.example.one"}));
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"reset", "All", "/Applications/Two 'x.app"}));
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"reset", "Photos", "three"}));
    const auto scripts = host_.calls();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_LT(calls[0].at, scripts[0].at);
    EXPECT_LT(scripts[0].at, calls[1].at);
    EXPECT_EQ(scripts[0].line, "'" + placed("/usr/bin/tccutil") + "' 'reset' 'All' '/Applications/Two '\\''x.app' ; '" +
                                   placed("/usr/bin/tccutil") + "' 'reset' 'Photos' 'three'");

    // Nothing system-wide: no prompt, whatever the unprivileged resets answer.
    tccutil.clear();
    tccutil.answer(ToolAnswer{"", "tccutil: No such bundle identifier", 1});
    const auto quiet = resets.resetPermissions({"Camera"}, {"com.example.none"}, {false});
    EXPECT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.message, "");
    EXPECT_EQ(host_.calls().size(), 1u);
    const auto none = resets.resetPermissions({}, {}, {});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(host_.calls().size(), 1u);

    host_.cancelPrompt();
    tccutil.clear();
    const auto cancelled = resets.resetPermissions({"Camera", "All"}, {"a", "b"}, {false, true});
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.message, "User canceled.");
    ASSERT_EQ(tccutil.calls().size(), 1u);
    EXPECT_EQ(tccutil.calls()[0].arguments, (std::vector<std::string>{"reset", "Camera", "a"}));
}

// killall sharedfilelistd, whatever it answers; one that hangs is stopped at
// its 5 s limit.
TEST_F(Resets, RecentItemsRestart) {
    RecordingTool killall(root_.path(), "/usr/bin/killall");
    const SystemResets resets(CareRunners::system());
    killall.answer(ToolAnswer{"", "No matching processes belonging to you were found", 1});
    resets.restartRecentItems();
    ASSERT_EQ(killall.calls().size(), 1u);
    EXPECT_EQ(killall.calls()[0].arguments, (std::vector<std::string>{"sharedfilelistd"}));
    EXPECT_EQ(killall.calls()[0].input, "");

    killall.answer(ToolAnswer{"", "", 0, 60});
    const auto began = Clock::now();
    resets.restartRecentItems();
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 5s + scaled(3s));
}

// ---- Finder relaunch.

class Relaunch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.made()); }
    // Runs after a failed test too, and ends by force because one test starts a Finder that
    // ignores a polite request. The members still exist at this point, so the lookup uses the same
    // system root as the test did.
    void TearDown() override {
        for (const auto& app : platform::runningApplicationsWithBundleIdentifier(identifier_)) app.forceTerminate();
    }

    // Runs the relaunch on this (the main) thread, draining the main queue
    // until it answers.
    std::optional<bool> relaunch() {
        std::optional<bool> answer;
        const SystemResets resets(CareRunners::system(), identifier_);
        resets.relaunchFinder([&](bool opened) { answer = opened; });
        const auto deadline = Clock::now() + scaled(10s);
        while (!answer && Clock::now() < deadline) {
            dispatch::drainMainQueue();
            std::this_thread::sleep_for(5ms);
        }
        return answer;
    }

    std::vector<pid_t> running() const {
        std::vector<pid_t> pids;
        for (const auto& app : platform::runningApplicationsWithBundleIdentifier(identifier_)) {
            pids.push_back(app.processIdentifier());
        }
        return pids;
    }

    TempDir root_{"care-relaunch"};
    ScopedEnv systemRoot_{"COMPANION_SYSTEM_ROOT", root_.path().c_str()};
    ScopedEnv home_{"COMPANION_HOME", root_.at("home").c_str()};
    // Our own identifier: a parallel test's Finder is never ours to quit.
    const std::string identifier_ = "com.example.finder-" + std::to_string(::getpid());
};

TEST_F(Relaunch, FinderQuitsAndStartsAgain) {
    const FinderBundle finder(root_.path(), identifier_);
    std::string error;
    const auto first = platform::openApplicationAtURL(finder.bundle(), {}, &error);
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 1; }, 5s));

    const auto began = Clock::now();
    EXPECT_EQ(relaunch(), true);
    EXPECT_GE(Clock::now() - began, 1500ms);  // the fixed wait, not the quit, decides
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 3; }, scaled(5s)));
    const auto now = running();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], *first);
    EXPECT_EQ(finder.log(),
              (std::vector<std::string>{"started " + std::to_string(*first), "quit " + std::to_string(*first),
                                        "started " + std::to_string(now[0])}));
}

// A Finder that ignores the request to quit is still running after the wait:
// the open finds it and answers true, and no second Finder starts.
TEST_F(Relaunch, FinderThatWillNotQuit) {
    const FinderBundle finder(root_.path(), identifier_);
    finder.ignoreTerminate();
    std::string error;
    const auto first = platform::openApplicationAtURL(finder.bundle(), {}, &error);
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(eventually([&] { return finder.log().size() == 1; }, 5s));
    EXPECT_EQ(relaunch(), true);
    EXPECT_EQ(running(), std::vector<pid_t>{*first});
    EXPECT_EQ(finder.log().size(), 1u);
}

// No Finder installed: nothing to open, false after the wait.
TEST_F(Relaunch, NoFinderApplication) { EXPECT_EQ(relaunch(), false); }

}  // namespace
}  // namespace companion::care
