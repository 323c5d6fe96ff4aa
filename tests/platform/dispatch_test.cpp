#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace companion::dispatch {
namespace {

using namespace std::chrono_literals;

// This is a limit, not an expected duration: a wait ends as soon as its condition holds, so the
// full time is spent just when something fails.
constexpr auto kLong = 30s;  // bound for anything that should happen "soon"

// The deadline is computed anew on each call, so several waits in a row each get the full bound.
Clock::time_point soon() { return Clock::now() + kLong; }

// Polls `done` until it holds or `kLong` passed.
bool eventually(const std::function<bool()>& done) {
    // The deadline is fixed once, before the loop. The condition is tested ahead of the clock, so
    // one that already holds passes without a sleep.
    const auto deadline = soon();
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each of `n` arrivals waits until all `n` have arrived; false if they did
// not within the bound, i.e. the callers were not running at the same time.
class Rendezvous {
public:
    // Good for one meeting of exactly n arrivals. The count is not reset, so a further arrival
    // would take it to -1 and wait until the time-out.
    explicit Rendezvous(int n) : left_(n) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(mu_);
        // The last arrival brings the count to 0 and wakes the others. Waiting releases the mutex,
        // which is what lets the later arrivals in to count down.
        if (--left_ == 0) cv_.notify_all();
        return cv_.wait_until(lock, soon(), [&] { return left_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_;
};

// Lets one test body run against both sorts of queue through their common base; the name marks the
// failing sort in the test output.
struct QueueKind {
    const char* name;
    std::function<std::shared_ptr<Queue>()> make;
};

const std::array<QueueKind, 2> kQueueKinds{{
    {"serial", [] { return std::shared_ptr<Queue>(SerialQueue::create("test.serial")); }},
    {"concurrent", [] { return std::shared_ptr<Queue>(ConcurrentQueue::create("test.concurrent")); }},
}};

TEST(DispatchDeathTest, ThrowingBlockTerminates) {
    // The "threadsafe" style runs the child as a fresh start of the test binary. A plain fork
    // would copy just the calling thread, not pool threads that earlier tests may have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep keeps the child alive until the block has run on another thread. If the exception
    // were swallowed, the child would outlive the sleep and the death test would fail. The pattern
    // is matched against what the dying child writes to stderr.
    EXPECT_DEATH(
        {
            auto queue = SerialQueue::create("test.throws");
            queue->async([] { throw std::runtime_error("block threw on purpose"); });
            std::this_thread::sleep_for(kLong);
        },
        "block threw on purpose");
}

TEST(DispatchSerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 5000;
    auto queue = SerialQueue::create("test.fifo");
    // Written only by the queue's blocks without a lock: a second block running
    // at the same time is a data race the thread sanitizer reports.
    std::array<int, kProducers> last{};
    // Starting at -1 makes the first block of each producer, with i = 0, pass the check against i
    // - 1.
    last.fill(-1);
    int outOfOrder = 0;
    int ran = 0;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                queue->async([&, p, i] {
                    // exchange() returns the old value, so true means that another block was
                    // between this line and the store that clears the flag.
                    if (inside.exchange(true)) overlaps.fetch_add(1);
                    // Order is checked per producer: after block 6 of one producer its next must
                    // be 7, while blocks of other producers may fall in between.
                    if (last[p] != i - 1) ++outOfOrder;
                    last[p] = i;
                    ++ran;
                    inside.store(false);
                });
            }
        });
    }
    // Joining first puts all 40000 submissions ahead of the sync() below. Without it the count
    // could be read while producers are still adding blocks.
    for (auto& t : producers) t.join();
    int seen = 0;
    queue->sync([&] { seen = ran; });  // after every block submitted before it

    EXPECT_EQ(seen, kProducers * kPerProducer);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(overlaps.load(), 0);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(last[p], kPerProducer - 1);
}

