#include "platform/standins/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TrashNames, NumberGoesBeforeTheExtension) {
    const struct {
        const char* name;
        unsigned n;
        const char* expected;
    } cases[] = {
        {"Name.app", 1, "Name.app"},
        {"Name.app", 2, "Name 2.app"},
        {"com.example.agent.plist", 3, "com.example.agent 3.plist"},
        {"archive.tar.gz", 2, "archive.tar 2.gz"},
        {"README", 10, "README 10"},
        {".profile", 2, ".profile 2"},
        {"name.", 2, "name. 2"},
        {"Example App", 2, "Example App 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberedName(c.name, c.n), c.expected) << c.name << " " << c.n;
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        fs::create_directories(dir_.at("home"));
    }
    std::string trash() const { return dir_.at("home/.Trash"); }

    TempDir dir_{"care-trash"};
    ScopedEnv home_{"COMPANION_HOME", dir_.at("home").c_str()};
};

// A rename, never a copy: the item keeps its inode; taken names are skipped
// and never replaced; the Trash is made private when missing.
TEST_F(TrashTest, RenamesUnderTheFirstFreeName) {
    write(dir_.at("home/Library/Caches/com.example.app/data"), "cache");
    const ino_t inode = inodeOf(dir_.at("home/Library/Caches/com.example.app"));

    auto first = trashItem(dir_.at("home/Library/Caches/com.example.app"));
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.resultingPath, trash() + "/com.example.app");
    EXPECT_EQ(inodeOf(trash() + "/com.example.app"), inode);
    EXPECT_EQ(read(trash() + "/com.example.app/data"), "cache");
    EXPECT_FALSE(fs::exists(dir_.at("home/Library/Caches/com.example.app")));
    EXPECT_EQ(fs::status(trash()).permissions() & fs::perms::all, fs::perms::owner_all);

    // "Name 2.app" is taken by something else: it stays, the next goes to 3.
    write(trash() + "/Name.app", "one");
    write(trash() + "/Name 2.app", "not ours");
    write(dir_.at("Applications/Name.app"), "three");
    auto third = trashItem(dir_.at("Applications/Name.app"));
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(third.resultingPath, trash() + "/Name 3.app");
    EXPECT_EQ(read(trash() + "/Name.app"), "one");
    EXPECT_EQ(read(trash() + "/Name 2.app"), "not ours");
    EXPECT_EQ(read(trash() + "/Name 3.app"), "three");
}

// Items trashed at the same time under one name each get a name of their
// own: a free name is taken by the rename itself, not looked up before.
TEST_F(TrashTest, ConcurrentItemsOfOneNameAllArrive) {
    constexpr int kItems = 40;
    for (int i = 0; i < kItems; ++i) write(dir_.at("src" + std::to_string(i) + "/same.plist"), std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<TrashOutcome> outcomes(kItems);
    for (int i = 0; i < kItems; ++i) {
        threads.emplace_back([&, i] { outcomes[i] = trashItem(dir_.at("src" + std::to_string(i) + "/same.plist")); });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> contents;
    for (const auto& entry : fs::directory_iterator(trash())) contents.insert(read(entry.path()));
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kItems));
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok) << outcome.error;
}

// Links are moved as links; a Trash or a folder above the item that is a
// link is refused and nothing moves.
TEST_F(TrashTest, LinksNeverRedirectTheMove) {
    write(dir_.at("victim/keep.txt"), "victim");
    fs::create_directories(dir_.at("home/Library/Caches"));
    fs::create_directory_symlink(dir_.at("victim"), dir_.at("home/Library/Caches/com.example.app"));
    auto link = trashItem(dir_.at("home/Library/Caches/com.example.app"));
    ASSERT_TRUE(link.ok);
    EXPECT_TRUE(fs::is_symlink(trash() + "/com.example.app"));
    EXPECT_EQ(read(dir_.at("victim/keep.txt")), "victim");

    // A folder above the item is a link to the victim folder.
    fs::create_directory_symlink(dir_.at("victim"), dir_.at("home/Library/Logs"));
    auto above = trashItem(dir_.at("home/Library/Logs/keep.txt"));
    EXPECT_FALSE(above.ok);
    EXPECT_EQ(above.error, ELOOP);
    EXPECT_EQ(read(dir_.at("victim/keep.txt")), "victim");

    // The Trash itself replaced by a link.
    fs::rename(trash(), dir_.at("home/old-trash"));
    fs::create_directory_symlink(dir_.at("victim"), trash());
    write(dir_.at("home/Library/Caches/item"), "item");
    auto redirected = trashItem(dir_.at("home/Library/Caches/item"));
    EXPECT_FALSE(redirected.ok);
    EXPECT_TRUE(fs::exists(dir_.at("home/Library/Caches/item")));
    EXPECT_FALSE(fs::exists(dir_.at("victim/item")));
}

