#include "platform/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "platform/locations.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"
#include "platform/xpc_peer.h"

namespace companion::xpc {

namespace {

void putLength(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::size_t getLength(const std::uint8_t* p) {
    return static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8) |
           (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
}

// Replies coalesced while a read's frames are handled are sent early once
// they reach this size.
constexpr std::size_t kCoalesceLimit = 64u << 10;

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

// ---- Connection

struct Connection::Impl {
    int fd = -1;
    int wakeFd = -1;
    std::shared_ptr<ConnectionQueue> queue;
    std::shared_ptr<ExportedObject> exported;
    std::function<void()> invalidationHandler;
    std::atomic<bool> resumed{false};
    std::atomic<bool> stopRequested{false};

    mutable Mutex reasonMutex;
    std::string reason GUARDED_BY(reasonMutex);

    mutable Mutex outMutex;
    std::string out GUARDED_BY(outMutex);
    std::size_t outOffset GUARDED_BY(outMutex) = 0;
    bool outClosed GUARDED_BY(outMutex) = false;
    // True while the connection's thread handles the frames of one read: the
    // replies written meanwhile leave together, in one send, at its end.
    bool coalescing GUARDED_BY(outMutex) = false;

    std::size_t pending() const REQUIRES(outMutex) { return out.size() - outOffset; }

    // Writes what it can without blocking. False on a dead socket.
    bool flush() REQUIRES(outMutex) {
        while (outOffset < out.size()) {
            const ssize_t n = ::send(fd, out.data() + outOffset, out.size() - outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                outOffset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;
        }
        if (outOffset == out.size()) {
            out.clear();
            outOffset = 0;
        } else if (outOffset > (256u << 10)) {
            out.erase(0, outOffset);
            outOffset = 0;
        }
        return true;
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
};

Connection::Connection(int fd, pid_t pid, uid_t uid, std::string executablePath, std::string signingIdentifier)
    : impl_(std::make_unique<Impl>()),
      pid_(pid),
      uid_(uid),
      executablePath_(std::move(executablePath)),
      signingIdentifier_(std::move(signingIdentifier)) {
    impl_->fd = fd;
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->queue = std::make_shared<ConnectionQueue>(impl_->wakeFd);
}

Connection::~Connection() {
    // A queue that outlives its connection must not wake a closed descriptor.
    impl_->queue->close();
    if (impl_->fd >= 0) ::close(impl_->fd);
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) { impl_->exported = std::move(object); }

void Connection::setInvalidationHandler(std::function<void()> handler) { impl_->invalidationHandler = std::move(handler); }

std::shared_ptr<dispatch::Queue> Connection::queue() const { return impl_->queue; }

void Connection::resume() {
    if (impl_->resumed.exchange(true)) return;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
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
        }
        return;
    }
    impl_->wake();
}

bool Connection::send(std::string_view payload) {
    if (payload.size() > kMaxFramePayload) return false;
    Impl& d = *impl_;
    bool overflow = false;
    bool needWake = false;
    {
        MutexLock lock(d.outMutex);
        if (d.outClosed) return false;
        const bool wasEmpty = d.pending() == 0;
        putLength(d.out, payload.size());
        d.out.append(payload);
        if (d.coalescing ? d.pending() >= kCoalesceLimit : wasEmpty) {
            if (!d.flush()) {
                d.outClosed = true;
                overflow = true;
            }
        }
        if (d.pending() > kOutputHardLimit) overflow = true;
        // The connection's thread polls for writability only when told.
        needWake = d.pending() > 0 && !d.queue->isCurrent();
    }
    if (overflow) {
        invalidate("peer stopped reading");
        return false;
    }
    if (needWake) d.wake();
    return true;
}

std::size_t Connection::pendingOutputBytes() const {
    MutexLock lock(impl_->outMutex);
    return impl_->pending();
}

void Connection::run() {
    Impl& d = *impl_;
    d.queue->bindRunner();
    std::string in;
    in.reserve(4096);
    std::size_t inStart = 0;
    bool alive = true;
    bool peerClosed = false;
    char chunk[65536];

    auto handleFrames = [&]() -> bool {
        while (in.size() - inStart >= kFrameHeaderSize) {
            const auto* base = reinterpret_cast<const std::uint8_t*>(in.data()) + inStart;
            const std::size_t length = getLength(base);
            if (length == 0 || length > kMaxFramePayload) {
                noteReason(length == 0 ? "empty frame" : "frame longer than the limit");
                return false;
            }
            if (in.size() - inStart - kFrameHeaderSize < length) break;
            const std::span<const std::uint8_t> frame(base + kFrameHeaderSize, length);
            inStart += kFrameHeaderSize + length;
            if (!d.exported || !d.exported->handleFrame(*this, frame)) {
                noteReason("frame refused");
                return false;
            }
            if (d.stopRequested.load(std::memory_order_acquire)) return true;
            {
                MutexLock lock(d.outMutex);
                // Stop taking requests from a peer that does not read replies.
                if (d.pending() > kOutputHighWater) break;
            }
        }
        if (inStart == in.size()) {
            in.clear();
            inStart = 0;
        } else if (inStart > (64u << 10)) {
            in.erase(0, inStart);
            inStart = 0;
        }
        return true;
    };

    // Handles the buffered frames, then sends their replies at once: one
    // write and one wake-up of the peer for a pipelined batch, the same
    // single write as before for one call.
    auto handleBuffered = [&]() -> bool {
        {
            MutexLock lock(d.outMutex);
            d.coalescing = true;
        }
        const bool ok = handleFrames();
        MutexLock lock(d.outMutex);
        d.coalescing = false;
        if (!d.outClosed && !d.flush()) {
            d.outClosed = true;
            return false;
        }
        return ok;
    };

    // A whole frame (or a length that is refused at once) is buffered; a
    // partial frame must wait for more input.
    auto frameBuffered = [&] {
        const std::size_t available = in.size() - inStart;
        if (available < kFrameHeaderSize) return false;
        const std::size_t length = getLength(reinterpret_cast<const std::uint8_t*>(in.data()) + inStart);
        return length == 0 || length > kMaxFramePayload || available - kFrameHeaderSize >= length;
    };

    while (alive && !d.stopRequested.load(std::memory_order_acquire)) {
        bool wantWrite;
        bool backPressure;
        {
            MutexLock lock(d.outMutex);
            wantWrite = d.pending() > 0;
            backPressure = d.pending() > kOutputHighWater;
        }
        // Frames already buffered wait only for the peer to drain its replies.
        if (!backPressure && frameBuffered()) {
            if (!handleBuffered()) break;
            d.queue->drain();
            continue;
        }
        pollfd fds[2];
        fds[0].fd = d.fd;
        fds[0].events = static_cast<short>((backPressure || peerClosed ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0));
        fds[0].revents = 0;
        fds[1].fd = d.wakeFd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        if (peerClosed && !wantWrite) break;
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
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
                alive = false;
                break;
            }
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::recv(d.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                in.append(chunk, static_cast<std::size_t>(n));
                if (!handleBuffered()) break;
            } else if (n == 0) {
                noteReason("peer closed");
                peerClosed = true;
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            break;
        }
    }

    noteReason("connection lost");
    invalidated_.store(true, std::memory_order_release);
    {
        MutexLock lock(d.outMutex);
        // Replies already written by the handler are flushed best-effort.
        if (!d.outClosed) (void)d.flush();
        d.outClosed = true;
        d.out.clear();
        d.outOffset = 0;
    }
    ::shutdown(d.fd, SHUT_RDWR);
    d.queue->drain();
    if (auto handler = std::move(d.invalidationHandler)) handler();
    d.invalidationHandler = nullptr;
    d.queue->close();
    d.exported.reset();
}

// ---- Listener

struct Listener::Impl {
    ListenerOptions options;
    std::string socketPath;
    int listenFd = -1;
    ListenerDelegate* delegate = nullptr;
    std::shared_ptr<PeerPolicy> policy;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> admitted{0};
    std::atomic<std::uint64_t> refused{0};
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    std::shared_ptr<dispatch::ConcurrentQueue> checkQueue =
        dispatch::ConcurrentQueue::create("companion.admission", dispatch::QoS::userInitiated);
    dispatch::Group checks;  // admissions in flight
    std::atomic<int> checksInFlight{0};
    int maxParallelChecks = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
};

Listener::Listener(std::string serviceName, ListenerOptions options)
    : serviceName_(std::move(serviceName)), impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->policy = std::make_shared<PeerPolicy>(impl_->options.trustStorePath);
}

std::unique_ptr<Listener> Listener::createWithServiceName(std::string serviceName, ListenerOptions options) {
    return std::unique_ptr<Listener>(new Listener(std::move(serviceName), std::move(options)));
}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(ListenerDelegate* delegate) { impl_->delegate = delegate; }

void Listener::setConnectionCodeSigningRequirement(std::string_view requirement) {
    impl_->policy->setRequirement(requirement);
}

const std::string& Listener::socketPath() const { return impl_->socketPath; }

Listener::Stats Listener::stats() const { return Stats{impl_->admitted.load(), impl_->refused.load()}; }

bool Listener::resume(std::string* error) {
    Impl& d = *impl_;
    if (d.listenFd >= 0) return true;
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
    d.acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void Listener::invalidate() {
    Impl& d = *impl_;
    if (d.listenFd < 0 || d.stopping.exchange(true)) return;
    ::shutdown(d.listenFd, SHUT_RDWR);
    if (d.acceptThread.joinable()) {
        if (d.acceptThread.get_id() == std::this_thread::get_id()) d.acceptThread.detach();
        else d.acceptThread.join();
    }
    // Once this returns no delegate call is under way or can start.
    d.checks.wait();
    struct stat st{};
    if (::lstat(d.socketPath.c_str(), &st) == 0 && st.st_dev == d.socketDev && st.st_ino == d.socketIno) {
        ::unlink(d.socketPath.c_str());
    }
    ::close(d.listenFd);
    d.listenFd = -1;
    d.stopping.store(false);
}

void Listener::acceptLoop() {
    Impl& d = *impl_;
    while (!d.stopping.load(std::memory_order_acquire)) {
        const int fd = ::accept4(d.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (d.stopping.load()) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (errno == EINVAL) break;  // shut down
            continue;
        }
        // Peers are checked on a few threads at once, so that a crowd of
        // refused peers costs a good one little wait; past that many checks
        // in flight, this thread checks too, which bounds the backlog.
        if (d.checksInFlight.load(std::memory_order_relaxed) < d.maxParallelChecks) {
            d.checksInFlight.fetch_add(1, std::memory_order_relaxed);
            d.checks.enter();
            d.checkQueue->async([this, fd] {
                admit(fd);
                impl_->checksInFlight.fetch_sub(1, std::memory_order_relaxed);
                impl_->checks.leave();
            });
        } else {
            admit(fd);
        }
    }
}

void Listener::admit(int fd) {
    Impl& d = *impl_;
    PeerCheck check = d.policy->check(fd, d.options.beforePeerCheck);
    if (!check.admitted) {
        d.refused.fetch_add(1, std::memory_order_relaxed);
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto connection = std::shared_ptr<Connection>(
        new Connection(fd, check.pid, check.uid, std::move(check.executablePath), std::move(check.signingIdentifier)));
    // Counted before the delegate resumes the connection, so that a peer
    // already served is never missing from the figures.
    d.admitted.fetch_add(1, std::memory_order_relaxed);
    const bool accepted = d.delegate && d.delegate->shouldAcceptNewConnection(*this, connection);
    if (!accepted) {
        d.admitted.fetch_sub(1, std::memory_order_relaxed);
        d.refused.fetch_add(1, std::memory_order_relaxed);
        connection->invalidate();
    }
}

// ---- ClientConnection

std::unique_ptr<ClientConnection> ClientConnection::connectToService(std::string_view serviceName, std::string* error) {
    std::string why;
    auto path = platform::serviceSocketPath(serviceName, &why);
    if (!path) {
        if (error) *error = why;
        return nullptr;
    }
    return connectToPath(*path, error);
}

std::unique_ptr<ClientConnection> ClientConnection::connectToPath(const std::string& socketPath, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "socket path too long: " + socketPath;
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        if (error) *error = errnoText("connect") + " (" + socketPath + ")";
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ClientConnection>(new ClientConnection(fd));
}

ClientConnection::~ClientConnection() { close(); }

void ClientConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ClientConnection::send(std::string_view payload) {
    if (fd_ < 0 || payload.size() > kMaxFramePayload) return false;
    std::string frame;
    frame.reserve(payload.size() + kFrameHeaderSize);
    putLength(frame, payload.size());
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

bool ClientConnection::fill(std::optional<std::chrono::steady_clock::time_point> deadline, Receive& failure) {
    if (fd_ < 0) {
        failure = Receive::closed;
        return false;
    }
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                failure = Receive::timeout;
                return false;
            }
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        failure = Receive::closed;
        return false;
    }
}

ClientConnection::Receive ClientConnection::receive(std::string& payload,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        const std::size_t available = buffer_.size() - start_;
        if (available >= kFrameHeaderSize) {
            const std::size_t length = getLength(reinterpret_cast<const std::uint8_t*>(buffer_.data()) + start_);
            if (length == 0 || length > kMaxFramePayload) return Receive::malformed;
            if (available - kFrameHeaderSize >= length) {
                payload.assign(buffer_, start_ + kFrameHeaderSize, length);
                start_ += kFrameHeaderSize + length;
                if (start_ == buffer_.size()) {
                    buffer_.clear();
                    start_ = 0;
                }
                return Receive::frame;
            }
        }
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        Receive failure = Receive::closed;
        if (!fill(deadline, failure)) return failure;
    }
}

}  // namespace companion::xpc