TEST(DispatchSerialQueue, SyncWaitsForEarlierBlocksAndRunsOnTheCaller) {
    auto queue = SerialQueue::create("test.sync");
    Semaphore gate;
    std::vector<int> order;  // touched only by the queue's blocks
    // The gate holds the first block, so the second block and the sync() both have to queue up
    // behind it.
    queue->async([&] {
        gate.wait();
        order.push_back(1);
    });
    queue->async([&] { order.push_back(2); });
    // The signal needs a thread of its own, because this one is about to block in sync().
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        gate.signal();
    });
    std::thread::id ranOn;
    bool current = false;
    queue->sync([&] {
        order.push_back(3);
        ranOn = std::this_thread::get_id();
        current = queue->isCurrent();
    });
    releaser.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // The sync block ran on the calling thread and yet counted as being on the queue. Being
    // current thus belongs to the running block, not to a particular thread, and it ends when
    // sync() returns.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());

    // Blocks submitted while a sync() held the queue run after it.
    std::atomic<bool> later{false};
    // The inner async() must return without waiting, as the queue is held by the very block that
    // calls it.
    queue->sync([&] { queue->async([&] { later = true; }); });
    EXPECT_TRUE(eventually([&] { return later.load(); }));
}

TEST(DispatchQueue, IsCurrentOnlyInsideItsBlocksAndSyncThereRunsInline) {
    for (const QueueKind& kind : kQueueKinds) {
        SCOPED_TRACE(kind.name);
        auto queue = kind.make();
        auto other = SerialQueue::create("test.other");
        EXPECT_FALSE(queue->isCurrent());

        // Each field starts at the opposite of the value expected below, so a block that never ran
        // cannot pass.
        struct Seen {
            bool current = false;
            bool otherCurrent = true;
            bool inlineRan = false;
            bool inlineSameThread = false;
            bool nestedInline = false;
        } seen;
        Semaphore done;
        queue->async([&] {
            seen.current = queue->isCurrent();
            seen.otherCurrent = other->isCurrent();
            const auto self = std::this_thread::get_id();
            // On a serial queue a sync() that waited its turn here would wait for the block that
            // is calling it, and the test would hang.
            queue->sync([&] {
                seen.inlineRan = true;
                seen.inlineSameThread = std::this_thread::get_id() == self;
            });
            // Into another queue and back: the outer queue is still held by
            // this thread, so the inner sync must not wait for it.
            other->sync([&] { queue->sync([&] { seen.nestedInline = queue->isCurrent() && other->isCurrent(); }); });
            done.signal();
        });
        ASSERT_TRUE(done.waitUntil(soon()));
        EXPECT_TRUE(seen.current);
        EXPECT_FALSE(seen.otherCurrent);
        EXPECT_TRUE(seen.inlineRan);
        EXPECT_TRUE(seen.inlineSameThread);
        EXPECT_TRUE(seen.nestedInline);
    }
}

TEST(DispatchQueue, SyncFromAnotherQueueRunsOnTheTargetAndReturnsAfterIt) {
    auto caller = SerialQueue::create("test.caller");
    auto target = SerialQueue::create("test.target");
    Semaphore busy;
    target->async([&] { busy.wait(); });  // the target is busy: sync must wait its turn
    std::atomic<int> result{0};
    bool targetWasCurrent = false;
    Semaphore done;
    caller->async([&] {
        target->sync([&] {
            targetWasCurrent = target->isCurrent();
            result = 42;
        });
        EXPECT_EQ(result.load(), 42);
        done.signal();
    });
    // Gives the caller queue time to reach its sync(). The result must still be 0, since the
    // target is occupied until busy is signalled.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(result.load(), 0);
    busy.signal();
    ASSERT_TRUE(done.waitUntil(soon()));
    EXPECT_TRUE(targetWasCurrent);
}

TEST(DispatchQueue, PendingBlocksRunAfterTheLastReferenceIsDropped) {
    for (const QueueKind& kind : kQueueKinds) {
        SCOPED_TRACE(kind.name);
        auto queue = kind.make();
        Group group;
        Semaphore gate;
        std::atomic<int> ran{0};
        // Keeps the queue busy while its last reference is dropped. On the serial queue all 100
        // counting blocks are still pending then; on the concurrent one some may already have run.
        group.async(*queue, [&] { gate.wait(); });
        for (int i = 0; i < 100; ++i) group.async(*queue, [&] { ++ran; });
        std::weak_ptr<Queue> weak = queue;
        queue.reset();
        // Pending blocks do not hold a reference to the queue object, so it is gone here, and
        // still they must all run below.
        EXPECT_TRUE(weak.expired());
        gate.signal();
        ASSERT_TRUE(group.waitUntil(soon()));
        EXPECT_EQ(ran.load(), 100);
    }
}

