// Dispatch queues over one elastic pool of threads.
//
// The pool runs jobs: a block of a concurrent queue, or the draining of a
// serial queue (one job per serial queue at a time, which runs its blocks in
// order until the queue is empty). Jobs wait in one FIFO. Idle threads sleep
// on their own condition variable; the most recently idle is woken first, and
// only one at a time is on its way to the waiting jobs.
#include "platform/dispatch/dispatch.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/thread_annotations.h"

namespace companion::dispatch {

namespace {

// Waits on `cv` with `mu` held by the caller (through MutexLock or lock()).
void waitOn(std::condition_variable& cv, Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv.wait(lock);
    lock.release();
}

// False on timeout. A deadline of time_point::max() waits without one.
bool waitOnUntil(std::condition_variable& cv, Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    if (deadline == Clock::time_point::max()) {
        waitOn(cv, mu);
        return true;
    }
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    const bool woken = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
}

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "dispatch: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Blocks are called through here: an exception escaping a block ends the
// process at the throw, with the runtime's message naming the exception.
void runBlock(Block& block) noexcept { block(); }

// The queues the calling thread is running blocks of, innermost first, so
// that a sync() nested in another queue's block sees every queue it holds.
struct Frame {
    const void* queue;
    const Frame* outer;
};
thread_local const Frame* tlsCurrent = nullptr;

class ScopedCurrent {
public:
    explicit ScopedCurrent(const void* queue) : frame_{queue, tlsCurrent} { tlsCurrent = &frame_; }
    ~ScopedCurrent() { tlsCurrent = frame_.outer; }
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;

private:
    Frame frame_;
};

bool onCurrentStack(const void* queue) {
    for (const Frame* f = tlsCurrent; f != nullptr; f = f->outer) {
        if (f->queue == queue) return true;
    }
    return false;
}

// A one-shot flag to wait for. set() and the waiter's return may race with
// the waiter destroying it, which is why set() notifies under the lock.
class Event {
public:
    void set() {
        MutexLock lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    void wait() {
        MutexLock lock(mu_);
        while (!set_) waitOn(cv_, mu_);
    }

private:
    Mutex mu_;
    std::condition_variable cv_;
    bool set_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Queue> sharedQueue(Queue& queue) {
    std::shared_ptr<Queue> shared = queue.weak_from_this().lock();
    if (!shared) fatal("a queue given to after() or notify() must be owned by a std::shared_ptr");
    return shared;
}

void setThreadName(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts a detached thread; false (after saying why) when the system refuses.
template <class F>
bool startThread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "dispatch: cannot start a thread: %s\n", e.what());
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue state

struct SerialQueue::State {
    struct Item {
        Block block;
        Event* syncWaiter = nullptr;  // a sync() caller waiting for its turn
    };

    Mutex mu;
    std::deque<Item> items GUARDED_BY(mu);
    // True while a pool job drains the queue or a sync() caller holds it.
    // INVARIANT: false implies `items` is empty.
    bool scheduled GUARDED_BY(mu) = false;
};

struct ConcurrentQueue::State {};

namespace {

// ---------------------------------------------------------------------------
// The pool

struct Job {
    std::shared_ptr<SerialQueue::State> serial;          // drain this queue, or
    std::shared_ptr<ConcurrentQueue::State> concurrent;  // run `block` as one of its blocks
    Block block;
};

void drainSerial(const std::shared_ptr<SerialQueue::State>& state);

class Pool {
public:
    static constexpr std::size_t kMaxThreads = 1024;
    // Idle threads beyond this many exit after the idle timeout.
    static constexpr std::size_t kWarmThreads = 2;
    // Beyond the soft limit, a thread is added when no waiting job was taken
    // for this long: the running blocks are then blocked or long.
    static constexpr auto kStallInterval = std::chrono::milliseconds(1);

    static Pool& instance() {
        static Pool* pool = new Pool;  // never destroyed: detached threads use it until exit
        return *pool;
    }

    void submit(Job job) EXCLUDES(mu_) {
        Action action;
        {
            MutexLock lock(mu_);
            jobs_.push_back(std::move(job));
            waiting_.store(jobs_.size(), std::memory_order_relaxed);
            action = requestThread();
        }
        act(action);
    }

    // True when jobs wait for a thread; a draining serial queue then yields.
    bool hasWaiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }

    PoolStats stats() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return PoolStats{threads_, idle_.size()};
    }

    void setIdleTimeout(Clock::duration timeout) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        idleTimeout_ = timeout;
        for (Worker* w : idle_) w->cv.notify_one();
    }

private:
    // One per pool thread; recycled, never freed, so that a late notify()
    // never touches freed memory. Fields guarded by mu_.
    struct Worker {
        std::condition_variable cv;
        bool woken = false;  // taken off idle_ by a waker, which counted it in waking_
    };

