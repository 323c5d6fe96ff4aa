// What the remote-storage tests share: the process-wide world set up by
// main.cpp (home folder, the companion's and the user's configuration files),
// file helpers and the probe program.
#pragma once

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "feature/reply.h"
#include "process/runner.h"
#include "rclone/rclone_tool.h"
#include "support/files.h"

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

// Writes the whole file; a test failure naming it when it cannot.
void writeText(const std::string& path, const std::string& text);
using ::companion::testing::linesOf;
using ::companion::testing::readText;

// Runs the probe (tests/remote/helpers/remote_probe.cpp) with `arguments`,
// in `environment` when given.
CommandResult runProbe(const std::vector<std::string>& arguments,
                       const std::optional<platform::Environment>& environment = std::nullopt,
                       const std::string& executable = COMPANION_HELPERS_DIR "/remote_probe");

// A file probe that answers `executable` for every path, and the paths it
// was asked about in order.
class FakeProbe final : public rclone::FileProbe {
public:
    explicit FakeProbe(bool executable) : executable_(executable) {}
    bool isExecutableFile(const std::string& path) const override {
        asked.push_back(path);
        return executable_;
    }
    mutable std::vector<std::string> asked;

private:
    bool executable_;
};

// A feature's reply caught for the test: the call gets reply(), get()
// waits for the values (a failure when they did not come within `limit`).
template <typename... T>
struct Answer {
    std::promise<std::tuple<T...>> promise;
    std::future<std::tuple<T...>> future = promise.get_future();
    feature::Reply<T...> reply() {
        return [this](T... values) { promise.set_value(std::make_tuple(std::move(values)...)); };
    }
    std::tuple<T...> get(std::chrono::seconds limit = std::chrono::seconds(60)) {
        EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
        return future.get();
    }
};

// Skips the running test when the system rclone the launcher hands every
// command to is not installed.
#define SKIP_WITHOUT_SYSTEM_RCLONE()                                                   \
    do {                                                                               \
        if (::access("/usr/bin/rclone", X_OK) != 0) {                                  \
            GTEST_SKIP() << "no /usr/bin/rclone (tools/install-peers.sh installs it)"; \
        }                                                                              \
    } while (false)

}  // namespace companion::remote::testing