TEST(DispatchConcurrentQueue, BlocksRunAtTheSameTime) {
    constexpr int kBlocks = 4;
    auto queue = ConcurrentQueue::create("test.overlap");
    // If the blocks ran one after another, the first would wait out its bound alone and report
    // false.
    Rendezvous all(kBlocks);
    std::atomic<int> met{0};
    Group group;
    for (int i = 0; i < kBlocks; ++i) {
        group.async(*queue, [&] {
            if (all.arriveAndWait()) ++met;
        });
    }
    // The limit is 60 seconds, twice the bound of the rendezvous. A failed meeting thus ends on
    // its own first and shows up in the count, and no block is left using these locals.
    ASSERT_TRUE(group.waitUntil(soon() + kLong));
    EXPECT_EQ(met.load(), kBlocks);
}

TEST(DispatchPool, GrowsForBlockedBlocksAndShrinksWhenIdle) {
    constexpr int kBlocked = 300;
    struct RestoreIdleTimeout {
        ~RestoreIdleTimeout() { setPoolIdleTimeoutForTesting(5s); }
    } restore;

    Semaphore release;
    std::atomic<int> started{0};
    Group group;
    for (int i = 0; i < kBlocked; ++i) {
        group.async(*globalQueue(), [&] {
            ++started;
            release.wait();
        });
    }
    const bool allStarted = eventually([&] { return started.load() == kBlocked; });
    // Unrelated work still runs while every block above is blocked.
    auto other = SerialQueue::create("test.unrelated");
    std::atomic<bool> otherRan{false};
    other->async([&] { otherRan = true; });
    const bool otherDone = eventually([&] { return otherRan.load(); });
    const PoolStats peak = poolStats();
    for (int i = 0; i < kBlocked; ++i) release.signal();
    ASSERT_TRUE(group.waitUntil(soon()));
    ASSERT_TRUE(allStarted) << started.load() << " started";
    EXPECT_TRUE(otherDone);
    EXPECT_GE(peak.threads, static_cast<std::size_t>(kBlocked));

    setPoolIdleTimeoutForTesting(50ms);
    EXPECT_TRUE(eventually([] {
        const PoolStats s = poolStats();
        return s.threads <= 4 && s.idle == s.threads;
    })) << poolStats().threads
        << " threads, " << poolStats().idle << " idle";
}

TEST(DispatchMainQueue, RunMainLoopRunsBlocksOnItsThreadUntilStopped) {
    const auto self = std::this_thread::get_id();
    std::vector<int> order;  // touched only on the main queue
    bool allOnMain = true;
    // One wrong thread makes allOnMain false for good, since each call combines its check with the
    // earlier result.
    auto record = [&](int n) {
        order.push_back(n);
        allOnMain = allOnMain && std::this_thread::get_id() == self && isMainThread() && mainQueue()->isCurrent();
    };
    mainQueue()->async([&] { record(1); });  // before the loop starts
    std::thread poster([&] {
        EXPECT_FALSE(isMainThread());
        EXPECT_FALSE(mainQueue()->isCurrent());
        mainQueue()->async([&] { record(2); });
        mainQueue()->sync([&] { record(3); });  // returns once the main thread ran it
        // Block 4 stops the loop from inside and then queues block 5. The loop must end without
        // running it, so 5 appears only after the drain below.
        mainQueue()->async([&] {
            record(4);
            stopMainLoop();
            mainQueue()->async([&] { record(5); });
        });
    });
    // Turns the test thread into the main loop until block 4 stops it. The poster's sync() depends
    // on this, as nothing else runs main queue blocks here.
    runMainLoop();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    drainMainQueue();  // what the stopped loop left
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(isMainThread());
}

TEST(DispatchMainQueue, StopFromAnotherThreadEndsAnIdleLoop) {
    std::thread stopper([] {
        // The pause lets the loop find its queue empty and go to sleep, so the stop has to wake
        // it.
        std::this_thread::sleep_for(20ms);
        stopMainLoop();
    });
    runMainLoop();  // hangs the test if the stop is lost
    stopper.join();
}

