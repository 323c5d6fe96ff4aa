#include "platform/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/locations.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "platform/xpc_peer.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace companion::xpc {

namespace {

// Replies coalesced while a read's frames are handled are sent early once
// they reach this size.
constexpr std::size_t kCoalesceLimit = 64u << 10;
// What a client asks of its socket at least in one read.
constexpr std::size_t kClientReadBytes = 64u << 10;

using platform::errnoText;

// The queue of one connection: blocks posted from anywhere, run by the
// connection's thread between frames. After the connection ends, blocks
// still posted run on an ordinary serial queue.
class ConnectionQueue final : public dispatch::Queue {
public:
    explicit ConnectionQueue(int wakeFd) : Queue("companion.connection", dispatch::QoS::userInitiated), wakeFd_(wakeFd) {}

    void async(dispatch::Block block) override {
        std::shared_ptr<dispatch::SerialQueue> fallback;
        {
            MutexLock lock(mutex_);
            if (!closed_) {
                const bool wasEmpty = blocks_.empty();
                blocks_.push_back(std::move(block));
                if (wasEmpty && !onRunner()) wake();
                return;
            }
            if (!fallback_) fallback_ = dispatch::SerialQueue::create(label(), qos());
            fallback = fallback_;
        }
        fallback->async(std::move(block));
    }
    using Queue::async;

    bool isCurrent() const override {
        if (onRunner()) return true;
        MutexLock lock(mutex_);
        return fallback_ && fallback_->isCurrent();
    }

    // Connection thread only.
    void bindRunner() { runner_.store(std::this_thread::get_id(), std::memory_order_release); }
    void drain() {
        for (;;) {
            std::deque<dispatch::Block> batch;
            {
                MutexLock lock(mutex_);
                if (blocks_.empty()) return;
                batch.swap(blocks_);
            }
            for (auto& b : batch) b();
        }
    }
    void close() {
        drain();
        {
            MutexLock lock(mutex_);
            closed_ = true;
            runner_.store(std::thread::id(), std::memory_order_release);
        }
        drain();
    }

private:
    bool onRunner() const { return runner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    int wakeFd_;
    std::atomic<std::thread::id> runner_{};
    mutable Mutex mutex_;
    std::deque<dispatch::Block> blocks_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<dispatch::SerialQueue> fallback_ GUARDED_BY(mutex_);
};

}  // namespace

// ---- What the listener and its connections share

// Bounds shared by the listener and the connections it admitted (which may
// outlive it): connection slots per process and in all, and the input budget
// for large frames.
struct ListenerShared {
    ListenerShared(int perProcessLimit, int totalLimit, std::size_t budget)
        : maxPerProcess(perProcessLimit), maxTotal(totalLimit), inputBudget(budget) {}

    const int maxPerProcess;
    const int maxTotal;
    const std::size_t inputBudget;
    std::atomic<std::size_t> inputReserved{0};

    Mutex mutex;
    std::map<pid_t, int> perProcess GUARDED_BY(mutex);
    int total GUARDED_BY(mutex) = 0;

