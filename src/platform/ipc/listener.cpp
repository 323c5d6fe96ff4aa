// The listener: binds or inherits the service socket, accepts, checks each
// peer on a few threads of its own and hands the admitted ones a connection.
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
using platform::errnoText;
}  // namespace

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
    // One thread accepts (two until the first peer); the others check peers
    // or wait for one to check. A thread that accepted a peer while none was
    // waiting checks it itself and hands accepting to another thread, a new
    // one unless one already accepts (see acceptLoop).
    std::vector<std::thread> threads GUARDED_BY(pendingMutex);
    std::size_t idleCheckers GUARDED_BY(pendingMutex) = 0;
    std::size_t acceptors GUARDED_BY(pendingMutex) = 0;  // threads accepting
    bool spareWanted GUARDED_BY(pendingMutex) = false;   // see acceptLoop
};

Listener::Listener(std::string serviceName, ListenerOptions options)
    : serviceName_(std::move(serviceName)), impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->policy = std::make_shared<PeerPolicy>(impl_->options.trustStorePath);
    impl_->policy->setAdmitOwnProcess(impl_->options.admitOwnProcess);
    impl_->shared =
        std::make_shared<ListenerShared>(std::max(1, impl_->options.maxConnectionsPerProcess),
                                         std::max(1, impl_->options.maxConnections), impl_->options.inputBudget);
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
    struct stat existing {};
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
    struct stat st {};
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
        d.acceptors = 0;
        d.spareWanted = true;
        try {
            d.threads.emplace_back([this] { acceptLoop(); });
            ++d.acceptors;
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
    struct stat st {};
    if (!inherited && ::lstat(d.socketPath.c_str(), &st) == 0 && st.st_dev == d.socketDev && st.st_ino == d.socketIno) {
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
    {
        // The first thread starts a second one while no peer has come yet:
        // the thread that takes the first peer checks it while the other
        // accepts, so that no thread start (30-50 us measured) comes before
        // a new agent's first check.
        MutexLock lock(d.pendingMutex);
        if (d.spareWanted && !d.closing) {
            d.spareWanted = false;
            try {
                d.threads.emplace_back([this] { acceptLoop(); });
                ++d.acceptors;
            } catch (const std::system_error&) {
                // The first peer's check starts one instead.
            }
        }
    }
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
            // another thread accepts meanwhile, started now unless one
            // already accepts; else the peer waits its turn.
            const auto limit = static_cast<std::size_t>(std::max(1, d.options.checkThreads)) + 1;
            if (d.idleCheckers <= d.pending.size() && d.threads.size() < limit) {
                if (d.acceptors > 1) {
                    checkHere = true;
                } else {
                    try {
                        d.threads.emplace_back([this] { acceptLoop(); });
                        ++d.acceptors;
                        checkHere = true;
                    } catch (const std::system_error&) {
                        // At the task limit: the checkers running take the queue.
                    }
                }
                if (checkHere) --d.acceptors;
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
    MutexLock lock(d.pendingMutex);
    --d.acceptors;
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
                auto self = std::find_if(d.threads.begin(), d.threads.end(),
                                         [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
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
    auto connection =
        std::shared_ptr<Connection>(new Connection(fd, std::move(check.peer), d.shared, std::move(check.executablePath),
                                                   std::move(check.signingIdentifier), senderPidfds));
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

}  // namespace companion::xpc
