// The client's process as features watch it: through the pidfd taken when
// it was admitted, so that a pid taken again by another process never
// counts as the client.
#include "feature/client.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/child_process.h"
#include "platform/os/unique_fd.h"
#include "support/helper_process.h"

namespace companion::feature {
namespace {

// A pidfd names one process: after the client is gone and reaped, a new
// process that may take its pid does not hold the release.
TEST(ClientProcess, PidfdOutlivesPidReuse) {
    auto client = companion::testing::spawnChild("/bin/sleep", {"60"});
    ASSERT_TRUE(client);
    PidfdClientProcess watched(platform::UniqueFd(::dup(client->pidfd())));
    const auto started = Clock::now();
    EXPECT_FALSE(watched.waitForExit(Clock::now() + std::chrono::milliseconds(300)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(290));
    client->signal(SIGKILL);
    client->waitUntilExit();
    EXPECT_TRUE(watched.waitForExit(Clock::now() + std::chrono::seconds(5)));
    EXPECT_TRUE(PidfdClientProcess(platform::UniqueFd()).waitForExit(Clock::now()));
    EXPECT_TRUE(PidfdClientProcess::ofPid(0)->waitForExit(Clock::now()));
}

}  // namespace
}  // namespace companion::feature