    // Empty when a slot was taken for `pid`; else why not.
    std::string takeSlot(pid_t pid) {
        MutexLock lock(mutex);
        if (total >= maxTotal) return "too many connections";
        int& mine = perProcess[pid];
        if (mine >= maxPerProcess) return "too many connections from one process";
        ++mine;
        ++total;
        return {};
    }
    void releaseSlot(pid_t pid) {
        MutexLock lock(mutex);
        auto it = perProcess.find(pid);
        if (it != perProcess.end() && --it->second <= 0) perProcess.erase(it);
        --total;
    }
    int connections() {
        MutexLock lock(mutex);
        return total;
    }
    bool reserveInput(std::size_t n) {
        std::size_t used = inputReserved.load(std::memory_order_relaxed);
        do {
            if (n > inputBudget || used > inputBudget - n) return false;
        } while (!inputReserved.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void releaseInput(std::size_t n) { inputReserved.fetch_sub(n, std::memory_order_relaxed); }
};

// ---- Connection

struct Connection::Impl {
    int fd = -1;
    int wakeFd = -1;
    std::shared_ptr<AdmittedPeer> peer;
    std::shared_ptr<ListenerShared> shared;
    bool holdsSlot = false;
    std::shared_ptr<ConnectionQueue> queue;
    std::shared_ptr<ExportedObject> exported;
    std::function<void()> invalidationHandler;
    std::atomic<bool> resumed{false};
    std::atomic<bool> stopRequested{false};

    // Connection thread only.
    FrameBuffer in{kMaxFramePayload};
    std::size_t reservedInput = 0;  // from the shared budget, for the frame at the front
    std::string token;              // the admission token, until echoed
    bool peerClosed = false;
    // Each read carries a pidfd of its sender, compared by inode with the
    // admitted process's (else only its pid is compared).
    bool senderPidfds = false;
    // The peer of another user than root was non-dumpable at its echo: it
    // must stay so (an exec makes a process dumpable again).
    bool watchDumpable = false;

    mutable Mutex reasonMutex;
    std::string reason GUARDED_BY(reasonMutex);

    mutable Mutex outMutex;
    OutputQueue out GUARDED_BY(outMutex);
    bool outClosed GUARDED_BY(outMutex) = false;
    // True while the connection's thread handles the frames of one read: the
    // replies written meanwhile leave together, in one send, at its end.
    bool coalescing GUARDED_BY(outMutex) = false;
    // True while the connection's thread waits for the socket to take more
    // (it polls for writability): output added meanwhile needs no wake-up.
    bool writeWatched GUARDED_BY(outMutex) = false;

    // Threads waiting for the output to drain (waitForOutputAtMost), and
    // the highest level one of them waits for: a flush that brings the
    // output to it or below wakes them.
    std::condition_variable_any outDrained;
    int drainWaiters GUARDED_BY(outMutex) = 0;
    std::size_t drainLevel GUARDED_BY(outMutex) = 0;

    std::size_t pending() const REQUIRES(outMutex) { return out.size(); }

    // Writes what it can without blocking. False on a dead socket.
    bool flush() REQUIRES(outMutex) {
        if (!out.flush(fd)) return false;
        if (drainWaiters > 0 && pending() <= drainLevel) outDrained.notify_all();
        return true;
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void releaseInput() {
        if (reservedInput > 0 && shared) shared->releaseInput(reservedInput);
        reservedInput = 0;
    }
    void releaseSlot() {
        if (holdsSlot && shared) shared->releaseSlot(peer ? peer->pid() : -1);
        holdsSlot = false;
    }
};

Connection::Connection(int fd, std::shared_ptr<AdmittedPeer> peer, std::shared_ptr<ListenerShared> shared,
                       std::string executablePath, std::string signingIdentifier)
    : impl_(std::make_unique<Impl>()),
      pid_(peer ? peer->pid() : -1),
      uid_(peer ? peer->uid() : static_cast<uid_t>(-1)),
      executablePath_(std::move(executablePath)),
      signingIdentifier_(std::move(signingIdentifier)) {
    impl_->fd = fd;
    impl_->peer = std::move(peer);
    impl_->shared = std::move(shared);
    impl_->holdsSlot = impl_->shared != nullptr;
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->queue = std::make_shared<ConnectionQueue>(impl_->wakeFd);
}

Connection::~Connection() {
    // A queue that outlives its connection must not wake a closed descriptor.
    impl_->queue->close();
    impl_->releaseInput();
    impl_->releaseSlot();
    if (impl_->fd >= 0) ::close(impl_->fd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) { impl_->exported = std::move(object); }

void Connection::setInvalidationHandler(std::function<void()> handler) { impl_->invalidationHandler = std::move(handler); }

std::shared_ptr<dispatch::Queue> Connection::queue() const { return impl_->queue; }

void Connection::resume() {
    Impl& d = *impl_;
    if (d.resumed.exchange(true)) return;
    // The token leaves first, before anything the delegate may send.
    d.token.resize(kAdmissionTokenSize);
    if (::getrandom(d.token.data(), d.token.size(), 0) != static_cast<ssize_t>(d.token.size())) {
        noteReason("no randomness for the admission token");
        d.stopRequested.store(true);
    }
    {
        MutexLock lock(d.outMutex);
        d.out.prependFrame(d.token);
    }
    try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error& e) {
        // Out of tasks: this connection is refused; the agent lives on.
        noteReason(std::string("cannot start the connection's thread: ") + e.what());
        invalidated_.store(true, std::memory_order_release);
        finish();
    }
}

std::string Connection::invalidationReason() const {
    MutexLock lock(impl_->reasonMutex);
    return impl_->reason;
}

void Connection::noteReason(std::string_view reason) {
    MutexLock lock(impl_->reasonMutex);
    if (impl_->reason.empty() && !reason.empty()) impl_->reason = reason;
}

void Connection::invalidate(std::string_view reason) {
    noteReason(reason.empty() ? std::string_view("invalidated") : reason);
    impl_->stopRequested.store(true, std::memory_order_release);
    if (!impl_->resumed.load()) {
        // Never started: nothing runs on its queue, so end it here.
        if (!invalidated_.exchange(true)) {
            {
                MutexLock lock(impl_->outMutex);
                impl_->outClosed = true;
            }
            ::shutdown(impl_->fd, SHUT_RDWR);
            impl_->releaseSlot();
        }
        return;
    }
    impl_->wake();
}

namespace {

// Adds bytes to the connection's output (`append` does, given the output
// queue), writes what the socket takes at once, and wakes the connection's
// thread to write the rest.
template <class Append>
bool queueOutput(Connection& connection, Connection::Impl& d, Append&& append) {
    bool overflow = false;
    bool needWake = false;
    {
        MutexLock lock(d.outMutex);
        if (d.outClosed) return false;
        const bool wasEmpty = d.pending() == 0;
        append(d.out);
        if (d.coalescing ? d.pending() >= kCoalesceLimit : wasEmpty) {
            if (!d.flush()) {
                d.outClosed = true;
                overflow = true;
            }
        }
        if (d.pending() > kOutputHardLimit) overflow = true;
        // The connection's thread polls for writability only when told.
        needWake = d.pending() > 0 && !d.writeWatched && !d.queue->isCurrent();
    }
    if (overflow) {
        connection.invalidate("peer stopped reading");
        return false;
    }
    if (needWake) d.wake();
    return true;
}

}  // namespace

bool Connection::send(std::string_view payload) {
    // A message the peer could never take ends the connection, as an
    // oversized message does on the platform: dropped alone, it would leave
    // the peer waiting for a reply that never comes.
    if (payload.size() > kMaxFramePayload) {
        invalidate("message too large to send");
        return false;
    }
    return queueOutput(*this, *impl_, [payload](OutputQueue& out) { out.appendFrame(payload); });
}

bool Connection::sendFramed(std::string& framed) {
    for (std::size_t at = 0; at < framed.size();) {
        const bool whole = framed.size() - at >= kFrameHeaderSize;
        const std::size_t length = whole ? frameLengthAt(framed, at) : 0;
        if (length > kMaxFramePayload) {
            framed.clear();
            invalidate("message too large to send");
            return false;
        }
        if (!whole || length == 0 || framed.size() - at - kFrameHeaderSize < length) {
            framed.clear();
            return false;
        }
        at += kFrameHeaderSize + length;
    }
    // The caller's buffer joins the output as it is, and a written one goes
    // back to the caller.
    const bool queued = queueOutput(*this, *impl_, [&framed](OutputQueue& out) { out.adopt(framed); });
    framed.clear();
    return queued;
}

int Connection::peerPidfd() const { return impl_->peer ? impl_->peer->pidfd() : -1; }

std::size_t Connection::pendingOutputBytes() const {
    MutexLock lock(impl_->outMutex);
    return impl_->pending();
}

bool Connection::waitForOutputAtMost(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    Impl& d = *impl_;
    MutexLock lock(d.outMutex);
    ++d.drainWaiters;
    d.drainLevel = std::max(d.drainLevel, bytes);
    bool room = true;
    while (!d.outClosed && d.pending() > bytes) {
        if (d.outDrained.wait_until(d.outMutex, deadline) == std::cv_status::timeout) {
            room = d.outClosed || d.pending() <= bytes;
            break;
        }
    }
    if (--d.drainWaiters == 0) d.drainLevel = 0;
    return room;
}

bool Connection::readInput() {
    Impl& d = *impl_;
    char chunk[65536];
    // Room for the sender's credentials and pidfd, and for nothing else:
    // descriptors a peer attaches are not installed, and the message is
    // refused.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    iovec iov{chunk, sizeof chunk};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(d.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n == 0) {
        noteReason("peer closed");
        d.peerClosed = true;
        return false;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        noteReason(errnoText("receive"));
        return false;
    }
    // The sender of these bytes, as the kernel recorded it when they were
    // written (a read never spans two senders).
    const ucred* sender = nullptr;
    platform::UniqueFd senderPidfd;
    bool foreign = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_PIDFD && c->cmsg_len >= CMSG_LEN(sizeof(int)) &&
                   !senderPidfd.valid()) {
            int pidfd;
            std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            senderPidfd.reset(pidfd);
        } else {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
                for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
            }
            foreign = true;
        }
    }
    if (foreign) {
        noteReason("peer sent control data");
        return false;
    }
    if (sender == nullptr) {
        noteReason("message without sender credentials");
        return false;
    }
    if (sender->pid != d.peer->pid() || sender->uid != d.peer->uid()) {
        noteReason("message from another process (pid " + std::to_string(sender->pid) + ")");
        return false;
    }
    if (d.senderPidfds) {
        // The process itself, not a number that may name another one.
        struct stat st{};
        if (!senderPidfd.valid() || ::fstat(senderPidfd.get(), &st) != 0 || st.st_ino != d.peer->pidfdInode()) {
            noteReason("message from another process (pid " + std::to_string(sender->pid) + ", not the admitted one)");
            return false;
        }
    }
    // A message from the admitted process read while it still runs the
    // admitted image is from that image. Threads of the old image that are
    // still ending keep its address space for a while after an exec (some
    // tens of milliseconds were measured after eight threads had ended), in
    // which the pagemap still reads; the exec also made it dumpable again.
    if (!d.peer->runsAdmittedImage() || (d.watchDumpable && d.peer->procOwner() != uid_t{0})) {
        noteReason(d.peer->hasExited() ? "peer exited" : "peer executed another program");
        return false;
    }
    d.in.append(chunk, static_cast<std::size_t>(n));
    const std::size_t declared = d.in.declaredLength();
    if (!d.token.empty() && declared != 0 && declared != d.token.size()) {
        // Not even shaped like the token: nothing more of it is buffered.
        noteReason("first frame is not the admission token");
        return false;
    }
    return reserveForNextFrame();
}

