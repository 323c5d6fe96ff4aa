// Admitted peers that send the frames that cost the decoder most: 8 MiB of
// nested small arrays, or of a million-key dictionary, on eight connections
// at once. The agent's memory must grow by a small multiple of the frames,
// each connection must end, and the agent must serve on.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/xpc.h"
#include "service/client.h"
#include "service/operations.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/process_status.h"
#include "support/raw_frames.h"
#include "support/world.h"

namespace companion::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::Op;

std::string head(std::uint8_t major, std::uint32_t count) {
    std::string h(1, static_cast<char>((major << 5) | 26));
    for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(count >> s));
    return h;
}

// uninstallApps: with [[string]]: a million arrays of seven empty strings.
std::string nestedArraysCall() {
    constexpr std::uint32_t kArrays = 1'000'000;
    std::string v(1, '\x81');
    v += head(4, kArrays);
    v.reserve(8u << 20);
    for (std::uint32_t i = 0; i < kArrays; ++i) v += "\x87\x60\x60\x60\x60\x60\x60\x60";
    return wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::uninstallApps)) + v;
}

// rcloneTestWithConnection: with {string:string}: a million distinct
// four-byte keys with two-byte values.
std::string manyKeysCall() {
    constexpr std::uint32_t kKeys = 1'000'000;
    std::string v(1, '\x81');
    v += head(5, kKeys);
    v.reserve(8u << 20);
    for (std::uint32_t i = 0; i < kKeys; ++i) {
        v += "\x64";
        for (int s = 18; s >= 0; s -= 6) v.push_back(static_cast<char>(0x30 + ((i >> s) & 63)));
        v += "\x62xy";
    }
    return wire::encodeCallHeader(1, static_cast<std::uint16_t>(Op::rcloneTestWithConnection)) + v;
}

TEST(E2eDecoderBounds, CostlyFramesOnEightConnectionsStayWithinAMultipleOfTheirSize) {
    struct Case {
        const char* what;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"nested small arrays", nestedArraysCall()},
        {"million-key dictionary", manyKeysCall()},
    };
    constexpr int kConnections = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.payload.size(), xpc::kMaxFramePayload);
        const std::string runtime =
            World::shared().privateRuntimeDir(std::string("decoder-") + (c.what[0] == 'n' ? "arrays" : "keys"));
        auto agent = AgentProcess::start({}, {{"XDG_RUNTIME_DIR", runtime}});
        ASSERT_TRUE(agent);
        const std::string socket = agentSocketIn(runtime);
        const pid_t pid = agent->pid();

        std::vector<std::unique_ptr<service::ServiceClient>> peers;
        for (int i = 0; i < kConnections; ++i) {
            std::string error;
            auto peer = service::ServiceClient::connectToPath(socket, &error);
            ASSERT_TRUE(peer) << error;
            ASSERT_TRUE(greets(*peer));
            peers.push_back(std::move(peer));
        }
        std::this_thread::sleep_for(200ms);
        const long baseRss = statusField(pid, "VmRSS");
        ASSERT_GT(baseRss, 0);

        const std::string bytes = framed(c.payload);
        std::atomic<bool> sampling{true};
        long peakRss = baseRss;
        std::thread sampler([&] {
            while (sampling) {
                peakRss = std::max(peakRss, statusField(pid, "VmRSS"));
                std::this_thread::sleep_for(2ms);
            }
        });
        std::vector<std::thread> senders;
        std::atomic<int> ended{0};
        for (auto& peer : peers) {
            senders.emplace_back([&, fd = peer->connection().fd()] {
                sendAll(fd, bytes);
                // The agent refuses the frame and ends the connection.
                char byte;
                if (::recv(fd, &byte, 1, 0) == 0) ++ended;
            });
        }
        for (auto& t : senders) t.join();
        sampling = false;
        sampler.join();
        const long hwm = statusField(pid, "VmHWM");
        EXPECT_EQ(ended.load(), kConnections);
        EXPECT_TRUE(agent->isRunning());

        // Serves on.
        std::string error;
        auto fresh = service::ServiceClient::connectToPath(socket, &error);
        ASSERT_TRUE(fresh) << error;
        EXPECT_TRUE(greets(*fresh));

        const double frameMiB = static_cast<double>(c.payload.size()) / (1 << 20);
        const double growthMiB = static_cast<double>(hwm - baseRss) / 1024;
        std::printf(
            "[ measured ] %s: %d frames of %.1f MiB at once: agent VmRSS %ld kB -> peak %ld kB (VmHWM %ld kB), "
            "growth %.0f MiB = %.1f x one frame per connection\n",
            c.what, kConnections, frameMiB, baseRss, peakRss, hwm, growthMiB, growthMiB / kConnections / frameMiB);
        if (!kSanitizedAllocator) {
            // Each connection holds its frame while it arrives and may decode
            // twice its size plus a MiB; four frames each bound that.
            EXPECT_LT(growthMiB, kConnections * 4 * frameMiB);
        }
        agent->stop();
    }
}

}  // namespace
}  // namespace companion::testing
