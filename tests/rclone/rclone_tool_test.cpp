#include "rclone/rclone_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "feature/environment.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::rclone {
namespace {

namespace fs = std::filesystem;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using remote::testing::FakeProbe;
using remote::testing::linesOf;
using remote::testing::readText;
using remote::testing::runProbe;
using remote::testing::world;
using remote::testing::writeText;

TEST(RcloneLocation, LooksInTheBundlesHelpersOnly) {
    struct Case {
        const char* what;
        std::optional<std::string> bundle;
        bool executable;
        std::optional<std::string> path;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"not run from a bundle", std::nullopt, true, std::nullopt, {}},
        {"an executable tool",
         "/Applications/C.app",
         true,
         "/Applications/C.app/Contents/Helpers/rclone",
         {"/Applications/C.app/Contents/Helpers/rclone"}},
        {"no tool", "/Applications/C.app", false, std::nullopt, {"/Applications/C.app/Contents/Helpers/rclone"}},
        {"a bundle path with a trailing slash",
         "/A b.app/",
         true,
         "/A b.app/Contents/Helpers/rclone",
         {"/A b.app/Contents/Helpers/rclone"}},
    };
    for (const auto& c : cases) {
        FakeProbe probe(c.executable);
        const RcloneLocation location(c.bundle, probe);
        EXPECT_EQ(location.rclonePath(), c.path) << c.what;
        EXPECT_EQ(probe.asked, c.asked) << c.what;
    }
}

// The real probe on real files: only a regular file the agent may run.
TEST(RcloneLocation, SystemProbeWantsAnExecutableRegularFile) {
    testing::TempDir dir("rclone-test");
    ASSERT_TRUE(dir.made());
    const std::string helpers = dir.at("Contents/Helpers");
    std::filesystem::create_directories(helpers);
    auto file = [&](const std::string& name, mode_t mode) {
        const std::string path = dir.at(name);
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        const char* what;
        std::function<void()> make;  // lays out Contents/Helpers/rclone
        bool installed;
    };
    const std::string tool = helpers + "/rclone";
    const std::vector<Case> cases = {
        {"missing", [] {}, false},
        {"executable file", [&] { file("Contents/Helpers/rclone", 0755); }, true},
        {"owner may execute", [&] { file("Contents/Helpers/rclone", 0700); }, true},
        {"not executable", [&] { file("Contents/Helpers/rclone", 0644); }, false},
        {"a folder",
         [&] {
             std::filesystem::create_directory(tool);
             ::chmod(tool.c_str(), 0755);
         },
         false},
        {"link to an executable file", [&] { ::symlink(file("real-rclone", 0755).c_str(), tool.c_str()); }, true},
        {"dangling link", [&] { ::symlink(dir.at("nothing").c_str(), tool.c_str()); }, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tool);
        c.make();
        const RcloneLocation location(dir.path(), systemFileProbe());
        EXPECT_EQ(location.rclonePath().has_value(), c.installed) << c.what;
        if (c.installed) {
            EXPECT_EQ(*location.rclonePath(), tool) << c.what;
        }
    }
}

// A bundle X.app holding a copy of the probe as its executable.
struct ProbeBundle {
    explicit ProbeBundle(const TempDir& dir, const char* identifier = "es.quillorbit.tavio.companion.probe")
        : app(dir.at("X.app")), helper(app + "/Contents/Helpers/rclone") {
        fs::create_directories(app + "/Contents/MacOS");
        fs::create_directories(app + "/Contents/Helpers");
        std::string plist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>probe</string>";
        if (identifier != nullptr)
            plist += std::string("<key>CFBundleIdentifier</key><string>") + identifier + "</string>";
        plist += "</dict></plist>\n";
        writeText(app + "/Contents/Info.plist", plist);
        fs::copy_file(COMPANION_HELPERS_DIR "/remote_probe", executable());
    }
    std::string executable() const { return app + "/Contents/MacOS/probe"; }
    std::string app;
    std::string helper;
};

