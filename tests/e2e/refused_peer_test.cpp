// Refused peers cost the real agent little and never harm it: hostile
// bundles made as an attacker would, each client refused, the agent alive
// and the good client served afterwards (or meanwhile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_fixture.h"
#include "support/deep_plist.h"
#include "support/files.h"
#include "support/process_status.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool refused(const RunResult& r) {
    return r.status == 1 && r.output.empty() && r.errorOutput.find("closed the connection") != std::string::npos;
}

bool greeted(const RunResult& r) {
    if (r.status != 0) return false;
    const auto values = nlohmann::json::parse(r.output, nullptr, false);
    return values.is_array() && values.size() == 2 && values[0] == 2;
}

class E2eRefusedPeer : public SharedAgentTest {
protected:
    static void SetUpTestSuite() {
        goodClient_ = signedCompanionctl("GoodClient");
        SharedAgentTest::SetUpTestSuite();
    }

    static void expectGoodClientAdmitted(const platform::Environment& overrides = {}) {
        SCOPED_TRACE("the good client afterwards");
        const RunResult r = run(goodClient_, {"helloWithReply:"}, 30s, overrides);
        EXPECT_TRUE(greeted(r)) << r.status << " " << r.output << r.errorOutput;
    }

    // A copy of companionctl in its own bundle, signed by the good identity
    // when `sign`, after `prepare` changed the bundle.
    std::string hostileClient(const std::string& name, const std::function<void(const std::string& bundle)>& prepare,
                              bool sign) const {
        World& world = World::shared();
        const std::string exe = world.makeClientBundle(name, companionctlExecutable(), kDevIdentifier, std::nullopt);
        prepare(bundleOfExecutable(exe));
        if (sign) {
            EXPECT_TRUE(world.sign(bundleOfExecutable(exe), kGoodIdentity, kDevIdentifier));
        }
        return exe;
    }

    static inline std::string goodClient_;
};