// A large frame whose header is in takes its bytes from the shared input
// budget before they arrive, so that many half-sent frames cannot add up.
bool Connection::reserveForNextFrame() {
    Impl& d = *impl_;
    const std::size_t declared = d.in.declaredLength();
    if (declared + kFrameHeaderSize > kSmallFrameInput && declared <= kMaxFramePayload && d.reservedInput == 0) {
        if (!d.shared || !d.shared->reserveInput(declared)) {
            noteReason("input budget exhausted");
            return false;
        }
        d.reservedInput = declared;
        d.in.reserveFrame(declared);
    }
    return true;
}

bool Connection::serveFrames() {
    Impl& d = *impl_;
    for (;;) {
        std::span<const std::uint8_t> frame;
        const FrameBuffer::Next next = d.in.next(frame);
        if (next == FrameBuffer::Next::malformed) {
            noteReason(d.in.declaredLength() == 0 ? "empty frame" : "frame longer than the limit");
            return false;
        }
        if (next == FrameBuffer::Next::incomplete) break;
        const std::size_t length = frame.size();
        if (!d.token.empty()) {
            // The peer's first frame: the token, or nothing is served.
            const bool echoed = length == d.token.size() && std::memcmp(frame.data(), d.token.data(), length) == 0;
            d.in.consume(length);
            if (!echoed) {
                noteReason("first frame is not the admission token");
                return false;
            }
            // A debugger that attached after the check, while the peer could
            // still be traced by its user: the peer makes itself
            // non-dumpable before it echoes, so none can attach from here on.
            if (const pid_t tracer = d.peer->tracer(); tracer != 0) {
                noteReason(tracer < 0 ? "peer's status cannot be read"
                                      : "peer is traced by pid " + std::to_string(tracer) + " at its echo");
                return false;
            }
            d.watchDumpable = d.peer->uid() != 0 && d.peer->procOwner() == uid_t{0};
            d.token.clear();
            continue;
        }
        const bool handled = d.exported && d.exported->handleFrame(*this, frame);
        d.in.consume(length);
        if (d.reservedInput > 0) {
            // A large frame is done: its budget and its memory go back.
            d.releaseInput();
            d.in.compact();
        }
        if (!handled) {
            noteReason("frame refused");
            return false;
        }
        if (d.stopRequested.load(std::memory_order_acquire)) return true;
        MutexLock lock(d.outMutex);
        // Stop taking requests from a peer that does not read replies.
        if (d.pending() > kOutputHighWater) break;
    }
    // The next frame may be large: reserve for it now that its header is in.
    return reserveForNextFrame();
}