    // What to do once mu_ is released.
    struct Action {
        Worker* wake = nullptr;
        Worker* spawn = nullptr;
        bool superviseGrowth = false;
    };

    Pool() {
        // The CPUs this process may use, not those of the machine.
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        softLimit_ = std::max<std::size_t>(4, 2 * static_cast<std::size_t>(cpus));
    }

    // Sends one more thread to the waiting jobs unless one is on its way
    // already: that one, once it has taken a job, sends the next (so a burst
    // of jobs costs one wake-up per thread, not per job).
    Action requestThread() REQUIRES(mu_) {
        Action action;
        if (jobs_.empty() || waking_ > 0) return action;
        if (!idle_.empty()) {
            action.wake = idle_.back();
            idle_.pop_back();
            action.wake->woken = true;
            ++waking_;
        } else if (threads_ < softLimit_) {
            action.spawn = reserveWorker();
        } else if (!supervisorArmed_) {
            supervisorArmed_ = true;
            action.superviseGrowth = true;
        }
        return action;
    }

    void act(const Action& action) EXCLUDES(mu_) {
        if (action.wake != nullptr) action.wake->cv.notify_one();
        if (action.spawn != nullptr) startWorker(action.spawn);
        if (action.superviseGrowth) {
            std::call_once(supervisorStarted_, [this] {
                if (!startThread([this] { supervise(); })) fatal("cannot start the pool's supervisor");
            });
            supervisorCv_.notify_one();
        }
    }

    // Counts a new thread, on its way like a woken one; the caller starts it
    // with startWorker(). REQUIRES: threads_ < kMaxThreads.
    Worker* reserveWorker() REQUIRES(mu_) {
        ++threads_;
        ++waking_;
        if (free_.empty()) return new Worker;
        Worker* w = free_.back();
        free_.pop_back();
        return w;
    }

    void startWorker(Worker* w) EXCLUDES(mu_) {
        if (startThread([this, w] { work(w); })) return;
        MutexLock lock(mu_);
        --threads_;
        --waking_;
        free_.push_back(w);
        if (threads_ == 0) fatal("cannot start a pool thread");
    }

