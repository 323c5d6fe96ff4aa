#include "policy/path_policy.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/scoped.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// A temporary home folder (set as COMPANION_HOME) with its real path, so that
// resolved paths and kernel mount points start with it.
class PolicyHome : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test works with paths
    // under a home that was not created.
    void SetUp() override { ASSERT_TRUE(home_.made()); }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so a mount left behind by a failed
        // assertion is released while home_ still exists.
        for (const auto& point : mounted_) umount(point.c_str());
    }
    std::string at(const std::string& relative) const { return home_.at(relative); }
    // An ofstream does not create folders, hence the parents first. The temporary stream closes at
    // the end of its statement, so the file is complete on return.
    void makeFile(const std::string& path) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
    }

    // Must stay above homeEnv_: members are built in declaration order, and homeEnv_ reads
    // home_.path() while it is being built.
    testing::TempDir home_{"path_policy_test"};
    testing::ScopedEnv homeEnv_{"COMPANION_HOME", home_.path().c_str()};
    // Points still to be unmounted by TearDown. A test adds one after its mount succeeds and
    // clears the list once it has unmounted the point itself.
    std::vector<std::string> mounted_;
};

// The order matters beyond this test: montageRoots() is expected to list the containers in the
// same order after the home's own folder, and tests below pick roots by index.
TEST(ClientIdentifiers, FixedOrder) {
    const auto& ids = clientIdentifiers();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "es.quillorbit.tavio");
    EXPECT_EQ(ids[1], "es.quillorbit.tavio.dev");
    EXPECT_EQ(ids[2], "es.quillorbit.tavio.sandboxtest");
}

// Bytes from 0x80 up are negative where char is signed, so a plain signed comparison with 32 would
// wrongly flag the UTF-8 rows. The NUL row passes its length, 6, because building the string from
// the bare literal would stop at the NUL.
TEST(ControlCharacters, BelowSpaceOnly) {
    struct Case {
        std::string text;
        bool expected;
    } const cases[] = {
        {"", false},
        {"plain /path with spaces", false},
        {"tab\there", true},
        {"new\nline", true},
        {"cr\r", true},
        {std::string("nul\0in", 6), true},
        {"\x1f", true},
        {"del\x7f", false},
        {"\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\x81", false},  // été, U+2028, an emoji
        {"\xc2\x85", false},                                         // U+0085 is not below 32
    };
    for (const auto& c : cases) EXPECT_EQ(containsControlCharacter(c.text), c.expected) << c.text;
}