// Handles the buffered frames, then sends their replies at once: one write
// and one wake-up of the peer for a pipelined batch, the same single write
// as before for one call.
bool Connection::serveBuffered() {
    Impl& d = *impl_;
    {
        MutexLock lock(d.outMutex);
        d.coalescing = true;
    }
    const bool ok = serveFrames();
    MutexLock lock(d.outMutex);
    d.coalescing = false;
    if (!d.outClosed && !d.flush()) {
        d.outClosed = true;
        noteReason("peer stopped reading");
        return false;
    }
    return ok;
}

namespace {

// A client that calls again right after a reply usually does so within a
// few microseconds. Sleeping at once would have its next call wake this
// thread, and on a machine whose idle processors halt (virtual machines)
// each such wake-up crosses processors and costs tens of microseconds. So
// after serving, one connection at a time looks for the next call for a
// short while before sleeping: at most kCallSpin of processor time per
// burst of calls, and never more than one processor for the whole agent.
constexpr auto kCallSpin = std::chrono::microseconds(30);
std::atomic<bool> gSpinning{false};

int awaitNextCallBriefly(pollfd (&fds)[3]) {
    bool expected = false;
    if (!gSpinning.compare_exchange_strong(expected, true, std::memory_order_acquire)) return 0;
    const auto until = std::chrono::steady_clock::now() + kCallSpin;
    int ready = 0;
    do {
        ready = ::poll(fds, 3, 0);
    } while (ready == 0 && std::chrono::steady_clock::now() < until);
    gSpinning.store(false, std::memory_order_release);
    return ready;
}

}  // namespace

void Connection::run() {
    Impl& d = *impl_;
    d.queue->bindRunner();
    // A whole frame (or a length that is refused at once) is buffered.
    auto frameBuffered = [&d] {
        std::span<const std::uint8_t> frame;
        return d.in.next(frame) != FrameBuffer::Next::incomplete;
    };
    {
        MutexLock lock(d.outMutex);
        if (!d.flush()) d.outClosed = true;
    }
    bool served = false;
    while (!d.stopRequested.load(std::memory_order_acquire)) {
        bool wantWrite;
        bool backPressure;
        {
            MutexLock lock(d.outMutex);
            wantWrite = d.pending() > 0;
            backPressure = d.pending() > kOutputHighWater;
            d.writeWatched = wantWrite;
        }
        // Frames already buffered wait only for the peer to drain its replies.
        if (!backPressure && frameBuffered()) {
            if (!serveBuffered()) break;
            d.queue->drain();
            continue;
        }
        pollfd fds[3];
        fds[0] = pollfd{d.fd, static_cast<short>((backPressure ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0)), 0};
        fds[1] = pollfd{d.wakeFd, POLLIN, 0};
        fds[2] = pollfd{d.peer->pidfd(), POLLIN, 0};
        int ready = 0;
        if (served) ready = awaitNextCallBriefly(fds);
        served = false;
        if (ready == 0) ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            noteReason(errnoText("poll"));
            break;
        }
        if (fds[2].revents != 0) {
            noteReason("peer exited");
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(d.wakeFd, &value, sizeof value);
            d.queue->drain();
        }
        if (fds[0].revents & POLLOUT) {
            MutexLock lock(d.outMutex);
            if (!d.flush()) {
                noteReason("peer stopped reading");
                break;
            }
        }
        if (fds[0].revents & POLLIN) {
            if (!readInput() || !serveBuffered()) break;
            served = true;
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            noteReason("connection lost");
            break;
        }
    }
    finish();
}

