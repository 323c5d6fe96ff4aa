// The trust test: the process's own answer, the fresh-process probe (a
// recording stand-in for the program, each call a real process) and the
// negative cache on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "assistant/dialog_assistant.h"
#include "support/desktop_program.h"
#include "support/process_status.h"
#include "support/recording_tool.h"
#include "support/scoped.h"

namespace companion::assistant {
namespace {

namespace fs = std::filesystem;
using namespace companion::testing;
using namespace std::chrono_literals;
using nlohmann::json;

ToolAnswer says(std::string output, int status = 0, double delay = 0) { return {std::move(output), "", status, delay}; }

class Trust : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    TrustCheck::Settings settings() {
        TrustCheck::Settings s;
        s.probeExecutable = probe_.path();
        s.now = [this] { return epoch_ + offset_.load(); };
        return s;
    }
    void advance(Clock::duration d) { offset_ = offset_.load() + d; }
    std::size_t probes() const { return probe_.calls().size(); }

    TempDir dir_{"trust_test"};
    RecordingTool probe_{dir_.path(), "/bin/probe"};
    const Clock::time_point epoch_ = Clock::now();
    std::atomic<Clock::duration> offset_{Clock::duration::zero()};
};

TEST_F(Trust, NegativeAnswerKeptEightSecondsPositiveNever) {
    DesktopProgram desktop(dir_.path(), json::object());
    ASSERT_TRUE(desktop.ready());
    TrustCheck trust(desktop.client(), settings());
    probe_.answer(says("0\n"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(trust.isAccessibilityTrusted());
        advance(390ms);  // 7.8 s in all
    }
    EXPECT_EQ(probes(), 1u);
    ASSERT_EQ(probe_.calls().front().arguments, std::vector<std::string>{"--accessibility-check"});
    advance(200ms);  // 8.0 s after the probe
    EXPECT_FALSE(trust.isAccessibilityTrusted());
    EXPECT_EQ(probes(), 2u);

    // Granted: seen once the cache has expired, then asked afresh each time.
    probe_.answer(says(" 1 \n"));
    EXPECT_FALSE(trust.isAccessibilityTrusted());
    advance(8s);
    EXPECT_TRUE(trust.isAccessibilityTrusted());
    EXPECT_TRUE(trust.isAccessibilityTrusted());
    EXPECT_EQ(probes(), 4u);
}

TEST_F(Trust, ProbeAnswersThatAreNotYes) {
    DesktopProgram desktop(dir_.path(), json::object());
    ASSERT_TRUE(desktop.ready());
    struct Case {
        ToolAnswer answer;
        const char* name;
    } const cases[] = {
        {says("10\n"), "another text"},
        {says("", 1), "nothing, failing"},
        {says("1\n", 0, 3.0), "yes, too late"},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.probeTimeLimit = 0.5;
        TrustCheck trust(desktop.client(), s);
        probe_.answer(c.answer);
        const auto before = probes();
        const auto start = Clock::now();
        EXPECT_FALSE(trust.isAccessibilityTrusted()) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::duration<double>(0.5 + 1.0 * kSlowdown)) << c.name;
        EXPECT_FALSE(trust.isAccessibilityTrusted()) << c.name;  // cached
        EXPECT_EQ(probes(), before + 1) << c.name;
    }
    // A program that cannot start counts as no, and is cached too.
    auto s = settings();
    s.probeExecutable = "";
    TrustCheck none(desktop.client(), s);
    EXPECT_FALSE(none.isAccessibilityTrusted());
}

TEST_F(Trust, OwnYesIsNeitherProbedNorCached) {
    DesktopProgram desktop(dir_.path(), {{"trusted", {fs::read_symlink("/proc/self/exe").string()}}});
    ASSERT_TRUE(desktop.ready());
    TrustCheck trust(desktop.client(), settings());
    probe_.answer(says("0\n"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(trust.isAccessibilityTrusted());
    EXPECT_EQ(probes(), 0u);
}

// Many threads at once: they may probe together, but once a no is stored
// nobody probes until it expires.
TEST_F(Trust, ConcurrentCallers) {
    DesktopProgram desktop(dir_.path(), json::object());
    ASSERT_TRUE(desktop.ready());
    TrustCheck trust(desktop.client(), settings());
    probe_.answer(says("0\n"));
    EXPECT_FALSE(trust.isAccessibilityTrusted());
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 10; ++k) yes += trust.isAccessibilityTrusted();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(yes.load(), 0);
    EXPECT_EQ(probes(), 1u);
}

}  // namespace
}  // namespace companion::assistant
