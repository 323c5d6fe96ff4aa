// The remote-storage tests share one world: the one-time values of the
// process (the companion's configuration file, the import) are taken on
// first use, so the settings they read are made before any test runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote_world.h"
#include "support/scoped.h"

namespace companion::remote::testing {
namespace {
World gWorld;
}

const World& world() { return gWorld; }

CommandResult runProbe(const std::vector<std::string>& arguments,
                       const std::optional<platform::Environment>& environment, const std::string& executable) {
    return runCommand(executable, arguments, std::nullopt, environment, 120);
}

}  // namespace companion::remote::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    companion::testing::TempDir root("remote_tests");
    if (!root.made()) return 2;
    auto& w = companion::remote::testing::gWorld;
    w.root = root.path();
    w.home = root.at("home");
    w.companionDir = root.at("home/companion-rclone");
    w.companionFile = w.companionDir + "/rclone.conf";
    w.userFile = root.at("home/user-rclone.conf");
    std::filesystem::create_directories(w.home);
    ::setenv("COMPANION_HOME", w.home.c_str(), 1);
    ::setenv("COMPANION_RCLONE_DIR", w.companionDir.c_str(), 1);
    ::setenv("COMPANION_RCLONE_USER", w.userFile.c_str(), 1);
    // rclone's S3 client fails on any value of it.
    ::unsetenv("AWS_CA_BUNDLE");
    return RUN_ALL_TESTS();
}