void Connection::finish() {
    Impl& d = *impl_;
    noteReason("connection lost");
    invalidated_.store(true, std::memory_order_release);
    {
        MutexLock lock(d.outMutex);
        // Replies already written by the handler are flushed best-effort.
        if (!d.outClosed) (void)d.flush();
        d.outClosed = true;
        d.out.clear();
        d.outDrained.notify_all();
    }
    ::shutdown(d.fd, SHUT_RDWR);
    const std::string why = invalidationReason();
    if (why != "peer closed") {
        platform::logLine("connection of pid " + std::to_string(pid_) + " invalidated: " + why);
    }
    d.releaseInput();
    d.in.compact();
    d.releaseSlot();
    d.queue->drain();
    if (auto handler = std::move(d.invalidationHandler)) handler();
    d.invalidationHandler = nullptr;
    d.queue->close();
    d.exported.reset();
}

// ---- Listener

constexpr auto kIdleCheckerLifetime = std::chrono::seconds(3);

struct Listener::Impl {
    ListenerOptions options;
    std::string socketPath;
    int listenFd = -1;
    // Set while listenFd is the inherited socket: accepting waits in poll
    // beside this wake-up pipe, since shutting a shared socket down would
    // shut it for the manager too.
    int wakeRead = -1;
    int wakeWrite = -1;
    ListenerDelegate* delegate = nullptr;
    std::shared_ptr<PeerPolicy> policy;
    std::shared_ptr<ListenerShared> shared;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> admitted{0};
    std::atomic<std::uint64_t> refused{0};
    dev_t socketDev = 0;
    ino_t socketIno = 0;

    // Accepted peers waiting for a check.
    Mutex pendingMutex;
    std::condition_variable_any pendingChanged;
    std::deque<int> pending GUARDED_BY(pendingMutex);
    bool closing GUARDED_BY(pendingMutex) = false;
    // One thread accepts; the others check peers or wait for one to check.
    // A thread that accepted a peer while none was waiting checks it itself
    // and hands accepting to a new thread (see acceptLoop).
    std::vector<std::thread> threads GUARDED_BY(pendingMutex);
    std::size_t idleCheckers GUARDED_BY(pendingMutex) = 0;
};

Listener::Listener(std::string serviceName, ListenerOptions options)
    : serviceName_(std::move(serviceName)), impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->policy = std::make_shared<PeerPolicy>(impl_->options.trustStorePath);
    impl_->policy->setAdmitOwnProcess(impl_->options.admitOwnProcess);
    impl_->shared = std::make_shared<ListenerShared>(std::max(1, impl_->options.maxConnectionsPerProcess),
                                                     std::max(1, impl_->options.maxConnections),
                                                     impl_->options.inputBudget);
}

std::unique_ptr<Listener> Listener::createWithServiceName(std::string serviceName, ListenerOptions options) {
    return std::unique_ptr<Listener>(new Listener(std::move(serviceName), std::move(options)));
}

Listener::~Listener() {
    invalidate();
    if (impl_->options.inheritedSocket >= 0) ::close(impl_->options.inheritedSocket);
}

void Listener::setDelegate(ListenerDelegate* delegate) { impl_->delegate = delegate; }

void Listener::setConnectionCodeSigningRequirement(std::string_view requirement) {
    impl_->policy->setRequirement(requirement);
}

const std::string& Listener::socketPath() const { return impl_->socketPath; }

Listener::Stats Listener::stats() const {
    return Stats{impl_->admitted.load(), impl_->refused.load(), impl_->shared->connections()};
}

bool Listener::resume(std::string* error) {
    Impl& d = *impl_;
    if (d.listenFd >= 0) return true;
    if (d.options.inheritedSocket >= 0) return resumeInherited(error);
    if (d.options.socketPath) {
        d.socketPath = *d.options.socketPath;
    } else {
        std::string why;
        auto path = platform::serviceSocketPath(serviceName_, &why);
        if (!path) {
            if (error) *error = why;
            return false;
        }
        d.socketPath = *path;
    }
    // The socket is bound and listening under a temporary name, then renamed
    // into place, so that it never exists at its path without accepting.
    const std::string temporary = d.socketPath + "." + std::to_string(::getpid()) + ".new";
    auto addressOf = [](const std::string& path, sockaddr_un& addr) {
        addr = sockaddr_un{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return true;
    };
    sockaddr_un addr{};
    sockaddr_un temporaryAddr{};
    if (!addressOf(d.socketPath, addr) || !addressOf(temporary, temporaryAddr)) {
        if (error) *error = "socket path too long: " + d.socketPath;
        return false;
    }
    // Something at the path: a socket left by an agent that is gone is
    // replaced; one that still answers belongs to a running agent; anything
    // else is not ours to remove.
    struct stat existing{};
    if (::lstat(d.socketPath.c_str(), &existing) == 0) {
        bool live = false;
        if (S_ISSOCK(existing.st_mode)) {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (probe >= 0) ::close(probe);
        }
        if (live || !S_ISSOCK(existing.st_mode)) {
            if (error) *error = std::string("bind: ") + std::strerror(EADDRINUSE) + " (" + d.socketPath + ")";
            return false;
        }
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return false;
    }
    ::unlink(temporary.c_str());
    const mode_t oldMask = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&temporaryAddr), sizeof temporaryAddr);
    ::umask(oldMask);
    if (rc < 0 || ::listen(fd, 1024) < 0 || ::rename(temporary.c_str(), d.socketPath.c_str()) < 0) {
        if (error) *error = errnoText("bind") + " (" + d.socketPath + ")";
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    struct stat st{};
    if (::stat(d.socketPath.c_str(), &st) == 0) {
        d.socketDev = st.st_dev;
        d.socketIno = st.st_ino;
    }
    d.listenFd = fd;
    return startAccepting(error);
}

