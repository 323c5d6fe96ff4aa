// What the remote-storage tests share: the process-wide world set up by
// main.cpp (home folder, the companion's and the user's configuration files),
// file helpers and the probe program.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "process/runner.h"

namespace companion::remote::testing {

// The folders main.cpp made and pointed the settings at before any test ran.
struct World {
    std::string root;           // a temporary folder for the whole run
    std::string home;           // COMPANION_HOME
    std::string companionDir;   // COMPANION_RCLONE_DIR
    std::string companionFile;  // companionDir + "/rclone.conf"
    std::string userFile;       // COMPANION_RCLONE_USER
};
const World& world();

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);  // "" when unreadable

// Runs the probe (tests/remote/helpers/remote_probe.cpp) with `arguments`,
// in `environment` when given.
CommandResult runProbe(const std::vector<std::string>& arguments,
                       const std::optional<platform::Environment>& environment = std::nullopt,
                       const std::string& executable = COMPANION_HELPERS_DIR "/remote_probe");

// The lines of `text`, without the "\n"s.
std::vector<std::string> linesOf(const std::string& text);

// Skips the running test when the system rclone the launcher hands every
// command to is not installed.
#define SKIP_WITHOUT_SYSTEM_RCLONE()                                                   \
    do {                                                                               \
        if (::access("/usr/bin/rclone", X_OK) != 0) {                                  \
            GTEST_SKIP() << "no /usr/bin/rclone (tools/install-peers.sh installs it)"; \
        }                                                                              \
    } while (false)

}  // namespace companion::remote::testing