    void work(Worker* w) EXCLUDES(mu_) {
        setThreadName("dispatch-pool");
        mu_.lock();
        --waking_;
        for (;;) {
            if (jobs_.empty()) {
                if (!waitIdle(w)) break;
                continue;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            waiting_.store(jobs_.size(), std::memory_order_relaxed);
            ++taken_;
            const Action action = requestThread();
            mu_.unlock();
            act(action);
            run(job);
            job = Job{};  // the block's captures die outside the lock
            mu_.lock();
        }
        --threads_;
        free_.push_back(w);
        mu_.unlock();
    }

    // Parks `w` until there is work for it (true) or it should exit (false).
    bool waitIdle(Worker* w) REQUIRES(mu_) {
        idle_.push_back(w);
        Clock::time_point since = Clock::now();
        for (;;) {
            const bool notified = waitOnUntil(w->cv, mu_, since + idleTimeout_);
            if (w->woken) {
                w->woken = false;
                --waking_;
                return true;
            }
            const bool timedOut = !notified && Clock::now() >= since + idleTimeout_;
            if (!jobs_.empty() || (timedOut && threads_ > kWarmThreads)) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), w));
                return !jobs_.empty();
            }
            if (timedOut) since = Clock::now();  // a warm thread: wait another period
        }
    }

    static void run(Job& job) {
        if (job.serial) {
            drainSerial(job.serial);
        } else {
            ScopedCurrent current(job.concurrent.get());
            runBlock(job.block);
        }
    }

    // Work is waiting and no thread is on its way to it.
    bool starved() const REQUIRES(mu_) { return !jobs_.empty() && waking_ == 0 && idle_.empty(); }

    void supervise() EXCLUDES(mu_) {
        setThreadName("dispatch-grow");
        mu_.lock();
        bool warned = false;
        for (;;) {
            if (!starved()) {
                supervisorArmed_ = false;
                waitOn(supervisorCv_, mu_);
                continue;
            }
            const std::uint64_t seen = taken_;
            waitOnUntil(supervisorCv_, mu_, Clock::now() + kStallInterval);
            if (!starved() || taken_ != seen) continue;
            if (threads_ >= kMaxThreads) {
                if (!warned) std::fprintf(stderr, "dispatch: %zu pool threads busy, work is waiting\n", threads_);
                warned = true;
                waitOnUntil(supervisorCv_, mu_, Clock::now() + std::chrono::milliseconds(100));
                continue;
            }
            Worker* w = reserveWorker();
            mu_.unlock();
            startWorker(w);
            mu_.lock();
        }
    }

    Mutex mu_;
    std::deque<Job> jobs_ GUARDED_BY(mu_);
    std::vector<Worker*> idle_ GUARDED_BY(mu_);  // most recently idle last
    std::vector<Worker*> free_ GUARDED_BY(mu_);
    std::size_t threads_ GUARDED_BY(mu_) = 0;  // including ones still starting
    std::size_t waking_ GUARDED_BY(mu_) = 0;   // woken or starting, not yet looking for jobs
    std::uint64_t taken_ GUARDED_BY(mu_) = 0;  // jobs taken so far
    Clock::duration idleTimeout_ GUARDED_BY(mu_) = std::chrono::seconds(5);
    std::size_t softLimit_ = 4;
    std::atomic<std::size_t> waiting_{0};

    std::condition_variable supervisorCv_;
    bool supervisorArmed_ GUARDED_BY(mu_) = false;
    std::once_flag supervisorStarted_;
};

// Runs the queue's blocks in order until it is empty, a sync() caller's turn
// comes, or (after a batch) other jobs wait for a thread.
void drainSerial(const std::shared_ptr<SerialQueue::State>& state) {
    constexpr int kBatch = 64;
    SerialQueue::State& s = *state;
    ScopedCurrent current(&s);
    for (int ran = 0;; ++ran) {
        SerialQueue::State::Item item;
        bool yield = false;
        {
            MutexLock lock(s.mu);
            if (s.items.empty()) {
                s.scheduled = false;
                return;
            }
            yield = ran >= kBatch && Pool::instance().hasWaiting();
            if (!yield) {
                item = std::move(s.items.front());
                s.items.pop_front();
            }
        }
        if (yield) {
            Pool::instance().submit(Job{state, nullptr, nullptr});  // keeps `scheduled`
            return;
        }
        if (item.syncWaiter != nullptr) {
            item.syncWaiter->set();  // the queue now belongs to that caller
            return;
        }
        runBlock(item.block);
    }
}

// Ends a sync() caller's hold of the queue.
void releaseSerial(const std::shared_ptr<SerialQueue::State>& state) {
    {
        MutexLock lock(state->mu);
        if (state->items.empty()) {
            state->scheduled = false;
            return;
        }
    }
    Pool::instance().submit(Job{state, nullptr, nullptr});
}

// ---------------------------------------------------------------------------
// Timers

class Timers {
public:
    static Timers& instance() {
        static Timers* timers = new Timers;  // never destroyed, like the pool
        return *timers;
    }

    void add(Clock::time_point due, std::shared_ptr<Queue> target, Block block, std::shared_ptr<WorkItem> item)
        EXCLUDES(mu_) {
        bool earliest = false;
        {
            MutexLock lock(mu_);
            if (!started_) {
                started_ = true;
                if (!startThread([this] { loop(); })) fatal("cannot start the timer thread");
            }
            heap_.push_back(Entry{due, seq_++, std::move(target), std::move(block), std::move(item)});
            std::push_heap(heap_.begin(), heap_.end(), later);
            earliest = heap_.front().seq == seq_ - 1;
        }
        if (earliest) cv_.notify_one();
    }

private:
    struct Entry {
        Clock::time_point due;
        std::uint64_t seq;  // keeps entries of one deadline in submission order
        std::shared_ptr<Queue> target;
        Block block;
        std::shared_ptr<WorkItem> item;
    };

