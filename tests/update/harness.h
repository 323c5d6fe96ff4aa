// The HTTPS update server of a test suite, and an updater whose main queue
// is a serial queue of the test's, and what it went through.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/world.h"
#include "update/update_world.h"
#include "update/updater.h"

namespace companion::testing::updates {

// Tests against the HTTPS update server, one for the whole suite.
class ServedSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        World::shared().enter();
        certificates_ = new TempDir("update-server");
        server_ = UpdateServer::start(certificates_->path()).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete certificates_;
        server_ = nullptr;
        certificates_ = nullptr;
    }

    static inline TempDir* certificates_ = nullptr;
    static inline UpdateServer* server_ = nullptr;
};

class UpdaterHarness {
public:
    explicit UpdaterHarness(UpdaterOptions options) : queue_(dispatch::SerialQueue::create("companion.test-main")) {
        options.mainQueue = queue_;
        updater_ = CompanionUpdater::create(std::move(options));
        queue_->sync([this] { token_ = updater_->addObserver([this] { seen_.push_back(updater_->state()); }); });
    }
    ~UpdaterHarness() {
        queue_->sync([this] { token_.reset(); });
    }

    CompanionUpdater& updater() { return *updater_; }
    dispatch::SerialQueue& queue() { return *queue_; }

    // Runs `block` on the updater's queue and waits for it.
    template <typename F>
    auto on(F block) {
        using R = decltype(block());
        if constexpr (std::is_void_v<R>) {
            queue_->sync(block);
        } else {
            std::optional<R> out;
            queue_->sync([&] { out = block(); });
            return *out;
        }
    }

    // Runs a check and returns its final state (nullopt when it did not end).
    std::optional<State> check(bool background, double seconds = 20) {
        auto result = std::make_shared<std::optional<State>>();
        auto done = std::make_shared<dispatch::Semaphore>();
        on([&] {
            updater_->check(background, [result, done](const State& s) {
                *result = s;
                done->signal();
            });
        });
        if (!done->waitUntil(deadline(seconds))) return std::nullopt;
        return *result;
    }

    // Waits until the updater's state satisfies `predicate`.
    template <typename P>
    std::optional<State> waitFor(P predicate, double seconds = 30) {
        const auto end = deadline(seconds);
        for (;;) {
            const State s = on([this] { return updater_->state(); });
            if (predicate(s)) return s;
            if (dispatch::Clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Every state announced so far, in order.
    std::vector<State> seen() {
        return on([this] { return seen_; });
    }

    static dispatch::Clock::time_point deadline(double seconds) {
        return dispatch::Clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000 * testing::kSlowdown));
    }

private:
    std::shared_ptr<dispatch::SerialQueue> queue_;
    std::shared_ptr<CompanionUpdater> updater_;
    CompanionUpdater::ObserverToken token_;
    std::vector<State> seen_;
};

}  // namespace companion::testing::updates