TEST(DispatchMainQueue, DrainRunsOnlyWhatWasQueued) {
    int ran = 0;
    mainQueue()->async([&] {
        ++ran;
        mainQueue()->async([&] { ++ran; });
    });
    // Runs the outer block alone. The block it adds waits for the next drain, so a block that
    // keeps queueing itself cannot trap the caller.
    drainMainQueue();
    EXPECT_EQ(ran, 1);
    drainMainQueue();
    EXPECT_EQ(ran, 2);
    drainMainQueue();
    EXPECT_EQ(ran, 2);
}

// A host loop that owns the main thread: every block added from any thread
// wakes it, and what it drains runs on the main thread; once the wakeup is
// removed, adding a block calls nobody.
TEST(DispatchMainQueue, WakeupLetsAHostLoopDrainTheMainQueue) {
    Semaphore woken;
    std::atomic<int> wakeups{0};
    setMainQueueWakeup([&] {
        ++wakeups;
        woken.signal();
    });
    std::atomic<int> ranOnMain{0};
    globalQueue()->async([&] { mainQueue()->async([&] { ranOnMain += isMainThread() ? 1 : 100; }); });
    ASSERT_TRUE(woken.waitUntil(soon()));
    drainMainQueue();
    EXPECT_EQ(ranOnMain.load(), 1);
    // A block queued by a drained block wakes the host again.
    mainQueue()->async([&] { mainQueue()->async([&] { ranOnMain += 10; }); });
    ASSERT_TRUE(woken.waitUntil(soon()));
    drainMainQueue();
    ASSERT_TRUE(woken.waitUntil(soon()));
    drainMainQueue();
    EXPECT_EQ(ranOnMain.load(), 11);
    EXPECT_EQ(wakeups.load(), 3);
    setMainQueueWakeup({});
    mainQueue()->async([] {});
    EXPECT_EQ(wakeups.load(), 3);
    drainMainQueue();
}

TEST(DispatchMainQueue, PoolThreadsAreNotMain) {
    // -1 stands for not yet run, distinct from both answers the block can store.
    std::atomic<int> main{-1};
    Semaphore done;
    globalQueue()->async([&] {
        main = isMainThread() ? 1 : 0;
        done.signal();
    });
    ASSERT_TRUE(done.waitUntil(soon()));
    EXPECT_EQ(main.load(), 0);
}

TEST(DispatchAfter, RunsInDeadlineOrderAndNeverEarly) {
    struct Timer {
        int delayMs;
        int id;
    };
    // Out of order on purpose; equal deadlines keep submission order.
    const std::vector<Timer> timers{{60, 0}, {10, 1}, {40, 2}, {25, 3}, {25, 4}, {0, 5}};
    // By delay the timers sort as 0, 10, 25, 25, 40 and 60 ms, which gives the ids 5, 1, 3, 4, 2,
    // 0. Ids 3 and 4 share a delay and keep the order in which they were added.
    auto queue = SerialQueue::create("test.after");
    std::vector<int> order;  // touched only by the queue's blocks
    std::vector<Clock::duration> early;
    Group group;
    // Read before any timer is set, so the due time computed from it is no later than the real
    // one. A block that runs before it is certainly early.
    const auto start = Clock::now();
    for (const Timer& t : timers) {
        // Entered before the timer is set and left inside the block, so the group cannot be empty
        // while a timer is outstanding.
        group.enter();
        queue->after(std::chrono::milliseconds(t.delayMs), [&, t] {
            const auto due = start + std::chrono::milliseconds(t.delayMs);
            if (Clock::now() < due) early.push_back(due - Clock::now());
            order.push_back(t.id);
            group.leave();
        });
    }
    ASSERT_TRUE(group.waitUntil(soon()));
    EXPECT_EQ(order, (std::vector<int>{5, 1, 3, 4, 2, 0}));
    EXPECT_TRUE(early.empty());
}

TEST(DispatchWorkItem, CancelledItemNeverRuns) {
    auto queue = SerialQueue::create("test.cancel");
    std::atomic<bool> ran{false};
    auto scheduled = WorkItem::create([&] { ran = true; });
    auto submitted = WorkItem::create([&] { ran = true; });
    // The two items cover both orders: this one is cancelled while its timer is running, the other
    // before it is handed to the queue at all.
    queue->after(20ms, scheduled);
    scheduled->cancel();
    submitted->cancel();
    queue->async(submitted);
    queue->after(0ms, submitted);
    EXPECT_TRUE(scheduled->isCancelled());
    EXPECT_TRUE(scheduled->waitUntil(Clock::now()));  // settled: it will not run

    // The queue is serial and the sentinel's timer falls after the item's, so
    // once the sentinel has run the item would have run too.
    Semaphore sentinel;
    queue->after(60ms, [&] { sentinel.signal(); });
    ASSERT_TRUE(sentinel.waitUntil(soon()));
    EXPECT_FALSE(ran.load());
    // Calling perform() directly does not get round the cancellation either.
    scheduled->perform();
    EXPECT_FALSE(ran.load());
}