// The home folder itself may be reached through a link (only the system
// can change that); below it no link is followed.
TEST_F(TrashTest, AHomeReachedThroughALinkServes) {
    write(dir_.at("real-home/Library/Caches/item"), "item");
    fs::create_directory_symlink(dir_.at("real-home"), dir_.at("linked-home"));
    ScopedEnv linked("COMPANION_HOME", dir_.at("linked-home").c_str());
    auto outcome = trashItem(dir_.at("linked-home/Library/Caches/item"));
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(read(dir_.at("real-home/.Trash/item")), "item");

    fs::create_directory_symlink(dir_.at("real-home/Library/Caches"), dir_.at("real-home/Library/Logs"));
    write(dir_.at("real-home/Library/Caches/other"), "other");
    EXPECT_EQ(trashItem(dir_.at("linked-home/Library/Logs/other")).error, ELOOP);
    EXPECT_EQ(read(dir_.at("real-home/Library/Caches/other")), "other");
}

// An item on another file system than the Trash is refused, not copied.
TEST_F(TrashTest, AnotherFileSystemIsRefused) {
    fs::create_directories(dir_.at("volume"));
    if (::mount("tmpfs", dir_.at("volume").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    write(dir_.at("volume/file.txt"), "elsewhere");
    auto outcome = trashItem(dir_.at("volume/file.txt"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, EXDEV);
    EXPECT_EQ(read(dir_.at("volume/file.txt")), "elsewhere");
    EXPECT_FALSE(fs::exists(trash() + "/file.txt"));
    ::umount2(dir_.at("volume").c_str(), MNT_DETACH);
}

// A move is for the entry its check saw: one that took the name before the
// rename goes back, under its name, and nothing stays in the Trash.
TEST_F(TrashTest, AnEntryOtherThanTheCheckedOneGoesBack) {
    write(dir_.at("home/Library/LaunchAgents/com.example.agent.plist"), "checked");
    write(dir_.at("home/Documents/report.txt"), "the user's");
    const UniqueFd folder = openUserFolder(dir_.at("home/Library/LaunchAgents"));
    ASSERT_TRUE(folder);
    const auto checked = identityAt(folder.get(), "com.example.agent.plist");
    ASSERT_TRUE(checked);
    // The user's file is exchanged in under the checked name.
    ASSERT_EQ(::renameat2(AT_FDCWD, dir_.at("home/Documents/report.txt").c_str(), AT_FDCWD,
                          dir_.at("home/Library/LaunchAgents/com.example.agent.plist").c_str(), RENAME_EXCHANGE),
              0);
    const ino_t document = inodeOf(dir_.at("home/Library/LaunchAgents/com.example.agent.plist"));

    const TrashOutcome outcome = trashItemAt(folder.get(), "com.example.agent.plist", *checked);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.replaced);
    EXPECT_EQ(outcome.error, ESTALE);
    EXPECT_EQ(outcome.restoredName, "com.example.agent.plist");
    EXPECT_EQ(inodeOf(dir_.at("home/Library/LaunchAgents/com.example.agent.plist")), document);
    EXPECT_EQ(read(dir_.at("home/Library/LaunchAgents/com.example.agent.plist")), "the user's");
    EXPECT_EQ(read(dir_.at("home/Documents/report.txt")), "checked");
    EXPECT_TRUE(fs::is_empty(trash()));

    // Exchanged back, the checked file itself moves.
    ASSERT_EQ(::renameat2(AT_FDCWD, dir_.at("home/Documents/report.txt").c_str(), AT_FDCWD,
                          dir_.at("home/Library/LaunchAgents/com.example.agent.plist").c_str(), RENAME_EXCHANGE),
              0);
    const TrashOutcome moved = trashItemAt(folder.get(), "com.example.agent.plist", *checked);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_FALSE(moved.replaced);
    EXPECT_EQ(read(trash() + "/com.example.agent.plist"), "checked");
    EXPECT_EQ(read(dir_.at("home/Documents/report.txt")), "the user's");
}

// Going back never replaces what took the name meanwhile: the entry gets the
// first free numbered name beside it.
TEST_F(TrashTest, PutBackNeverReplacesWhatTookTheName) {
    const struct {
        const char* what;
        std::vector<std::string> taken;  // names in the folder already
        const char* expected;
    } cases[] = {
        {"free name", {}, "item.plist"},
        {"name taken", {"item.plist"}, "item 2.plist"},
        {"name and 2 taken", {"item.plist", "item 2.plist"}, "item 3.plist"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir_.at("home/folder" + std::to_string(round++));
        fs::create_directories(folder);
        for (const std::string& name : c.taken) write(folder + "/" + name, "there before: " + name);
        write(trash() + "/moved.plist", "ours");
        const ino_t ours = inodeOf(trash() + "/moved.plist");
        const UniqueFd parent = openUserFolder(folder);
        const UniqueFd trashFd = openTrashDirectory();
        ASSERT_TRUE(parent && trashFd);

        const auto name = putBackFromTrash(trashFd.get(), "moved.plist", parent.get(), "item.plist");
        ASSERT_TRUE(name) << errno;
        EXPECT_EQ(*name, c.expected);
        EXPECT_EQ(inodeOf(folder + "/" + *name), ours);
        for (const std::string& taken : c.taken) EXPECT_EQ(read(folder + "/" + taken), "there before: " + taken);
        EXPECT_FALSE(fs::exists(trash() + "/moved.plist"));
    }
}

}  // namespace
}  // namespace companion::platform
