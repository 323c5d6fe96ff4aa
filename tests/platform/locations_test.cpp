#include "platform/os/locations.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

class LocationsTree : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string at(const std::string& relative) const { return dir_.at(relative); }
    TempDir dir_{"locations_test"};
};

// An unset root, an empty one and "/" all leave the path as it is. Trailing slashes on the root go
// before the join, so "/tmp/world//" with "/" gives "/tmp/world/".
TEST(SystemRoot, ResolvesFixedPathsUnderTheRoot) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* path;
        const char* expected;
    } const cases[] = {
        {nullptr, "/usr/bin/hdiutil", "/usr/bin/hdiutil"},
        {"", "/Applications", "/Applications"},
        {"/", "/Volumes", "/Volumes"},
        {"/tmp/world", "/usr/bin/hdiutil", "/tmp/world/usr/bin/hdiutil"},
        {"/tmp/world/", "/Library/LaunchAgents", "/tmp/world/Library/LaunchAgents"},
        {"/tmp/world//", "/", "/tmp/world/"},
    };
    for (const auto& c : cases) {
        ScopedEnv root("COMPANION_SYSTEM_ROOT", c.root);
        EXPECT_EQ(resolveSystemPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
    ScopedEnv root("COMPANION_SYSTEM_ROOT", "/tmp/world///");
    EXPECT_EQ(systemRoot(), "/tmp/world");
}

TEST(HomeDirectory, SettingOrPasswordEntryNeverHome) {
    // A HOME that matches no expected result would expose any lookup that relied on it.
    ScopedEnv shellHome("HOME", "/nx-shell-home");
    {
        ScopedEnv home("COMPANION_HOME", "/tmp/some home");
        EXPECT_EQ(homeDirectoryForCurrentUser(), "/tmp/some home");
    }
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // An empty setting counts as unset. The cast gives both list elements the same type, without
    // which the braced list would not compile.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv home("COMPANION_HOME", unset);
        EXPECT_EQ(homeDirectoryForCurrentUser(), entry->pw_dir);
    }
    EXPECT_EQ(homeDirectoryForUser(entry->pw_name), entry->pw_dir);
    // An unknown user yields no value, not the current user's folder.
    EXPECT_EQ(homeDirectoryForUser("nx-no-such-user"), std::nullopt);
}

TEST(CurrentExecutable, IsTheKernelsPath) {
    auto path = currentExecutablePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());
}

TEST_F(LocationsTree, SocketInRuntimeDirectory) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().c_str());
    std::string error;
    EXPECT_EQ(serviceSocketPath("TEAM.es.quillorbit.tavio.companion", &error),
              at("TEAM.es.quillorbit.tavio.companion"));
    // This second override hides the first and is undone before it, as locals are destroyed in
    // reverse order. A trailing slash in the setting must not end up doubled in the socket path.
    ScopedEnv trailing("XDG_RUNTIME_DIR", (dir_.path() + "/").c_str());
    EXPECT_EQ(serviceSocketPath("svc", &error), at("svc"));
}

TEST_F(LocationsTree, ServiceNameMustBeOneComponent) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().c_str());
    // The name becomes a single file name inside the runtime folder, so separators, the two dot
    // names, an empty name and control characters are refused. "..a" below is an ordinary name and
    // passes.
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "../up", "tab\there", "nl\n", "del\x7f"}) {
        std::string error;
        EXPECT_EQ(serviceSocketPath(bad, &error), std::nullopt) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    // Linux allows 108 bytes for a socket path, which this name exceeds before the folder is even
    // added. A null error pointer is accepted.
    EXPECT_EQ(serviceSocketPath(std::string(200, 'a'), nullptr), std::nullopt);  // beyond sun_path
    EXPECT_EQ(serviceSocketPath("..a", nullptr), at("..a"));
}

TEST(ServiceSocket, FallbackFolderInTmp) {
    // A relative setting is treated like a missing one, since its meaning would change with the
    // working directory.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", unusable);
        const std::string folder = "/tmp/companion-" + std::to_string(getuid());
        // Noted before the call, so that the cleanup below removes the folder only if this test
        // brought it into being.
        const bool existed = fs::exists(folder);
        std::string error;
        auto path = serviceSocketPath("svc", &error);
        ASSERT_TRUE(path.has_value()) << error;
        EXPECT_EQ(*path, folder + "/svc");
        struct stat info {};
        // lstat does not follow links, so a link to a suitable folder would fail the check that
        // follows.
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, getuid());
        if (!existed) rmdir(folder.c_str());  // only when empty; others may use it
    }
}

TEST_F(LocationsTree, PrivateRuntimeDirectoryCreatesOrRefuses) {
    std::string error;
    ASSERT_EQ(privateRuntimeDirectory(at("fresh"), &error), at("fresh")) << error;
    struct stat info {};
    ASSERT_EQ(lstat(at("fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(privateRuntimeDirectory(at("fresh"), &error), at("fresh")) << "an existing good folder is reused";

    // The mode is set by a separate chmod because the mode of a newly created folder depends on
    // the umask.
    fs::create_directory(at("open"));
    chmod(at("open").c_str(), 0750);
    fs::create_directory(at("target"));
    // The target would be acceptable by itself, so the refusal of "link" can only come from its
    // being a link.
    chmod(at("target").c_str(), 0700);
    fs::create_symlink(at("target"), at("link"));
    std::ofstream(at("file")) << "x";
    // The row with the missing parent shows that only the last component is created, not the whole
    // chain.
    for (const char* refused : {"open", "link", "file", "missing-parent/dir"}) {
        // Cleared for each row, so a message left by the previous refusal cannot satisfy the check
        // below.
        error.clear();
        EXPECT_EQ(privateRuntimeDirectory(at(refused), &error), std::nullopt) << refused;
        EXPECT_FALSE(error.empty()) << refused;
    }
    chmod(at("open").c_str(), 0702);
    EXPECT_EQ(privateRuntimeDirectory(at("open"), nullptr), std::nullopt) << "other bits";
}

TEST_F(LocationsTree, PrivateRuntimeDirectoryRefusesAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directory(at("theirs"));
    // The mode is made acceptable first, which leaves the owner as the only ground for refusal;
    // the message is then checked for it.
    chmod(at("theirs").c_str(), 0700);
    ASSERT_EQ(chown(at("theirs").c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_EQ(privateRuntimeDirectory(at("theirs"), &error), std::nullopt);
    EXPECT_NE(error.find("owned"), std::string::npos) << error;
}

}  // namespace
}  // namespace companion::platform