bool Listener::resumeInherited(std::string* error) {
    Impl& d = *impl_;
    const int fd = std::exchange(d.options.inheritedSocket, -1);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = errnoText("pipe");
        ::close(fd);
        return false;
    }
    // Accepting must not block once poll said a peer came: another may have
    // taken it back (a peer that gave up).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Listening again makes us the socket's owner in the credentials that
    // clients read of it (the kernel copies the listener's into each new
    // connection): they check the agent, not the manager that bound it.
    // Peers already queued carry the manager's.
    if (::listen(fd, 1024) != 0) {
        if (error) *error = errnoText("listen");
        ::close(fd);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sun_family == AF_UNIX &&
        length > offsetof(sockaddr_un, sun_path)) {
        d.socketPath.assign(bound.sun_path, ::strnlen(bound.sun_path, length - offsetof(sockaddr_un, sun_path)));
    }
    d.socketDev = 0;
    d.socketIno = 0;
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];
    d.listenFd = fd;
    return startAccepting(error);
}

bool Listener::startAccepting(std::string* error) {
    Impl& d = *impl_;
    // Check threads start as peers arrive (see acceptLoop): a new agent
    // accepts its first client as soon as it listens.
    bool started = false;
    {
        MutexLock lock(d.pendingMutex);
        d.closing = false;
        d.idleCheckers = 0;
        try {
            d.threads.emplace_back([this] { acceptLoop(); });
            started = true;
        } catch (const std::system_error& e) {
            if (error) *error = std::string("cannot start the listener's thread: ") + e.what();
        }
    }
    if (!started) invalidate();
    return started;
}