    static bool later(const Entry& a, const Entry& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

    void loop() EXCLUDES(mu_) {
        setThreadName("dispatch-timer");
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // wake at the deadline, not up to 50 µs after
        mu_.lock();
        for (;;) {
            if (heap_.empty()) {
                waitOn(cv_, mu_);
                continue;
            }
            if (Clock::now() < heap_.front().due) {
                waitOnUntil(cv_, mu_, heap_.front().due);
                continue;
            }
            std::pop_heap(heap_.begin(), heap_.end(), later);
            Entry entry = std::move(heap_.back());
            heap_.pop_back();
            mu_.unlock();
            if (entry.item) {
                entry.target->async(entry.item);  // posts nothing if cancelled
            } else {
                entry.target->async(std::move(entry.block));
            }
            entry = Entry{};
            mu_.lock();
        }
    }

    Mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> heap_ GUARDED_BY(mu_);
    std::uint64_t seq_ GUARDED_BY(mu_) = 0;
    bool started_ GUARDED_BY(mu_) = false;
};

// ---------------------------------------------------------------------------
// The main queue

// 0 until runMainLoop() runs; then the thread id of its thread.
std::atomic<pid_t> gMainThread{0};

class MainQueue final : public Queue {
public:
    MainQueue() : Queue("main", QoS::userInteractive) {}

    void async(Block block) override {
        std::shared_ptr<const std::function<void()>> wakeup;
        {
            MutexLock lock(mu_);
            blocks_.push_back(std::move(block));
            wakeup = wakeup_;
        }
        cv_.notify_one();
        if (wakeup) (*wakeup)();
    }
    using Queue::async;

    bool isCurrent() const override { return isMainThread() || onCurrentStack(this); }

    void setWakeup(std::function<void()> wakeup) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        wakeup_ = wakeup ? std::make_shared<const std::function<void()>>(std::move(wakeup)) : nullptr;
    }

    void run() EXCLUDES(mu_) {
        gMainThread.store(gettid(), std::memory_order_relaxed);
        ScopedCurrent current(this);
        mu_.lock();
        for (;;) {
            if (stop_) break;
            if (blocks_.empty()) {
                waitOn(cv_, mu_);
                continue;
            }
            Block block = std::move(blocks_.front());
            blocks_.pop_front();
            mu_.unlock();
            runBlock(block);
            block = nullptr;
            mu_.lock();
        }
        stop_ = false;
        mu_.unlock();
    }

    void stop() EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

    void drain() EXCLUDES(mu_) {
        ScopedCurrent current(this);
        std::size_t count = 0;
        {
            MutexLock lock(mu_);
            count = blocks_.size();
        }
        for (; count > 0; --count) {
            Block block;
            {
                MutexLock lock(mu_);
                if (blocks_.empty()) return;
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            runBlock(block);
        }
    }

private:
    Mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> blocks_ GUARDED_BY(mu_);
    bool stop_ GUARDED_BY(mu_) = false;
    // Shared so that a call in progress survives its replacement.
    std::shared_ptr<const std::function<void()>> wakeup_ GUARDED_BY(mu_);
};

MainQueue& mainQueueImpl() {
    static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **queue;
}

std::shared_ptr<ConcurrentQueue> makeGlobalQueue(QoS qos) {
    static constexpr const char* kLabels[] = {"global.background", "global.utility", "global.standard",
                                              "global.userInitiated", "global.userInteractive"};
    return ConcurrentQueue::create(kLabels[static_cast<std::size_t>(qos)], qos);
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue

void Queue::sync(Block block) {
    if (isCurrent()) {
        runBlock(block);
        return;
    }
    Event done;
    async([&block, &done] {
        runBlock(block);
        done.set();
    });
    done.wait();
}

void Queue::async(const std::shared_ptr<WorkItem>& item) {
    if (!item || item->isCancelled()) return;
    async([item] { item->perform(); });
}

void Queue::after(Clock::duration delay, Block block) {
    if (delay <= Clock::duration::zero()) {
        async(std::move(block));
        return;
    }
    Timers::instance().add(Clock::now() + delay, sharedQueue(*this), std::move(block), nullptr);
}

void Queue::after(Clock::duration delay, const std::shared_ptr<WorkItem>& item) {
    if (!item || item->isCancelled()) return;
    if (delay <= Clock::duration::zero()) {
        async(item);
        return;
    }
    Timers::instance().add(Clock::now() + delay, sharedQueue(*this), nullptr, item);
}

// ---------------------------------------------------------------------------
// SerialQueue

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QoS qos) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), qos));
}

