// Navigation step by step on a queue of the test's, against the desktop
// program: the scene table, the waits between steps, and two navigations
// sharing the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "assistant/dialog_assistant.h"
#include "support/desktop_program.h"
#include "support/dialog_scenes.h"
#include "support/process_status.h"
#include "support/scoped.h"

namespace companion::assistant {
namespace {

namespace fs = std::filesystem;
using namespace companion::testing;
using namespace std::chrono_literals;

constexpr pid_t kFirstPid = 2000;

class Navigate : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    void start(json scene) {
        desktop_.emplace(dir_.at("desktop"), scene);
        ASSERT_TRUE(desktop_->ready());
        trust_.emplace(desktop_->client(), TrustCheck::Settings{});
        assistant_.emplace(desktop_->client(), *trust_, queue_);
    }
    // Runs one navigation on the queue; its reply and what the desktop
    // recorded meanwhile.
    std::pair<std::optional<bool>, std::vector<json>> run(pid_t pid, const std::string& path) {
        const std::size_t before = desktop_->record().size();
        auto done = std::make_shared<std::promise<bool>>();
        auto answer = done->get_future();
        queue_->async(
            [this, pid, path, done] { assistant_->navigate(pid, path, [done](bool ok) { done->set_value(ok); }); });
        std::optional<bool> ok;
        if (answer.wait_for(std::chrono::duration<double>(10 * kSlowdown)) == std::future_status::ready) {
            ok = answer.get();
        }
        settleActivation(*desktop_, pid);
        auto all = desktop_->record();
        return {ok, std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())};
    }

    TempDir dir_{"navigation_test"};
    std::shared_ptr<dispatch::SerialQueue> queue_ = dispatch::SerialQueue::create("test.main");
    std::optional<DesktopProgram> desktop_;
    std::optional<TrustCheck> trust_;
    std::optional<DialogAssistant> assistant_;
};

// A block every 10 ms on a queue, noting how long each waited for it. Its
// state outlives the test: the last tick may come after it.
struct Ticker {
    std::atomic<bool> on{true};
    std::atomic<double> worstLatency{0};
    std::atomic<int> ticks{0};
};

void tick(const std::shared_ptr<dispatch::SerialQueue>& queue, const std::shared_ptr<Ticker>& ticker) {
    const auto posted = Clock::now();
    queue->async([ticker, posted] {
        const double waited = std::chrono::duration<double>(Clock::now() - posted).count();
        if (waited > ticker->worstLatency) ticker->worstLatency = waited;
        ++ticker->ticks;
    });
    if (ticker->on) queue->after(10ms, [queue, ticker] { tick(queue, ticker); });
}

const std::string& self() {
    static const std::string path = fs::read_symlink("/proc/self/exe").string();
    return path;
}

TEST_F(Navigate, SceneTable) {
    fs::create_directories(dir_.at("desktop"));
    const std::string longPath = pathOfUnits(dir_.at("t"), 40);
    ASSERT_EQ(platform::utf16Units(longPath).size(), 40u);
    const auto cases = navigationCases(40);
    start(navigationScene(cases, kFirstPid, {self()}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto [ok, slice] = run(kFirstPid + static_cast<pid_t>(i), longPath);
        ASSERT_TRUE(ok) << c.name << ": no reply";
        EXPECT_EQ(*ok, c.ok) << c.name;
        const auto trace = traceOf(slice);
        EXPECT_EQ(trace.keys, c.keys) << c.name;
        EXPECT_EQ(trace.beeps, c.beeps) << c.name;
        EXPECT_EQ(trace.navigatedTo.has_value(), c.navigated) << c.name;
        if (c.navigated) {
            EXPECT_EQ(trace.navigatedTo, longPath) << c.name;
        }
    }
}

// The waits, as the desktop saw the requests: 0.12 s after the activation,
// 0.08 s between looks, 0.25 s before Return; late by at most what a loaded
// machine adds.
TEST_F(Navigate, WaitsBetweenSteps) {
    fs::create_directories(dir_.at("desktop"));
    auto cases = navigationCases(0);
    start(navigationScene(cases, kFirstPid, {self()}));
    auto pidOf = [&](const std::string& name) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].name == name) return kFirstPid + static_cast<pid_t>(i);
        }
        ADD_FAILURE() << name;
        return pid_t{0};
    };
    {
        const auto [ok, slice] = run(pidOf("field takes AXValue"), dir_.path());
        ASSERT_EQ(ok, true);
        const auto times = timesOf(slice);
        ASSERT_TRUE(times.activationWait && times.returnWait);
        EXPECT_TRUE(waitedAbout(*times.activationWait, 0.12));
        EXPECT_TRUE(waitedAbout(*times.returnWait, 0.25));
    }
    {
        const auto [ok, slice] = run(pidOf("no focused element"), dir_.path());
        ASSERT_EQ(ok, false);
        const auto looks = timesOf(slice).focusLooks;
        ASSERT_EQ(looks.size(), 4u);  // five looks
        for (const double d : looks) {
            EXPECT_TRUE(waitedAbout(d, 0.08));
        }
    }
    {
        const auto [ok, slice] = run(pidOf("no go-to field"), dir_.path());
        ASSERT_EQ(ok, false);
        const auto looks = timesOf(slice).focusLooks;
        // The focus remembered, then fifteen looks for the field: the first
        // at once after the shortcut, fourteen 0.08 s apart.
        ASSERT_EQ(looks.size(), 15u);
        for (std::size_t i = 1; i < looks.size(); ++i) {
            EXPECT_TRUE(waitedAbout(looks[i], 0.08));
        }
        EXPECT_LT(looks[0], 0.08);
    }
}

// Two navigations started together interleave their steps on the one
// queue, and other blocks of the queue run between the steps: nothing waits
// by sleeping.
TEST_F(Navigate, TwoNavigationsShareTheQueue) {
    fs::create_directories(dir_.at("desktop"));
    start({{"trusted", {self()}},
           {"frontmost", kFinderPid},
           {"applications",
            {finderApplication(), editorWithSaveSheet(3001, goToField(true)),
             editorWithSaveSheet(3002, goToField(true))}}});
    auto first = std::make_shared<std::promise<bool>>();
    auto second = std::make_shared<std::promise<bool>>();
    auto ticker = std::make_shared<Ticker>();
    tick(queue_, ticker);
    queue_->async([this, first, second] {
        assistant_->navigate(3001, dir_.path(), [first](bool ok) { first->set_value(ok); });
        assistant_->navigate(3002, dir_.path(), [second](bool ok) { second->set_value(ok); });
    });
    auto a = first->get_future();
    auto b = second->get_future();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    ticker->on = false;
    // The second activation brought its own application to the front: the
    // first navigation found another one there and gave up; the second went on.
    EXPECT_FALSE(a.get());
    EXPECT_TRUE(b.get());
    const auto record = desktop_->record();
    std::vector<std::string> order;
    for (const auto& e : record) {
        if (e.value("op", "") == "activate") order.push_back(numbered("activate ", e.value("pid", 0)));
        if (e.value("op", "") == "frontmost") order.push_back("frontmost?");
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"activate 3001", "activate 3002", "frontmost?"}));
    EXPECT_EQ(traceOf(record).navigatedTo, dir_.path());
    // The ticks kept coming while the navigations waited.
    EXPECT_GT(ticker->ticks.load(), 20);
    // A step that slept would hold the queue 0.12 s at least.
    EXPECT_LT(ticker->worstLatency.load(), 0.1 * kSlowdown);
    settleActivation(*desktop_, 3002);
}

}  // namespace
}  // namespace companion::assistant