platform::Environment environmentWith(std::initializer_list<std::pair<const char*, const char*>> changes) {
    platform::Environment environment = feature::processEnvironment();
    for (const auto& [key, value] : changes) {
        if (value == nullptr) {
            environment.erase(key);
        } else {
            environment[key] = value;
        }
    }
    return environment;
}

TEST(RclonePath, OnlyAnExecutableFileAtTheBundlePath) {
    TempDir dir("rclone_path");
    ASSERT_TRUE(dir.made());
    const std::string helpers = dir.at("A.app/Contents/Helpers");
    fs::create_directories(helpers);
    const std::string tool = helpers + "/rclone";
    EXPECT_EQ(rclonePathInBundle(dir.at("A.app")), std::nullopt) << "missing";
    writeText(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0644);
    EXPECT_EQ(rclonePathInBundle(dir.at("A.app")), std::nullopt) << "not executable";
    ::chmod(tool.c_str(), 0755);
    EXPECT_EQ(rclonePathInBundle(dir.at("A.app")), tool);
    fs::remove(tool);
    fs::create_directory(tool);
    EXPECT_EQ(rclonePathInBundle(dir.at("A.app")), std::nullopt) << "a folder";
    fs::remove(tool);
    fs::create_symlink("/bin/sh", tool);
    EXPECT_EQ(rclonePathInBundle(dir.at("A.app")), tool) << "a link to an executable";
}

TEST(RclonePath, ComputedOnceFromTheRunningBundle) {
    TempDir dir("rclone_once");
    ASSERT_TRUE(dir.made());
    ProbeBundle bundle(dir);
    writeText(bundle.helper, "#!/bin/sh\n");
    ::chmod(bundle.helper.c_str(), 0644);
    auto once = runProbe({"paths-once", bundle.helper}, std::nullopt, bundle.executable());
    ASSERT_EQ(once.status, 0) << once.errorOutput;
    // Made executable after the first use: still absent for this process.
    EXPECT_EQ(linesOf(once.output), (std::vector<std::string>{"-", "-"}));
    auto later = runProbe({"paths"}, std::nullopt, bundle.executable());
    ASSERT_EQ(later.status, 0) << later.errorOutput;
    EXPECT_EQ(linesOf(later.output).at(0), bundle.helper) << "a new process sees it";

    auto outside = runProbe({"paths"});
    ASSERT_EQ(outside.status, 0);
    EXPECT_EQ(linesOf(outside.output).at(0), "-") << "a program outside a bundle has no rclone";
}

TEST(CompanionConfigPath, SettingOrApplicationSupportOfTheBundle) {
    TempDir dir("companion_config");
    ASSERT_TRUE(dir.made());
    const std::string home = dir.at("home");
    const std::string support = home + "/Library/Application Support/";
    ProbeBundle named(dir);
    struct Case {
        const char* rcloneDir;  // nullptr: unset
        std::string executable;
        std::string expected;
    } const cases[] = {
        {"/srv/some dir/", named.executable(), "/srv/some dir//rclone.conf"},
        {"", named.executable(), support + "es.quillorbit.tavio.companion.probe/rclone/rclone.conf"},
        {nullptr, named.executable(), support + "es.quillorbit.tavio.companion.probe/rclone/rclone.conf"},
        {nullptr, COMPANION_HELPERS_DIR "/remote_probe", support + "es.quillorbit.tavio.companion/rclone/rclone.conf"},
    };
    for (const auto& c : cases) {
        auto run = runProbe({"paths"},
                            environmentWith({{"COMPANION_HOME", home.c_str()}, {"COMPANION_RCLONE_DIR", c.rcloneDir}}),
                            c.executable);
        ASSERT_EQ(run.status, 0) << run.errorOutput;
        EXPECT_EQ(linesOf(run.output).at(1), c.expected)
            << (c.rcloneDir ? c.rcloneDir : "(unset)") << " " << c.executable;
    }
    EXPECT_FALSE(fs::exists(home + "/Library")) << "nothing is created";
    EXPECT_EQ(companionConfigPathFor({}, std::string()), companionConfigPathFor({}, std::nullopt));
}