SerialQueue::SerialQueue(std::string label, QoS qos)
    : Queue(std::move(label), qos), state_(std::make_shared<State>()) {}

// Submitted blocks keep the state alive; they run after the queue is gone.
SerialQueue::~SerialQueue() = default;

void SerialQueue::async(Block block) {
    {
        MutexLock lock(state_->mu);
        state_->items.push_back(State::Item{std::move(block), nullptr});
        if (state_->scheduled) return;  // the running drain will take it
        state_->scheduled = true;
    }
    Pool::instance().submit(Job{state_, nullptr, nullptr});
}

void SerialQueue::sync(Block block) {
    if (isCurrent()) {
        runBlock(block);
        return;
    }
    Event turn;
    bool wait = false;
    {
        MutexLock lock(state_->mu);
        if (state_->scheduled) {
            state_->items.push_back(State::Item{nullptr, &turn});
            wait = true;
        } else {
            state_->scheduled = true;  // idle: take it without a thread hop
        }
    }
    if (wait) turn.wait();
    {
        ScopedCurrent current(state_.get());
        runBlock(block);
    }
    releaseSerial(state_);
}

bool SerialQueue::isCurrent() const { return onCurrentStack(state_.get()); }

// ---------------------------------------------------------------------------
// ConcurrentQueue

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string label, QoS qos) {
    return std::shared_ptr<ConcurrentQueue>(new ConcurrentQueue(std::move(label), qos));
}

ConcurrentQueue::ConcurrentQueue(std::string label, QoS qos)
    : Queue(std::move(label), qos), state_(std::make_shared<State>()) {}

ConcurrentQueue::~ConcurrentQueue() = default;

void ConcurrentQueue::async(Block block) { Pool::instance().submit(Job{nullptr, state_, std::move(block)}); }

void ConcurrentQueue::sync(Block block) {
    ScopedCurrent current(state_.get());
    runBlock(block);
}

bool ConcurrentQueue::isCurrent() const { return onCurrentStack(state_.get()); }

std::shared_ptr<ConcurrentQueue> globalQueue(QoS qos) {
    static auto* queues = new std::shared_ptr<ConcurrentQueue>[5] {
        makeGlobalQueue(QoS::background), makeGlobalQueue(QoS::utility), makeGlobalQueue(QoS::standard),
            makeGlobalQueue(QoS::userInitiated), makeGlobalQueue(QoS::userInteractive)
    };
    return queues[static_cast<std::size_t>(qos)];
}

// ---------------------------------------------------------------------------
// Main queue

std::shared_ptr<Queue> mainQueue() { return mainQueueImpl().shared_from_this(); }

void runMainLoop() { mainQueueImpl().run(); }

void stopMainLoop() { mainQueueImpl().stop(); }

void drainMainQueue() { mainQueueImpl().drain(); }

void setMainQueueWakeup(std::function<void()> wakeup) { mainQueueImpl().setWakeup(std::move(wakeup)); }

bool isMainThread() {
    const pid_t main = gMainThread.load(std::memory_order_relaxed);
    return gettid() == (main != 0 ? main : getpid());
}

// ---------------------------------------------------------------------------
// WorkItem

struct WorkItem::State {
    Mutex mu;
    std::condition_variable cv;
    Block block GUARDED_BY(mu);
    bool cancelled GUARDED_BY(mu) = false;
    bool started GUARDED_BY(mu) = false;
    bool finished GUARDED_BY(mu) = false;

    // The item will not run, or has run.
    bool settled() const REQUIRES(mu) { return finished || (cancelled && !started); }
};