void Listener::invalidate() {
    Impl& d = *impl_;
    if (d.listenFd < 0 || d.stopping.exchange(true)) return;
    // Closing first: an accept thread waiting for room in the queue of
    // pending checks wakes up and leaves.
    {
        MutexLock lock(d.pendingMutex);
        d.closing = true;
    }
    d.pendingChanged.notify_all();
    const bool inherited = d.wakeWrite >= 0;
    if (inherited) {
        (void)!::write(d.wakeWrite, "x", 1);
    } else {
        ::shutdown(d.listenFd, SHUT_RDWR);
    }
    // Once this returns no delegate call is under way or can start. No
    // thread is added once closing is set (both under the mutex).
    std::vector<std::thread> threads;
    {
        MutexLock lock(d.pendingMutex);
        threads.swap(d.threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
    }
    {
        MutexLock lock(d.pendingMutex);
        for (const int fd : d.pending) ::close(fd);
        d.pending.clear();
    }
    struct stat st{};
    if (!inherited && ::lstat(d.socketPath.c_str(), &st) == 0 && st.st_dev == d.socketDev &&
        st.st_ino == d.socketIno) {
        ::unlink(d.socketPath.c_str());
    }
    if (inherited) {
        // Kept for a later resume(): the socket's path is the manager's.
        d.options.inheritedSocket = d.listenFd;
    } else {
        ::close(d.listenFd);
    }
    d.listenFd = -1;
    if (inherited) {
        ::close(d.wakeRead);
        ::close(d.wakeWrite);
        d.wakeRead = d.wakeWrite = -1;
    }
    d.stopping.store(false);
}

void Listener::acceptLoop() {
    Impl& d = *impl_;
    while (!d.stopping.load(std::memory_order_acquire)) {
        {
            // Bounded: past this many peers waiting for a check, new ones
            // wait in the kernel's backlog.
            MutexLock lock(d.pendingMutex);
            while (!d.closing && static_cast<int>(d.pending.size()) >= std::max(1, d.options.maxPendingChecks)) {
                d.pendingChanged.wait(d.pendingMutex);
            }
            if (d.closing) break;
        }
        if (d.wakeRead >= 0) {
            pollfd watched[2] = {{d.listenFd, POLLIN, 0}, {d.wakeRead, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
            if (watched[1].revents != 0 || d.stopping.load()) break;
            if ((watched[0].revents & POLLIN) == 0) continue;
        }
        const int fd = ::accept4(d.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (d.stopping.load()) break;
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (errno == EINVAL) break;  // shut down
            continue;
        }
        bool checkHere = false;
        {
            MutexLock lock(d.pendingMutex);
            if (d.closing) {
                ::close(fd);
                break;
            }
            // Checks stay off the accepting thread: a waiting checker takes
            // the peer; else, below the limit, this thread checks it (no
            // hand-off, so a new agent's first client is checked at once) and
            // a new thread accepts meanwhile; else the peer waits its turn.
            const auto limit = static_cast<std::size_t>(std::max(1, d.options.checkThreads)) + 1;
            if (d.idleCheckers <= d.pending.size() && d.threads.size() < limit) {
                try {
                    d.threads.emplace_back([this] { acceptLoop(); });
                    checkHere = true;
                } catch (const std::system_error&) {
                    // At the task limit: the checkers running take the queue.
                }
            }
            if (!checkHere && d.threads.size() <= 1) {
                // No checker at all and none can start: refused, not kept.
                refuse(fd, -1, "cannot start a thread to check the peer");
                continue;
            }
            if (!checkHere) d.pending.push_back(fd);
        }
        if (!checkHere) {
            d.pendingChanged.notify_all();
            continue;
        }
        admit(fd);
        checkLoop();
        return;
    }
}

void Listener::checkLoop() {
    Impl& d = *impl_;
    for (;;) {
        int fd = -1;
        {
            MutexLock lock(d.pendingMutex);
            ++d.idleCheckers;
            // A checker idle for a while ends, as pool threads do: a crowd
            // of peers leaves no threads behind.
            const auto idleUntil = std::chrono::steady_clock::now() + kIdleCheckerLifetime;
            bool mayEnd = true;
            while (!d.closing && d.pending.empty()) {
                if (!mayEnd) {
                    d.pendingChanged.wait(d.pendingMutex);
                    continue;
                }
                if (d.pendingChanged.wait_until(d.pendingMutex, idleUntil) != std::cv_status::timeout ||
                    !d.pending.empty() || d.closing) {
                    continue;
                }
                auto self = std::find_if(d.threads.begin(), d.threads.end(), [](const std::thread& t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (self == d.threads.end()) {  // not expected: every listener thread is listed
                    mayEnd = false;
                    continue;
                }
                --d.idleCheckers;
                self->detach();
                d.threads.erase(self);
                return;
            }
            --d.idleCheckers;
            if (d.closing) return;
            fd = d.pending.front();
            d.pending.pop_front();
        }
        d.pendingChanged.notify_all();
        admit(fd);
    }
}

void Listener::refuse(int fd, pid_t pid, std::string_view reason) {
    impl_->refused.fetch_add(1, std::memory_order_relaxed);
    platform::logLine("refused peer pid " + std::to_string(pid) + ": " + std::string(reason));
    ::close(fd);
}

void Listener::admit(int fd) {
    Impl& d = *impl_;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        refuse(fd, -1, "no peer credentials");
        return;
    }
    // Counted before the check, so that a crowd from one process costs no
    // signature checks past its share.
    if (std::string why = d.shared->takeSlot(cred.pid); !why.empty()) {
        refuse(fd, cred.pid, why);
        return;
    }
    PeerCheck check = d.policy->check(fd, d.options.beforePeerCheck);
    // Each message carries its sender from here on: its pid, and a pidfd
    // where the kernel gives one that names the process by its inode.
    const int on = 1;
    if (check.admitted && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        check.admitted = false;
        check.reason = errnoText("cannot ask for sender credentials");
    }
    const bool senderPidfds = check.admitted && check.peer && check.peer->pidfdInode() != 0 &&
                              ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
    if (!check.admitted || check.pid != cred.pid) {
        d.shared->releaseSlot(cred.pid);
        refuse(fd, cred.pid, check.admitted ? "peer changed during its check" : check.reason);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto connection = std::shared_ptr<Connection>(new Connection(fd, std::move(check.peer), d.shared,
                                                                 std::move(check.executablePath),
                                                                 std::move(check.signingIdentifier)));
    connection->impl_->senderPidfds = senderPidfds;
    // Counted before the delegate resumes the connection, so that a peer
    // already served is never missing from the figures.
    d.admitted.fetch_add(1, std::memory_order_relaxed);
    const bool accepted = d.delegate && d.delegate->shouldAcceptNewConnection(*this, connection);
    if (!accepted) {
        d.admitted.fetch_sub(1, std::memory_order_relaxed);
        d.refused.fetch_add(1, std::memory_order_relaxed);
        platform::logLine("refused peer pid " + std::to_string(cred.pid) + ": not accepted by the service");
        connection->invalidate("not accepted by the service");
    }
}

// ---- ClientConnection

namespace {

// A client keeps what it was told out of core files.
void protectClientProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
}

// Client connections of this process not yet closed, and whether this
// process was made non-dumpable by an admission (not by its own choice).
std::atomic<int> gOpenClients{0};
std::atomic<bool> gMadeUndumpable{false};

// Once admitted, no process of our user may trace us, read or write our
// memory or take our descriptors; the agent's handles on us, opened during
// its check, keep working.
void closeToDebuggers() {
    if (::prctl(PR_GET_DUMPABLE) == 1 && ::prctl(PR_SET_DUMPABLE, 0) == 0) gMadeUndumpable.store(true);
}

// A process that is not dumpable hides its /proc entries from an agent of
// our user, which could then not admit it (a new agent, after the last one
// ended). With no connection open, a debugger attaching now gains nothing
// it could not have had before our first admission; it is seen if still
// attached at the check or the echo.
void openToAdmission() {
    if (gOpenClients.load() == 0 && gMadeUndumpable.exchange(false)) ::prctl(PR_SET_DUMPABLE, 1);
}

}  // namespace

ClientConnection::ClientConnection(int fd, std::chrono::milliseconds admissionTimeout)
    : fd_(fd), buffer_(std::make_unique<FrameBuffer>(kMaxFramePayload)), admissionTimeout_(admissionTimeout) {
    gOpenClients.fetch_add(1);
}

std::unique_ptr<ClientConnection> ClientConnection::connectToService(std::string_view serviceName, std::string* error,
                                                                     const ClientOptions& options) {
    std::string why;
    auto path = platform::serviceSocketPath(serviceName, &why);
    if (!path) {
        if (error) *error = why;
        return nullptr;
    }
    return connectToPath(*path, error, options);
}

std::unique_ptr<ClientConnection> ClientConnection::connectToPath(const std::string& socketPath, std::string* error,
                                                                  const ClientOptions& options) {
    protectClientProcess();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + socketPath;
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    openToAdmission();
    const auto giveUp = std::chrono::steady_clock::now() + options.serverStartWait;
    auto pause = std::chrono::milliseconds(20);
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (error) *error = errnoText("socket");
            return nullptr;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
            if (error) *error = errnoText("connect") + " (" + socketPath + ")";
            ::close(fd);
            return nullptr;
        }
        // Nothing is sent before the server is known to be the companion.
        const std::string why = options.authenticateServer ? authenticateServer(fd, options.serverRequirement) : "";
        if (why.empty()) break;
        ::close(fd);
        if (std::chrono::steady_clock::now() + pause > giveUp) {
            if (error) *error = "not the service at " + socketPath + ": " + why;
            return nullptr;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(400));
    }
    auto connection = std::unique_ptr<ClientConnection>(new ClientConnection(fd, options.admissionTimeout));
    if (options.awaitAdmission) {
        const Receive r = connection->admit();
        if (r != Receive::frame) {
            if (error) {
                *error = r == Receive::timeout ? "refused: no admission within the time allowed"
                                               : "refused: the service closed the connection";
            }
            return nullptr;
        }
    }
    return connection;
}

ClientConnection::~ClientConnection() { close(); }

void ClientConnection::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    gOpenClients.fetch_sub(1);
}

ClientConnection::Receive ClientConnection::admit() {
    if (admitted_) return Receive::frame;
    std::span<const std::uint8_t> frame;
    const Receive r = nextFrame(frame, std::chrono::steady_clock::now() + admissionTimeout_);
    if (r != Receive::frame) return r;
    const std::string token(reinterpret_cast<const char*>(frame.data()), frame.size());
    buffer_->consume(viewed_);
    viewed_ = 0;
    if (token.size() != kAdmissionTokenSize) return Receive::malformed;
    // Before the echo: the agent checks at the echo that nothing traces us.
    closeToDebuggers();
    if (!sendFrame(token)) return Receive::malformed;
    admitted_ = true;
    return Receive::frame;
}

bool ClientConnection::sendFrame(std::string_view payload) {
    if (fd_ < 0 || payload.size() > kMaxFramePayload) return false;
    std::string frame;
    frame.reserve(payload.size() + kFrameHeaderSize);
    appendFrameHeader(frame, payload.size());
    frame.append(payload);
    std::size_t off = 0;
    while (off < frame.size()) {
        const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool ClientConnection::send(std::string_view payload) {
    if (!admitted_ && admit() != Receive::frame) return false;
    return sendFrame(payload);
}

bool ClientConnection::fill(std::optional<std::chrono::steady_clock::time_point> deadline, Receive& failure) {
    if (fd_ < 0) {
        failure = Receive::closed;
        return false;
    }
    // With a deadline, the wait goes through poll. After a read that filled
    // the whole chunk more is most likely there (a stream of notifications):
    // it is then tried without waiting first, and poll only when it is not.
    bool tryFirst = fullRead_;
    for (;;) {
        if (deadline && !tryFirst) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                failure = Receive::timeout;
                return false;
            }
        }
        // Straight into the buffer: no copy of what was read.
        const std::span<char> room = buffer_->room(kClientReadBytes);
        const ssize_t n = ::recv(fd_, room.data(), room.size(), deadline && tryFirst ? MSG_DONTWAIT : 0);
        if (n > 0) {
            fullRead_ = static_cast<std::size_t>(n) == room.size();
            buffer_->commit(static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && tryFirst && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            tryFirst = false;
            continue;
        }
        failure = Receive::closed;
        return false;
    }
}

ClientConnection::Receive ClientConnection::nextFrame(std::span<const std::uint8_t>& frame,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (viewed_ > 0) {
        // The frame handed out last is done with now.
        buffer_->consume(viewed_);
        viewed_ = 0;
    }
    for (;;) {
        switch (buffer_->next(frame)) {
            case FrameBuffer::Next::malformed:
                return Receive::malformed;
            case FrameBuffer::Next::frame:
                viewed_ = frame.size();
                return Receive::frame;
            case FrameBuffer::Next::incomplete:
                break;
        }
        Receive failure = Receive::closed;
        if (!fill(deadline, failure)) return failure;
    }
}

ClientConnection::Receive ClientConnection::receive(std::span<const std::uint8_t>& frame,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!admitted_) {
        const Receive r = admit();
        if (r != Receive::frame) return r;
    }
    return nextFrame(frame, deadline);
}

ClientConnection::Receive ClientConnection::receive(std::string& payload,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::span<const std::uint8_t> frame;
    const Receive r = receive(frame, deadline);
    if (r == Receive::frame) payload.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
    return r;
}

}  // namespace companion::xpc