TEST(DispatchWorkItem, PerformsAtMostOnceAndWaitUntilSeesIt) {
    std::atomic<int> runs{0};
    auto item = WorkItem::create([&] {
        std::this_thread::sleep_for(5ms);
        ++runs;
    });
    // Waiting does not start the item; nobody has performed it yet, so the wait times out.
    EXPECT_FALSE(item->waitUntil(Clock::now() + 10ms));

    std::vector<std::thread> callers;
    // Eight threads and the pool compete for the same item. The sleep inside it makes the attempts
    // likely to overlap, and still the count must be 1.
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { item->perform(); });
    globalQueue()->async(item);
    EXPECT_TRUE(item->waitUntil(soon()));
    for (auto& t : callers) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(item->isCancelled());
    item->perform();
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchGroup, WaitAndNotifyFollowEveryBlock) {
    auto queue = ConcurrentQueue::create("test.group");
    auto notified = SerialQueue::create("test.notified");
    Group group;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        group.async(*queue, [&] {
            std::this_thread::sleep_for(2ms);
            ++done;
        });
    }
    std::atomic<int> seenByNotify{-1};
    Semaphore notifiedSem;
    // Registered while blocks may still be running, and sent to a different queue. The value it
    // stores shows whether it ran before the last of the 20 blocks had finished.
    group.notify(*notified, [&] {
        seenByNotify = done.load();
        notifiedSem.signal();
    });
    group.wait();
    EXPECT_EQ(done.load(), 20);
    ASSERT_TRUE(notifiedSem.waitUntil(soon()));
    EXPECT_EQ(seenByNotify.load(), 20);

    // An empty group notifies at once.
    group.notify(*notified, [&] { notifiedSem.signal(); });
    EXPECT_TRUE(notifiedSem.waitUntil(soon()));
}

