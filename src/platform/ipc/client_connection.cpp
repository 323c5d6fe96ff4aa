// The client's side: connecting to the service, checking that the server is
// the signed agent, the admission handshake, and framed sends and receives.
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
// What a client asks of its socket at least in one read.
constexpr std::size_t kClientReadBytes = 64u << 10;
using platform::errnoText;
}  // namespace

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
