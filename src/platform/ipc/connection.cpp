// The server side of one admitted connection: its thread, its queue, reading
// and checking each message, framing, and the output queue.
#include "platform/ipc/xpc.h"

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

#include "platform/os/locations.h"
#include "platform/os/log.h"
#include "platform/os/text.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/ipc/peer_check.h"

#include "platform/ipc/listener_shared.h"

namespace companion::xpc {

namespace {

// Replies coalesced while a read's frames are handled are sent early once
// they reach this size.
constexpr std::size_t kCoalesceLimit = 64u << 10;

using platform::errnoText;

// The queue of one connection: blocks posted from anywhere, run by the
// connection's thread between frames. After the connection ends, blocks
// still posted run on an ordinary serial queue.
class ConnectionQueue final : public dispatch::Queue {
public:
    explicit ConnectionQueue(int wakeFd)
        : Queue("companion.connection", dispatch::QoS::userInitiated), wakeFd_(wakeFd) {}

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
                       std::string executablePath, std::string signingIdentifier, bool senderPidfds)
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
    impl_->senderPidfds = senderPidfds;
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

void Connection::setInvalidationHandler(std::function<void()> handler) {
    impl_->invalidationHandler = std::move(handler);
}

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
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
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
        struct stat st {};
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
    if (!d.peer->runsAdmittedImage() || !d.peer->runsAdmittedExecutable() ||
        (d.watchDumpable && d.peer->procOwner() != uid_t{0})) {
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
    // The one line of the agent's log for this connection: a peer that
    // closed or exited ended it; anything else invalidated it.
    const std::string why = invalidationReason();
    const bool peerLeft = why == "peer closed" || why == "peer exited";
    platform::logLine("connection of pid " + std::to_string(pid_) + (peerLeft ? " ended: " : " invalidated: ") + why);
    d.releaseInput();
    d.in.compact();
    d.releaseSlot();
    d.queue->drain();
    if (auto handler = std::move(d.invalidationHandler)) handler();
    d.invalidationHandler = nullptr;
    d.queue->close();
    d.exported.reset();
}

}  // namespace companion::xpc