TEST(DispatchGroup, WaitTimesOutUntilEveryEnterIsLeft) {
    auto queue = SerialQueue::create("test.group.timeout");
    Group group;
    group.enter();
    group.enter();
    std::atomic<bool> notified{false};
    group.notify(*queue, [&] { notified = true; });
    const auto start = Clock::now();
    // Two enters are outstanding, so the wait must fail, and not before its 20 ms are over. One
    // leave() is not enough either.
    EXPECT_FALSE(group.waitUntil(start + 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
    group.leave();
    EXPECT_FALSE(group.waitUntil(Clock::now() + 5ms));
    // An empty sync() on the serial queue passes behind anything queued earlier. A notification
    // sent too soon would have run by now, which makes the next check firm.
    queue->sync([] {});
    EXPECT_FALSE(notified.load());
    group.leave();
    // A deadline of now is enough, because the count has already reached zero. The notification
    // arrives on its queue separately and is therefore polled for.
    EXPECT_TRUE(group.waitUntil(Clock::now()));
    EXPECT_TRUE(eventually([&] { return notified.load(); }));
}

// A capture that counts how many of it are alive, and that cannot be copied.
struct Owned {
    explicit Owned(std::atomic<int>& alive) : count(&alive) { ++alive; }
    Owned(Owned&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
    Owned& operator=(Owned&&) = delete;
    ~Owned() {
        if (count) --*count;
    }
    std::atomic<int>* count;
};

// Small callables are held in place and large ones on the heap; either way
// the callable moves with the function, runs each time it is called, and
// its captures end exactly once (with the last owner, or on reassignment).
TEST(DispatchUniqueFunction, MovesOwnsAndEndsItsCallable) {
    struct Case {
        const char* what;
        std::function<UniqueFunction<int(int)>(std::atomic<int>&)> make;
    };
    const std::vector<Case> cases = {
        {"in place",
         [](std::atomic<int>& alive) {
             return UniqueFunction<int(int)>([owned = Owned(alive)](int x) { return x + 1; });
         }},
        {"on the heap",
         [](std::atomic<int>& alive) {
             std::array<char, 256> big{};
             big[0] = 1;
             return UniqueFunction<int(int)>([owned = Owned(alive), big](int x) { return x + big[0]; });
         }},
    };
    for (const auto& c : cases) {
        std::atomic<int> alive{0};
        {
            UniqueFunction<int(int)> f = c.make(alive);
            EXPECT_EQ(alive.load(), 1) << c.what;
            UniqueFunction<int(int)> g = std::move(f);
            EXPECT_FALSE(f) << c.what;  // NOLINT(bugprone-use-after-move): moved-from is empty
            ASSERT_TRUE(g) << c.what;
            EXPECT_EQ(g(1), 2) << c.what;
            EXPECT_EQ(g(2), 3) << c.what;
            EXPECT_EQ(alive.load(), 1) << c.what;
            UniqueFunction<int(int)> h;
            h = std::move(g);
            EXPECT_EQ(alive.load(), 1) << c.what;
            h = [](int x) { return x; };
            EXPECT_EQ(alive.load(), 0) << c.what << ": replaced";
            EXPECT_EQ(h(5), 5) << c.what;
            h = c.make(alive);
        }
        EXPECT_EQ(alive.load(), 0) << c.what << ": ended with its owner";
    }
}

// A block that owns what cannot be copied goes through every way a block
// is posted, runs once, and its capture ends once.
TEST(DispatchQueue, MoveOnlyBlocksRunThroughEveryPath) {
    auto serial = SerialQueue::create("test.move-only");
    auto concurrent = ConcurrentQueue::create("test.move-only.concurrent");
    struct Case {
        const char* what;
        std::function<void(Block)> post;
    };
    Group group;
    const std::vector<Case> cases = {
        {"serial async", [&](Block b) { serial->async(std::move(b)); }},
        {"concurrent async", [&](Block b) { concurrent->async(std::move(b)); }},
        {"after", [&](Block b) { serial->after(1ms, std::move(b)); }},
        {"work item", [&](Block b) { serial->async(WorkItem::create(std::move(b))); }},
        {"group async", [&](Block b) { group.async(*concurrent, std::move(b)); }},
        {"group notify", [&](Block b) { group.notify(*serial, std::move(b)); }},
        {"sync", [&](Block b) { serial->sync(std::move(b)); }},
    };
    for (const auto& c : cases) {
        std::atomic<int> alive{0};
        std::atomic<int> runs{0};
        Semaphore ran;
        c.post([owned = Owned(alive), &runs, &ran] {
            ++runs;
            ran.signal();
        });
        ASSERT_TRUE(ran.waitUntil(soon())) << c.what;
        EXPECT_TRUE(eventually([&] { return alive.load() == 0; })) << c.what;
        EXPECT_EQ(runs.load(), 1) << c.what;
    }
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
    Semaphore sem(2);
    // With a deadline of now, waitUntil() takes a count if one is there and otherwise fails
    // without blocking. The initial 2 covers exactly these two calls.
    EXPECT_TRUE(sem.waitUntil(Clock::now()));
    EXPECT_TRUE(sem.waitUntil(Clock::now()));
    const auto start = Clock::now();
    EXPECT_FALSE(sem.waitUntil(start + 20ms));
    EXPECT_GE(Clock::now() - start, 20ms);

    // Signals sent while nobody waits are kept: two signals pay for two waits, and the third below
    // fails.
    sem.signal();
    sem.signal();
    EXPECT_TRUE(sem.waitUntil(Clock::now()));
    EXPECT_TRUE(sem.waitUntil(Clock::now()));
    EXPECT_FALSE(sem.waitUntil(Clock::now()));
}

TEST(DispatchSemaphore, SignalWakesEachBlockedWaiter) {
    Semaphore sem;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (sem.waitUntil(soon())) ++woken;
        });
    }
    // Gives the threads time to block before the first signal; the count must still be 0, as the
    // semaphore started empty.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(woken.load(), 0);
    // One signal per waiter. If one were lost, its thread would time out after kLong and the final
    // count would be 3.
    for (int i = 0; i < 4; ++i) sem.signal();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace companion::dispatch