TEST(UserConfigPath, OverrideThenRcloneLookupOverTheFileSystemHome) {
    TempDir dir("user_config");
    ASSERT_TRUE(dir.made());
    ScopedEnv home("COMPANION_HOME", dir.path().c_str());
    ScopedEnv shellHome("HOME", "/nonexistent-shell-home");
    const std::string modern = dir.at(".config/rclone/rclone.conf");
    const std::string legacy = dir.at(".rclone.conf");
    EXPECT_EQ(defaultRcloneConfigPath({}), modern) << "neither exists";
    writeText(legacy, "");
    EXPECT_EQ(defaultRcloneConfigPath({}), legacy) << "only the legacy file";
    fs::create_directories(dir.at(".config/rclone"));
    writeText(modern, "");
    EXPECT_EQ(defaultRcloneConfigPath({}), modern) << "both";
    EXPECT_EQ(defaultRcloneConfigPath({{"XDG_CONFIG_HOME", "/x"}}), "/x/rclone/rclone.conf");
    EXPECT_EQ(defaultRcloneConfigPath({{"XDG_CONFIG_HOME", "/x"}, {"RCLONE_CONFIG", "/r.conf"}}), "/r.conf");
    EXPECT_EQ(defaultRcloneConfigPath({{"XDG_CONFIG_HOME", ""}, {"RCLONE_CONFIG", ""}}), modern);

    EXPECT_EQ(userConfigPath(), world().userFile);
    {
        ScopedEnv user("COMPANION_RCLONE_USER", "");
        ScopedEnv config("RCLONE_CONFIG", "/from/rclone-config");
        EXPECT_EQ(userConfigPath(), "/from/rclone-config") << "an empty override is ignored; read at every call";
    }
}

TEST(RcloneEnvironment, FixedEntriesThenExtra) {
    ScopedEnv path("PATH", "/evil/bin");
    ScopedEnv inherited("COMPANION_TEST_INHERITED", "kept");
    ScopedEnv ask("RCLONE_ASK_PASSWORD", "true");
    platform::Environment built = rcloneEnvironment();
    EXPECT_EQ(built.at("PATH"), kRcloneSearchPath);
    EXPECT_EQ(built.at("RCLONE_CONFIG"), world().companionFile);
    EXPECT_EQ(built.at("RCLONE_ASK_PASSWORD"), "false");
    EXPECT_EQ(built.at("COMPANION_TEST_INHERITED"), "kept");
    platform::Environment extra = rcloneEnvironment({{"RCLONE_CONFIG", "/user.conf"}, {"RCLONE_SFTP_PASS", "x"}});
    EXPECT_EQ(extra.at("RCLONE_CONFIG"), "/user.conf");
    EXPECT_EQ(extra.at("RCLONE_SFTP_PASS"), "x");
    EXPECT_EQ(extra.at("PATH"), kRcloneSearchPath);
}

// The first environment build of a process imports the user's cloud
// remotes, once, however many threads build at the same time.
TEST(RcloneEnvironment, FirstBuildImportsOnce) {
    TempDir dir("import_once");
    ASSERT_TRUE(dir.made());
    const std::string user = dir.at("user.conf");
    const std::string companion = dir.at("companion/rclone.conf");
    writeText(user, "[velk-drive]\ntype = drive\n\n[other]\ntype = local\n");
    auto environment = environmentWith(
        {{"COMPANION_RCLONE_DIR", dir.at("companion").c_str()}, {"COMPANION_RCLONE_USER", user.c_str()}});
    auto run = runProbe({"environment", "16", user}, environment);
    ASSERT_EQ(run.status, 0) << run.errorOutput;
    EXPECT_EQ(linesOf(run.output), (std::vector<std::string>{companion}));
    // velk-box, added after the first build, waits for the next process.
    EXPECT_EQ(readText(companion), "[velk-drive]\ntype = drive\n\n");
    struct stat info {};
    ASSERT_EQ(::stat(dir.at("companion").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace companion::rclone