// The property-list library recurses once per level: a 1 MB binary Info.plist
// nested 145,000 deep overflowed the agent's stack before any signature
// check. Now Info.plist is read only after the signature and the files hold,
// and within bounds; the same list at a harmless depth is admitted, which
// shows the refusals are the bounds' doing.
TEST_F(E2eRefusedPeer, DeeplyNestedInfoPlistIsRefusedAndTheAgentServesOn) {
    const std::string exeName = "companionctl";
    struct Case {
        const char* name;
        std::string info;
        bool sign;
        bool admitted;
    };
    const Case cases[] = {
        {"binary, 8 deep, signed (control)", deepBinaryPlist(8, exeName), true, true},
        {"binary, 145,000 deep in 1 MB, unsigned", deepBinaryPlist(145'000, exeName), false, false},
        {"binary, 145,000 deep in 1 MB, signed", deepBinaryPlist(145'000, exeName), true, false},
        {"binary, 40,000 deep in 240 KB, signed", deepBinaryPlist(40'000, exeName), true, false},
        {"binary cycle, signed", deepBinaryPlist(4, exeName, true), true, false},
        {"XML, 15,000 deep, signed", deepXmlPlist(15'000, exeName), true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = hostileClient(
            "DeepPlist" + std::to_string(n++),
            [&](const std::string& bundle) { EXPECT_TRUE(writeText(bundle + "/Contents/Info.plist", c.info)); },
            c.sign);
        const RunResult r = run(exe, {"helloWithReply:"});
        if (c.admitted) {
            EXPECT_TRUE(greeted(r)) << r.errorOutput;
        } else {
            EXPECT_TRUE(refused(r)) << r.status << " " << r.output << r.errorOutput;
        }
        ASSERT_TRUE(agent_->isRunning());
        expectGoodClientAdmitted();
    }
}

// 16 MiB of "[" as the signature file cost the agent 1.27 GB at its peak
// (the parser's stack of open arrays). Now it is refused from its size. An
// agent of its own, so that its peak is this test's alone.
TEST_F(E2eRefusedPeer, HugeSignatureFileCostsTheAgentNoMemory) {
    const platform::Environment own{{"XDG_RUNTIME_DIR", World::shared().privateRuntimeDir("brackets-runtime")}};
    auto agent = AgentProcess::start({}, own);
    ASSERT_TRUE(agent && agent->isRunning());
    const RunResult warm = run(goodClient_, {"helloWithReply:"}, 30s, own);
    ASSERT_TRUE(greeted(warm)) << warm.errorOutput;
    const std::string exe = hostileClient(
        "Brackets", [](const std::string&) {}, true);
    EXPECT_TRUE(
        writeText(bundleOfExecutable(exe) + "/Contents/_CodeSignature/CodeSignature", std::string(16u << 20, '[')));
    const std::string nested = hostileClient(
        "NestedBrackets", [](const std::string&) {}, true);
    EXPECT_TRUE(
        writeText(bundleOfExecutable(nested) + "/Contents/_CodeSignature/CodeSignature", std::string(200u << 10, '[')));

    const long peakBefore = statusField(agent->pid(), "VmHWM");
    ASSERT_GT(peakBefore, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(refused(run(exe, {"helloWithReply:"}, 30s, own)));
        EXPECT_TRUE(refused(run(nested, {"helloWithReply:"}, 30s, own)));
    }
    ASSERT_TRUE(agent->isRunning());
    const long peakAfter = statusField(agent->pid(), "VmHWM");
    std::printf("agent VmHWM before %ld kB, after 8 refused peers with hostile signature files %ld kB (+%ld kB)\n",
                peakBefore, peakAfter, peakAfter - peakBefore);
    EXPECT_LT(peakAfter - peakBefore, 2048) << "peak memory grew by " << peakAfter - peakBefore << " kB";
    expectGoodClientAdmitted(own);
}

// 16 signed bundles each with a 100 GB sparse file added: refused from the
// file list alone, nothing hashed, while a good client is served within a
// second.
TEST_F(E2eRefusedPeer, SparseFilesAddedToSignedBundlesAreRefusedWithoutHashing) {
    constexpr int kCopies = 16;
    std::vector<std::string> clients;
    for (int i = 0; i < kCopies; ++i) {
        clients.push_back(hostileClient(
            "Sparse" + std::to_string(i), [](const std::string&) {}, true));
        const std::string huge = bundleOfExecutable(clients.back()) + "/Contents/Resources/huge.bin";
        fs::create_directories(fs::path(huge).parent_path());
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{100} << 30), 0);
        ::close(fd);
    }
    // The signed file itself grown to 100 GB, its size no longer the signed one.
    clients.push_back(hostileClient(
        "SparseGrown", [](const std::string&) {}, true));
    ASSERT_EQ(::truncate(clients.back().c_str(), off_t{100} << 30), 0);

    const double cpuBefore = cpuSeconds(agent_->pid());
    const auto started = Clock::now();
    std::atomic<int> refusedCount{0};
    std::vector<std::thread> attackers;
    for (const std::string& exe : clients) {
        attackers.emplace_back([&refusedCount, exe] {
            for (int round = 0; round < 3; ++round) {
                if (refused(run(exe, {"helloWithReply:"}))) ++refusedCount;
            }
        });
    }
    // Meanwhile, the good client.
    std::vector<double> goodMs;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        const RunResult r = run(goodClient_, {"helloWithReply:"});
        goodMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        EXPECT_TRUE(greeted(r)) << r.errorOutput;
        // Before, it waited minutes. One start may be slow on a loaded
        // machine (its own exec and load); the typical one is well under a second.
        EXPECT_LT(goodMs.back(), 5000.0 * kSlowdown) << "the good client waited";
    }
    {
        std::vector<double> sorted = goodMs;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LT(sorted[sorted.size() / 2], 1000.0 * kSlowdown) << "the good client's median wait";
    }
    for (std::thread& t : attackers) t.join();
    const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const double cpuMs = (cpuSeconds(agent_->pid()) - cpuBefore) * 1000;
    std::printf(
        "%zu hostile clients x 3 refused in %.0f ms; agent CPU %.0f ms; good client %.0f/%.0f/%.0f/%.0f/%.0f ms\n",
        clients.size(), allMs, cpuMs, goodMs[0], goodMs[1], goodMs[2], goodMs[3], goodMs[4]);
    EXPECT_EQ(refusedCount.load(), static_cast<int>(clients.size()) * 3);
    // Hashing 100 GB would take the agent minutes; refusing from the sizes, a
    // few milliseconds each (the clients' own start dominates the wall time).
    EXPECT_LT(cpuMs, 2000.0 * kSlowdown);
    expectGoodClientAdmitted();
}

}  // namespace
}  // namespace companion::testing
