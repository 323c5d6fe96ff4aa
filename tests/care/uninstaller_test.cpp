#include "care/uninstaller.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "care/care_world.h"
#include "care/script_host.h"
#include "platform/os/child_process.h"

namespace companion::care {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CareWorld;
using testing::makeBundle;
using testing::present;
using testing::readText;
using testing::writeText;

// Short waits: the rules are the same, the test is quicker.
constexpr UninstallTimings kQuick{1500ms, 50ms, 100ms};

// Two rules decide whether a library item belongs to an application: the identifier may be a part
// of the file name, while the application's name has to be the whole of it. Both ignore case.
TEST(UninstallerMatching, BundleIdentifierAndName) {
    // The identifier has to be bounded by a dot or by an end of the file name.
    // "TEAMID.com.example.care.app" matches, but in "com.example.care.application.plist" a letter
    // follows the identifier, and in "xcom.example.care.app" one stands before it. An empty
    // identifier matches nothing, not even an empty file name; otherwise it would claim every
    // item.
    const struct {
        const char* file;
        const char* identifier;
        bool matches;
    } identifiers[] = {
        {"com.example.care.app", "com.example.care.app", true},
        {"com.example.care.app.plist", "com.example.care.app", true},
        {"TEAMID.com.example.care.app", "com.example.care.app", true},
        {"group.com.example.care.app.shared", "com.example.care.app", true},
        {"COM.Example.Care.App.savedState", "com.example.care.APP", true},
        {"com.example.care.application.plist", "com.example.care.app", false},
        {"xcom.example.care.app", "com.example.care.app", false},
        {"com.example.care.ap", "com.example.care.app", false},
        {"anything", "", false},
        {"", "", false},
    };
    for (const auto& c : identifiers) {
        EXPECT_EQ(matchesBundleIdentifier(c.file, c.identifier), c.matches) << c.file << " / " << c.identifier;
    }
    // Blanks and tabs are trimmed from the application's name before the comparison. A name that
    // is blank after trimming matches nothing, so an application without a usable name cannot
    // claim items.
    const struct {
        const char* file;
        const char* name;
        bool matches;
    } names[] = {
        {"Example App", "Example App", true},
        {"example app", "  Example App\t", true},
        {"Example App", "Example App\n", false},  // only blanks and tabs are trimmed
        {"Example", "Example App", false},
        {"Example App 2", "Example App", false},
        {"", " \t ", false},
    };
    for (const auto& c : names) EXPECT_EQ(matchesApplicationName(c.file, c.name), c.matches) << c.file;
}

// Two bundles of one file name, and a name already in the Trash: the
// destinations reserved within one request never collide.
TEST(UninstallerMatching, TrashDestinationSkipsTakenAndReservedNames) {
    CareWorld world("care-destination");
    ASSERT_TRUE(world.made());
    writeText(world.trash("Dup.app"), "taken");
    // The bundle was never created, since choosing a name only looks at the Trash and moves
    // nothing. That is why names already handed out have to be passed in: the disk does not show
    // them yet.
    const std::string first = trashDestination(world.applications("Dup.app"), {});
    EXPECT_EQ(first, world.trash("Dup 2.app"));
    // "Dup.app" is on disk and "Dup 2.app" is only reserved, so the next free name is "Dup 3.app",
    // although the second bundle comes from another folder.
    EXPECT_EQ(trashDestination(world.applications("Utilities/Dup.app"), {first}), world.trash("Dup 3.app"));
    // A dangling link occupies its name too.
    fs::create_symlink("/nonexistent", world.trash("Dup 3.app"));
    // The link's target does not exist, so a check that follows links would call "Dup 3.app" free.
    // The link itself counts, and the number goes on to 4.
    EXPECT_EQ(trashDestination(world.applications("Dup.app"), {first}), world.trash("Dup 4.app"));
}

// The status of every path of a request over a tree of real bundles and
// library items, and what happened to each on disk.
TEST(Uninstaller, StatusTableOverATreeOfBundles) {
    CareWorld world("care-uninstall");
    ASSERT_TRUE(world.made());
    const std::string example =
        makeBundle(world.applications(), "Example App", {"com.example.care.app", std::string("Example App"), "Sample"});
    const std::string mine =
        makeBundle(world.home() + "/Applications", "Mine", {"com.example.care.mine", {}, "Mine Tool"});
    const std::string util = makeBundle(world.applications("Utilities"), "Util", {"com.example.care.util", {}, {}});
    const std::string store = makeBundle(world.applications(), "Numbers", {"com.apple.iWork.Numbers", {}, {}, true});
    const std::string system = makeBundle(world.applications(), "Pages", {"com.apple.iWork.Pages", {}, {}, false});
    const std::string ours = makeBundle(world.applications(), "Tavio Files", {"es.quillorbit.tavio", {}, {}});
    const std::string nested = makeBundle(world.applications("Games"), "Nested", {"com.example.care.nested", {}, {}});
    const std::string elsewhere = makeBundle(world.at("elsewhere"), "Linked", {"com.example.care.linked", {}, {}});
    fs::create_directory_symlink(elsewhere, world.applications("Linked.app"));
    const std::string notApp = world.applications("Plain");
    makeBundle(world.applications(), "Plain", {"com.example.care.plain", {}, {}});
    fs::rename(world.applications("Plain.app"), notApp);
    const std::string badId = makeBundle(world.applications(), "Bad", {"-com.example.care.bad", {}, {}});

    const std::string prefs = world.libraryItem("Preferences/com.example.care.app.plist");
    const std::string longer = world.libraryItem("Preferences/com.example.care.application.plist");
    const std::string group = world.libraryItem("Group Containers/TEAMID.com.example.care.app", true);
    const std::string byName = world.libraryItem("Application Support/example app", true);
    const std::string nameInPrefs = world.libraryItem("Preferences/Example App");
    const std::string deep = world.libraryItem("Application Support/com.example.care.app/deeper", true);
    const std::string caches = world.libraryItem("Caches/com.example.care.app", true);
    const std::string documents = world.home() + "/Documents/com.example.care.app";
    writeText(documents, "document");
    fs::create_directory_symlink(world.at("elsewhere"), world.library("Caches/com.example.care.app.link"));
    const std::string unrelated = world.libraryItem("Caches/com.other.app", true);
    const std::string mineCache = world.libraryItem("Caches/Mine Tool", true);
    const std::string mineByDisplay = world.libraryItem("Caches/Mine", true);
    const std::string utilLog = world.libraryItem("Logs/com.example.care.util.log");
    const std::string nestedCache = world.libraryItem("Caches/com.example.care.nested", true);
    const std::string bundleNameOnly = world.libraryItem("Caches/Sample", true);  // the display name wins
    const std::string utilByFileName = world.libraryItem("Logs/Util", true);      // neither name: the file name

    struct Case {
        std::string path;  // as sent
        std::string status;
        std::string onDisk;  // where it must be afterwards
    };
    const std::vector<std::vector<Case>> groups{
        {{example, "", world.trash("Example App.app")},
         {prefs, "", world.trash("com.example.care.app.plist")},
         {longer, "invalid", longer},
         {group, "", world.trash("TEAMID.com.example.care.app")},
         {byName, "", world.trash("example app")},
         {nameInPrefs, "invalid", nameInPrefs},
         {bundleNameOnly, "invalid", bundleNameOnly},
         {deep, "invalid", deep},
         // Sent with a "." component and a trailing slash: reported under that string.
         {world.library("Caches/./com.example.care.app/"), "", world.trash("com.example.care.app")},
         {documents, "invalid", documents},
         {world.library("Caches/com.example.care.app.link"), "invalid",
          world.library("Caches/com.example.care.app.link")},
         {unrelated, "invalid", unrelated},
         {"Library/Caches/com.example.care.app", "invalid", ""},
         {world.library("Caches/com.example.care.app\nx"), "invalid", ""},
         {world.library("Caches/com.example.care.app.missing"), "invalid", ""}},
        {{mine, "", world.trash("Mine.app")},
         {mineCache, "", world.trash("Mine Tool")},
         {mineByDisplay, "invalid", mineByDisplay}},
        {{util + "/", "", world.trash("Util.app")},
         {utilLog, "", world.trash("com.example.care.util.log")},
         {utilByFileName, "", world.trash("Util")}},
        {{store, "", world.trash("Numbers.app")}},
        {{system, "invalid", system}},
        {{ours, "invalid", ours}},
        {{nested, "invalid", nested}, {nestedCache, "invalid", nestedCache}},
        {{world.applications("Linked.app"), "invalid", world.applications("Linked.app")}},
        {{notApp, "invalid", notApp}},
        {{badId, "invalid", badId}},
        {{world.applications("Missing.app"), "invalid", ""}},
    };
    UninstallRequest request;
    for (const auto& g : groups) {
        request.emplace_back();
        for (const auto& c : g) request.back().push_back(c.path);
    }
    request.emplace_back();  // an empty group is skipped

    const StatusTable statuses = uninstall(prepareUninstall(request), kQuick);
    std::size_t expected = 0;
    for (const auto& g : groups) {
        for (const auto& c : g) {
            ++expected;
            const auto found = statuses.find(c.path);
            ASSERT_NE(found, statuses.end()) << c.path;
            EXPECT_EQ(found->second, c.status) << c.path;
            if (!c.onDisk.empty()) {
                EXPECT_TRUE(present(c.onDisk)) << c.path << " not at " << c.onDisk;
            }
        }
    }
    EXPECT_EQ(statuses.size(), expected);
    EXPECT_EQ(readText(world.trash("com.example.care.app/content")), "Caches/com.example.care.app");
    EXPECT_EQ(readText(documents), "document");
    EXPECT_TRUE(present(elsewhere + "/Contents/Info.plist"));
}

// A copy that quits when asked is waited for and its group moved; a copy
// that ignores the request keeps its whole group in place as "running",
// while the other groups of the request go on.
TEST(Uninstaller, RunningCopiesAreAskedToQuit) {
    CareWorld world("care-running");
    ASSERT_TRUE(world.made());
    const std::string polite = makeBundle(world.applications(), "Polite", {"com.example.care.polite", {}, {}});
    testing::BundleRecipe stubbornRecipe{"com.example.care.stubborn", {}, {}};
    stubbornRecipe.executableFrom = std::string(COMPANION_HELPERS_DIR) + "/process_child";
    const std::string stubborn = makeBundle(world.applications(), "Stubborn", stubbornRecipe);
    const std::string politeCache = world.libraryItem("Caches/com.example.care.polite", true);
    const std::string stubbornCache = world.libraryItem("Caches/com.example.care.stubborn", true);

    std::vector<platform::Process> running;
    for (const auto& [app, name, argument] : {std::tuple{polite, "Polite", "30"}, {stubborn, "Stubborn", "stubborn"}}) {
        auto process = testing::launchCopy(app, name, argument);
        ASSERT_TRUE(process);
        running.push_back(std::move(*process));
    }
    // The stubborn copy says when it ignores SIGTERM.
    ASSERT_TRUE(testing::LineReader(running[1].fd(platform::Stream::output)).next(10s));

    const auto started = std::chrono::steady_clock::now();
    const StatusTable statuses =
        uninstall(prepareUninstall({{polite, politeCache}, {stubborn, stubbornCache}}), kQuick);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(statuses.at(polite), "");
    EXPECT_EQ(statuses.at(politeCache), "");
    EXPECT_EQ(statuses.at(stubborn), "running");
    EXPECT_EQ(statuses.at(stubbornCache), "running");
    EXPECT_TRUE(present(stubborn));
    EXPECT_TRUE(present(stubbornCache));
    EXPECT_TRUE(present(world.trash("Polite.app")));
    EXPECT_GE(took, kQuick.quitDeadline);
    EXPECT_TRUE(running[0].waitUntil(std::chrono::steady_clock::now() + 5s)) << "the polite copy was not asked to quit";
    running[1].signalGroup(SIGKILL);
    running[1].waitUntilExit();
}

// Bundles the user cannot move go through one administrator run for the
// whole request; the file system decides each status.
class UninstallerFallback : public ::testing::Test {
protected:
    // A skip here keeps the test bodies from running, but the clean-up still follows. That is why
    // the flag is set only after the mount has succeeded.
    void SetUp() override {
        ASSERT_TRUE(world_.made());
        if (::geteuid() != 0) GTEST_SKIP() << "the fallback's stand-ins need root";
        // The application folder on a file system of its own: the user's
        // rename to the Trash fails across it, the administrator's mv does not.
        if (::mount("tmpfs", world_.applications().c_str(), "tmpfs", 0, "size=16m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs";
        }
        mounted_ = true;
        // The new file system is empty and hides what was in the folder before, so the subfolder
        // has to be made on it.
        fs::create_directories(world_.applications("Utilities"));
    }
    // Runs before the members are destroyed, so the mount is gone when the temporary tree is
    // removed. The detaching form succeeds even if something still has a file open on it.
    void TearDown() override {
        if (mounted_) ::umount2(world_.applications().c_str(), MNT_DETACH);
    }

    CareWorld world_{"care-fallback"};
    testing::ScriptHost host_{world_.root()};
    bool mounted_ = false;
};

TEST_F(UninstallerFallback, OnePromptMovesEveryBundleUnderFreeNames) {
    const std::string first = makeBundle(world_.applications(), "Dup", {"com.example.care.dup1", {}, {}});
    const std::string second = makeBundle(world_.applications("Utilities"), "Dup", {"com.example.care.dup2", {}, {}});
    writeText(world_.trash("Dup.app"), "earlier");
    const std::string cache = world_.libraryItem("Caches/com.example.care.dup1", true);

    const StatusTable statuses = uninstall(prepareUninstall({{first, cache}, {second}}), kQuick);
    EXPECT_EQ(statuses.at(first), "");
    EXPECT_EQ(statuses.at(second), "");
    EXPECT_EQ(statuses.at(cache), "");
    EXPECT_FALSE(present(first));
    EXPECT_FALSE(present(second));
    EXPECT_EQ(readText(world_.trash("Dup.app")), "earlier");
    EXPECT_THAT(readText(world_.trash("Dup 2.app/Contents/Info.plist")), ::testing::HasSubstr("com.example.care.dup1"));
    EXPECT_THAT(readText(world_.trash("Dup 3.app/Contents/Info.plist")), ::testing::HasSubstr("com.example.care.dup2"));

    const auto scripts = host_.scripts();
    ASSERT_EQ(scripts.size(), 1u) << "one password prompt for the request";
    const std::string& script = scripts[0];
    EXPECT_THAT(script, ::testing::StartsWith("do shell script \"{ '" + world_.root() + "/bin/mv' '-n' '/proc/"));
    EXPECT_THAT(script, ::testing::EndsWith("\" with administrator privileges"));
    for (const std::string& word :
         std::vector<std::string>{"'" + world_.root() + "/usr/sbin/chown' '-h' '" + std::to_string(::getuid()) + ":" +
                                      std::to_string(::getgid()) + "'",
                                  "'" + world_.root() + "/bin/chmod' 'u+rwx'", "'-mindepth' '1' '-type' 'd' '-execdir'",
                                  "/Dup 2.app'", "/Dup 3.app'"}) {
        EXPECT_THAT(script, ::testing::HasSubstr(word));
    }
}

TEST_F(UninstallerFallback, CancelAndFailureLeaveTheBundle) {
    const struct {
        const char* mode;
        const char* status;
    } cases[] = {{"cancel", "cancelled"}, {"fail", "Permission refused."}};
    for (const auto& c : cases) {
        const std::string app =
            makeBundle(world_.applications(), std::string("Kept-") + c.mode, {"com.example.care.kept", {}, {}});
        host_.mode(c.mode);
        const StatusTable statuses = uninstall(prepareUninstall({{app}}), kQuick);
        EXPECT_EQ(statuses.at(app), c.status) << c.mode;
        EXPECT_TRUE(present(app + "/Contents/Info.plist")) << c.mode;
    }
}

// The user's move refused by the system (an immutable folder): the bundle of
// another owner is reported "appManagement", a related item "denied".
TEST(UninstallerRefusals, OperationNotPermitted) {
    CareWorld world("care-refused");
    ASSERT_TRUE(world.made());
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, immutable folders)";
    const std::string app = makeBundle(world.applications(), "Locked", {"com.example.care.locked", {}, {}});
    // The bundle gets an owner other than the user running the test, which is what separates its
    // status from that of the cache item below.
    ASSERT_EQ(::lchown(app.c_str(), 4242, 4242), 0);
    const std::string cache = world.libraryItem("Caches/com.example.care.locked", true);
    // An immutable folder does not let entries be moved out of it, not even by root, so the
    // refusal comes from the system and not from permission bits. File systems without this flag
    // cannot run the test.
    if (!testing::setImmutable(world.applications(), true)) GTEST_SKIP() << "no immutable flag on this file system";
    testing::setImmutable(world.library("Caches"), true);
    const StatusTable statuses = uninstall(prepareUninstall({{app, cache}}), kQuick);
    // Both flags are cleared before anything is checked. A failed check then cannot leave a folder
    // behind that the clean-up is unable to empty.
    testing::setImmutable(world.applications(), false);
    testing::setImmutable(world.library("Caches"), false);
    // The two refusals have the same cause but get different statuses: one for the application
    // with a foreign owner, another for its related item.
    EXPECT_EQ(statuses.at(app), "appManagement");
    EXPECT_EQ(statuses.at(cache), "denied");
    EXPECT_TRUE(present(app));
    EXPECT_TRUE(present(cache));
}

}  // namespace
}  // namespace companion::care