std::shared_ptr<WorkItem> WorkItem::create(Block block) {
    return std::shared_ptr<WorkItem>(new WorkItem(std::move(block)));
}

WorkItem::WorkItem(Block block) : state_(std::make_shared<State>()) {
    MutexLock lock(state_->mu);
    state_->block = std::move(block);
}

void WorkItem::cancel() {
    Block dropped;  // the captures die outside the lock
    MutexLock lock(state_->mu);
    if (!state_->started) dropped = std::move(state_->block);
    state_->cancelled = true;
    state_->cv.notify_all();
}

bool WorkItem::isCancelled() const {
    MutexLock lock(state_->mu);
    return state_->cancelled;
}

void WorkItem::perform() {
    Block block;
    {
        MutexLock lock(state_->mu);
        if (state_->cancelled || state_->started) return;
        state_->started = true;
        block = std::move(state_->block);
    }
    runBlock(block);
    block = nullptr;
    MutexLock lock(state_->mu);
    state_->finished = true;
    state_->cv.notify_all();
}

bool WorkItem::waitUntil(Clock::time_point deadline) {
    MutexLock lock(state_->mu);
    while (!state_->settled()) {
        if (!waitOnUntil(state_->cv, state_->mu, deadline)) return state_->settled();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Group

struct Group::State {
    Mutex mu;
    std::condition_variable cv;
    long count GUARDED_BY(mu) = 0;
    std::vector<std::pair<std::shared_ptr<Queue>, Block>> notifications GUARDED_BY(mu);
};

namespace {

void leaveGroup(Group::State& s) {
    std::vector<std::pair<std::shared_ptr<Queue>, Block>> due;
    {
        MutexLock lock(s.mu);
        if (s.count <= 0) fatal("Group::leave() without a matching enter()");
        if (--s.count > 0) return;
        due.swap(s.notifications);
        s.cv.notify_all();
    }
    for (auto& [queue, block] : due) queue->async(std::move(block));
}

}  // namespace

Group::Group() : state_(std::make_shared<State>()) {}

// Blocks in flight keep the state; their notifications still run.
Group::~Group() = default;

void Group::enter() {
    MutexLock lock(state_->mu);
    ++state_->count;
}

void Group::leave() { leaveGroup(*state_); }

void Group::async(Queue& queue, Block block) {
    enter();
    queue.async([state = state_, block = std::move(block)]() mutable {
        runBlock(block);
        leaveGroup(*state);
    });
}

bool Group::waitUntil(Clock::time_point deadline) {
    MutexLock lock(state_->mu);
    while (state_->count > 0) {
        if (!waitOnUntil(state_->cv, state_->mu, deadline)) return state_->count == 0;
    }
    return true;
}

void Group::wait() { waitUntil(Clock::time_point::max()); }

void Group::notify(Queue& queue, Block block) {
    {
        MutexLock lock(state_->mu);
        if (state_->count > 0) {
            state_->notifications.emplace_back(sharedQueue(queue), std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

// ---------------------------------------------------------------------------
// Semaphore

struct Semaphore::State {
    Mutex mu;
    std::condition_variable cv;
    long count GUARDED_BY(mu) = 0;
    long waiters GUARDED_BY(mu) = 0;
};

Semaphore::Semaphore(long initial) : state_(std::make_unique<State>()) {
    MutexLock lock(state_->mu);
    state_->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    MutexLock lock(state_->mu);
    ++state_->count;
    if (state_->waiters > 0) state_->cv.notify_one();
}

void Semaphore::wait() { waitUntil(Clock::time_point::max()); }

bool Semaphore::waitUntil(Clock::time_point deadline) {
    MutexLock lock(state_->mu);
    ++state_->waiters;
    while (state_->count <= 0) {
        if (!waitOnUntil(state_->cv, state_->mu, deadline) && state_->count <= 0) {
            --state_->waiters;
            return false;
        }
    }
    --state_->waiters;
    --state_->count;
    return true;
}

// ---------------------------------------------------------------------------

PoolStats poolStats() { return Pool::instance().stats(); }

void setPoolIdleTimeoutForTesting(Clock::duration timeout) { Pool::instance().setIdleTimeout(timeout); }

}  // namespace companion::dispatch