TEST_F(PolicyHome, SanitizedPath) {
    fs::create_directories(at("Documents"));
    fs::create_directories(at("Desktop"));
    makeFile(at("Desktop/file.txt"));
    makeFile(at("a\tb"));  // exists, so only the tab refuses it
    makeFile(at("a\nb"));
    fs::create_symlink(at("Desktop/file.txt"), at("link"));
    // The link itself exists but its target does not; the path is refused because existence is
    // judged through the link.
    fs::create_symlink(at("nothing"), at("dangling"));
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    } const cases[] = {
        {at("Documents/../Desktop"), at("Desktop")},
        {at("Desktop/"), at("Desktop")},
        {at("Desktop//./file.txt"), at("Desktop/file.txt")},
        {at("link"), at("link")},  // a link counts by its target and stays a link
        {"Desktop", std::nullopt},
        {fs::path(home_.path()).filename().string() + "/Desktop", std::nullopt},
        {"", std::nullopt},
        {at("a\tb"), std::nullopt},
        {at("a\nb"), std::nullopt},
        {at("missing"), std::nullopt},
        {at("dangling"), std::nullopt},
        {at("Documents/../missing"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedPath(c.input), c.expected) << c.input;
}

TEST_F(PolicyHome, SanitizedDirectory) {
    fs::create_directories(at("dir/sub"));
    makeFile(at("dir/file"));
    fs::create_symlink(at("dir"), at("dirlink"));
    fs::create_symlink(at("dir/file"), at("filelink"));
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    } const cases[] = {
        {at("dir"), at("dir")},         {at("dir/sub/../"), at("dir")}, {at("dirlink"), at("dirlink")},
        {at("dir/file"), std::nullopt}, {at("filelink"), std::nullopt}, {at("missing"), std::nullopt},
        {"dir", std::nullopt},          {at("dir\t"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedDirectory(c.input), c.expected) << c.input;
}

TEST_F(PolicyHome, MontageRootsFromTheHomeAsItIs) {
    const std::string montages = "/Library/Application Support/Tavio/Montages";
    const std::vector<std::string> expected = {
        home_.path() + montages,
        home_.path() + "/Library/Containers/es.quillorbit.tavio/Data" + montages,
        home_.path() + "/Library/Containers/es.quillorbit.tavio.dev/Data" + montages,
        home_.path() + "/Library/Containers/es.quillorbit.tavio.sandboxtest/Data" + montages,
    };
    EXPECT_EQ(montageRoots(), expected);
    // The home is read again on this call, and its text is joined unchanged: "/./" followed by
    // "/Library" gives "/.//Library".
    setenv("COMPANION_HOME", (home_.path() + "/./").c_str(), 1);  // not standardised
    EXPECT_EQ(montageRoots().front(), home_.path() + "/.//Library/Application Support/Tavio/Montages");
}

// A montage point lies exactly one level below a root once the path is resolved, so the root
// itself and anything deeper are refused.
TEST_F(PolicyHome, MontagePoints) {
    fs::create_directories(at("elsewhere/dir"));
    for (const auto& root : montageRoots()) {
        SCOPED_TRACE(root);
        fs::create_directories(root + "/Existing");
        // Leads out of the root: "away/.." is "elsewhere", so "away/../Server" ends up as
        // "elsewhere/Server". The "inside" link targets a folder in the root, whose parent is the
        // root again, so its row is accepted.
        fs::create_symlink(at("elsewhere/dir"), root + "/away");
        fs::create_symlink(root + "/Existing", root + "/inside");
        struct Case {
            std::string input;
            bool expected;
        } const cases[] = {
            {root + "/Server", true},  // need not exist
            {root + "/Server/", true},
            {root + "//Server", true},
            {root + "/Existing/../Server", true},
            {root + "/Server/deeper", false},
            {root + "/away/../Server", false},  // ".." of a link is the parent of its target
            {root + "/inside/../Server", true},
            {root, false},
            {root + "/", false},
            {root + "/Ser\tver", false},
            {root.substr(1) + "/Server", false},  // relative
        };
        for (const auto& c : cases) EXPECT_EQ(isMontagePoint(c.input), c.expected) << c.input;
    }
    EXPECT_FALSE(isMontagePoint("/Library/Application Support/Tavio/Montages/Server"));
    EXPECT_FALSE(isMontagePoint(home_.path() + "/Montages/Server"));
}

// The volume folder is the first name below /Volumes or below a montage root, and the path is
// unmounted when that folder is not in the table. Paths outside, and the parent folders
// themselves, give false even with nothing mounted.
TEST_F(PolicyHome, VolumeFoldersAgainstAGivenMountTable) {
    const std::string root = montageRoots()[1];
    const platform::MountTable backup = {{"/", "ext4"}, {"/Volumes/Backup", "apfs"}};
    const platform::MountTable server = {{"/", "ext4"}, {root + "/Server", "fuse.rclone"}};
    const platform::MountTable startup = {{"/", "ext4"}};
    struct Case {
        std::string path;
        // The rows with {} bind this reference to a temporary table. Brace initialisation keeps
        // that temporary alive as long as the array; building a Case with parentheses would not.
        const platform::MountTable& table;
        bool expected;
    } const cases[] = {
        {"/Volumes/Backup/folder", startup, true},
        {"/Volumes/Backup/folder", backup, false},
        {"/Volumes/Backup", startup, true},
        {"/Volumes//Backup/./folder/", startup, true},
        {"/Volumes", startup, false},
        {"/Users/name/folder", startup, false},
        {"/Users/name/folder", {}, false},
        {"/Volumes/Backup/folder", {}, true},  // unreadable table: everything unmounted
        {root + "/Server/folder", server, false},
        {root + "/Server", server, false},
        {root + "/Other/folder", server, true},
        {root, server, false},
        {root + "/", server, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOnUnmountedVolume(c.path, c.table), c.expected) << c.path;
}

// The path matches both rules: it lies under /Volumes/External and in a montage folder. The
// montage folder decides, so a mounted External does not help while Server is missing, and a
// mounted Server is enough without External.
TEST_F(PolicyHome, MontageMatchReplacesVolumesMatch) {
    if (fs::exists("/Volumes")) GTEST_SKIP() << "/Volumes exists here; the home below could be resolved";
    setenv("COMPANION_HOME", "/Volumes/External/home", 1);
    const std::string path = montageRoots()[0] + "/Server/folder";
    EXPECT_TRUE(isOnUnmountedVolume(path, {{"/Volumes/External", "apfs"}}));
    EXPECT_FALSE(isOnUnmountedVolume(path, {{montageRoots()[0] + "/Server", "fuse.rclone"}}));
}

TEST_F(PolicyHome, LinkedPathsAreJudgedByTheirTarget) {
    // The start-up volume's entry in /Volumes is a link to "/": whatever lies
    // behind it is outside every volume folder. The same holds for a link in
    // a montage folder (the real /Volumes cannot be made in a test).
    const std::string root = montageRoots()[0];
    fs::create_directories(root);
    fs::create_symlink("/", root + "/Macintosh HD");
    // The target does not exist yet, so resolving "shortcut/folder" has to follow a link to a
    // missing folder and still arrive at "Server/folder".
    fs::create_symlink(root + "/Server", at("shortcut"));
    const platform::MountTable startup = {{"/", "ext4"}};
    EXPECT_FALSE(isOnUnmountedVolume(root + "/Macintosh HD", startup));
    EXPECT_FALSE(isOnUnmountedVolume(root + "/Macintosh HD/usr", startup));
    EXPECT_TRUE(isOnUnmountedVolume(root + "/Unmounted/usr", startup));
    EXPECT_TRUE(isOnUnmountedVolume(at("shortcut/folder"), startup));
    EXPECT_FALSE(isOnUnmountedVolume(at("shortcut/folder"), {{root + "/Server", "tmpfs"}}));
}

TEST_F(PolicyHome, RealMountComesAndGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string point = montageRoots()[2] + "/Server";
    fs::create_directories(point);
    fs::create_symlink(point, at("shortcut"));
    // The folder exists on disk here, yet counts as unmounted: the mount table decides, not the
    // presence of the folder. Without a table argument the system's own one is used.
    ASSERT_TRUE(isOnUnmountedVolume(point + "/folder"));
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs mount not permitted";
    mounted_.push_back(point);
    // The new mount hides what the folder held before, so "folder" is created on the tmpfs itself.
    fs::create_directories(point + "/folder");

    EXPECT_EQ(mountedFileSystems().at(point), "tmpfs");
    EXPECT_FALSE(isOnUnmountedVolume(point + "/folder"));
    EXPECT_FALSE(isOnUnmountedVolume(at("shortcut/folder")));
    EXPECT_TRUE(isOnUnmountedVolume(montageRoots()[2] + "/Other/folder"));

    // From here the table must be read afresh, since a copy kept from the earlier calls would
    // still list the point. The shortcut has to follow the change too.
    ASSERT_EQ(umount(point.c_str()), 0);
    mounted_.clear();
    EXPECT_EQ(mountedFileSystems().count(point), 0u);
    EXPECT_TRUE(isOnUnmountedVolume(point + "/folder"));
    EXPECT_TRUE(isOnUnmountedVolume(at("shortcut/folder")));
}

TEST(MountedFileSystems, HasTheRoot) {
    auto table = mountedFileSystems();
    ASSERT_EQ(table.count("/"), 1u);
    EXPECT_FALSE(isOnUnmountedVolume("/usr/bin"));
}

}  // namespace
}  // namespace companion
