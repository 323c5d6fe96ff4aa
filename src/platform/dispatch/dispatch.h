// Dispatch queues: serial and concurrent queues over one elastic thread pool,
// the main queue drained by the main loop, timers, cancellable work items,
// groups and semaphores.
//
// Contracts:
// - Blocks submitted to one SerialQueue run one at a time, in FIFO order.
// - Blocks of a ConcurrentQueue may run at the same time on pool threads.
// - The pool never starves: when every pool thread is busy (blocked or not)
//   and work is waiting, it starts another thread (at once up to two threads
//   per CPU, beyond that after a millisecond in which no waiting work was
//   taken), up to 1024; idle threads exit after a few seconds. A block may
//   therefore block for an hour without holding up unrelated work.
// - after() schedules on the target queue no earlier than the delay.
// - sync() on the queue the caller is currently running on runs the block
//   inline instead of deadlocking.
// - A block must not throw: an exception escaping a block is a programming
//   error and calls std::terminate (the runtime prints the exception).
// - QoS is recorded on the queue and names its global queue; the pool does
//   not prioritise by it.
// - Queues handed to after() or Group::notify() must be owned by a
//   std::shared_ptr (they are kept alive until the block is posted).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/unique_function.h"

namespace companion::dispatch {

using Clock = std::chrono::steady_clock;
// Move-only: a block may own what it runs with (a reply, a request), and
// is moved from queue to queue, never copied.
using Block = UniqueFunction<void()>;

enum class QoS : std::uint8_t { background, utility, standard, userInitiated, userInteractive };

class WorkItem;

// A place to run blocks. Implemented by SerialQueue, ConcurrentQueue, the
// main queue, and by queues of other subsystems (a connection's queue).
class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    virtual void async(Block block) = 0;
    // Runs `block` on this queue and waits for it. Inline when the caller is
    // already on this queue. The default posts with async() and waits.
    virtual void sync(Block block);
    // True when the calling thread is running a block of this queue.
    virtual bool isCurrent() const = 0;

    void async(const std::shared_ptr<WorkItem>& item);
    void after(Clock::duration delay, Block block);
    void after(Clock::duration delay, const std::shared_ptr<WorkItem>& item);

    const std::string& label() const { return label_; }
    QoS qos() const { return qos_; }

protected:
    Queue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

private:
    std::string label_;
    QoS qos_;
};

class SerialQueue final : public Queue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label, QoS qos = QoS::standard);
    ~SerialQueue() override;

    void async(Block block) override;
    using Queue::async;
    // Runs `block` on the calling thread once every block submitted before it
    // has run, holding the queue meanwhile.
    void sync(Block block) override;
    bool isCurrent() const override;

    struct State;

private:
    SerialQueue(std::string label, QoS qos);
    std::shared_ptr<State> state_;
};

class ConcurrentQueue final : public Queue {
public:
    static std::shared_ptr<ConcurrentQueue> create(std::string label, QoS qos = QoS::standard);
    ~ConcurrentQueue() override;

    void async(Block block) override;
    using Queue::async;
    // Runs `block` on the calling thread, as a block of this queue.
    void sync(Block block) override;
    bool isCurrent() const override;

    struct State;

private:
    ConcurrentQueue(std::string label, QoS qos);
    std::shared_ptr<State> state_;
};

// The process-wide concurrent queue of a quality of service.
std::shared_ptr<ConcurrentQueue> globalQueue(QoS qos = QoS::standard);

// The main queue: blocks run on the thread that calls runMainLoop(). Its
// isCurrent() is true on the main thread.
std::shared_ptr<Queue> mainQueue();
// Marks the calling thread as the main thread and drains the main queue until
// stopMainLoop() is called. Returns after the stop, leaving blocks not yet
// started queued.
void runMainLoop();
// Callable from any thread, also from a main-queue block. A stop requested
// while no loop runs makes the next runMainLoop() return at once.
void stopMainLoop();
// Runs what is queued on the main queue now, then returns (for tests that
// drive the main queue by hand from the main thread).
void drainMainQueue();
// For a host event loop that owns the main thread instead of runMainLoop()
// (the setup window's): `wakeup` is called, on the submitting thread, after
// each block added to the main queue, and should have the host loop call
// drainMainQueue() on the main thread soon. An empty function removes it.
void setMainQueueWakeup(std::function<void()> wakeup);
// The thread of the last runMainLoop(); before any, the process's initial
// thread.
bool isMainThread();

// A block that can be cancelled before it starts. Submitting a cancelled item
// runs nothing.
class WorkItem {
public:
    static std::shared_ptr<WorkItem> create(Block block);
    void cancel();
    bool isCancelled() const;
    // Runs the block unless cancelled; at most once.
    void perform();
    // Waits until the item has run, or was cancelled before it started;
    // false on timeout.
    bool waitUntil(Clock::time_point deadline);

    struct State;

private:
    explicit WorkItem(Block block);
    std::shared_ptr<State> state_;
};

class Group {
public:
    Group();
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void enter();
    void leave();
    void async(Queue& queue, Block block);
    // Waits until every enter() has been matched by leave(); false on timeout.
    bool waitUntil(Clock::time_point deadline);
    void wait();
    // Runs `block` on `queue` once the group is empty (at once if it is).
    void notify(Queue& queue, Block block);

    struct State;

private:
    std::shared_ptr<State> state_;
};

class Semaphore {
public:
    explicit Semaphore(long initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // False on timeout.
    bool waitUntil(Clock::time_point deadline);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Observability for tests and benchmarks: threads the pool holds now (the
// timer thread and the pool's own supervisor are not counted).
struct PoolStats {
    std::size_t threads = 0;
    std::size_t idle = 0;
};
PoolStats poolStats();

// How long an idle pool thread waits for work before it exits (5 s by
// default; a couple of threads always stay). For tests.
void setPoolIdleTimeoutForTesting(Clock::duration timeout);

}  // namespace companion::dispatch
