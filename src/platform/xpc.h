// Service connections: a listener on a Unix-domain socket named after the
// service, and connections that carry length-prefixed frames.
//
// The listener admits a peer only when it runs as our user and its
// executable lies in a bundle whose signature verifies and satisfies the
// code-signing requirement; a refused peer is closed before a byte of it is
// read. Each admitted connection has its own thread, which is also its serial
// queue: frames are handled there, in order, and replies written from there
// need no thread hop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch.h"

namespace companion::xpc {

// Wire framing: a 4-byte little-endian length, then that many bytes.
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFramePayload = 8u << 20;
// A peer that stops reading: past this much pending output the connection
// stops reading its requests; past the hard limit it is invalidated.
inline constexpr std::size_t kOutputHighWater = 1u << 20;
inline constexpr std::size_t kOutputHardLimit = 16u << 20;

class Connection;
class Listener;

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // Runs on the connection's queue, one frame at a time. Returns false when
    // the frame breaks the protocol; the connection is then invalidated.
    virtual bool handleFrame(Connection& connection, std::span<const std::uint8_t> frame) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pid_t processIdentifier() const { return pid_; }
    uid_t effectiveUserIdentifier() const { return uid_; }
    const std::string& peerExecutablePath() const { return executablePath_; }
    const std::string& peerSigningIdentifier() const { return signingIdentifier_; }

    // Set before resume().
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInvalidationHandler(std::function<void()> handler);
    void resume();

    // Ends the connection from any thread; the invalidation handler then runs
    // once on the connection's queue. The first reason given is kept.
    void invalidate(std::string_view reason = {});
    bool isValid() const { return !invalidated_.load(std::memory_order_acquire); }
    // Why the connection ended ("peer closed", the decoder's rule, ...);
    // empty while it lives. Never holds a frame's contents.
    std::string invalidationReason() const;

    // The connection's serial queue. Blocks run on the connection's thread.
    std::shared_ptr<dispatch::Queue> queue() const;

    // Queues one frame for the peer, from any thread. False when the
    // connection is gone (the frame is dropped) or the frame is too large.
    bool send(std::string_view payload);
    std::size_t pendingOutputBytes() const;

    struct Impl;

private:
    friend class Listener;
    Connection(int fd, pid_t pid, uid_t uid, std::string executablePath, std::string signingIdentifier);
    void run();
    void noteReason(std::string_view reason);

    std::unique_ptr<Impl> impl_;
    pid_t pid_;
    uid_t uid_;
    std::string executablePath_;
    std::string signingIdentifier_;
    std::atomic<bool> invalidated_{false};
};

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Runs on one of the listener's threads (possibly several at once for
    // different peers), after the platform admitted the peer.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions {
    // Default: the service's socket path (platform::serviceSocketPath).
    std::optional<std::string> socketPath;
    // Default: the trust store named by the setting COMPANION_TRUST_STORE.
    std::optional<std::string> trustStorePath;
    // Tests: runs between accepting a peer and checking it, with the peer's
    // process identifier, on the thread that checks it.
    std::function<void(pid_t)> beforePeerCheck;
};

class Listener {
public:
    static std::unique_ptr<Listener> createWithServiceName(std::string serviceName, ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(ListenerDelegate* delegate);
    // Peers must satisfy this requirement text. A text that does not parse
    // admits nobody.
    void setConnectionCodeSigningRequirement(std::string_view requirement);
    // Binds the socket and starts accepting. False with a message on failure.
    bool resume(std::string* error = nullptr);
    // Stops accepting, waits for checks in flight and removes the socket;
    // resume() may follow. Established connections live on.
    // REQUIRES: not called from the delegate (it would wait for itself).
    void invalidate();

    const std::string& serviceName() const { return serviceName_; }
    const std::string& socketPath() const;

    struct Stats {
        std::uint64_t admitted = 0;
        std::uint64_t refused = 0;
    };
    Stats stats() const;

    struct Impl;

private:
    Listener(std::string serviceName, ListenerOptions options);
    void acceptLoop();
    void admit(int fd);

    std::string serviceName_;
    std::unique_ptr<Impl> impl_;
};

// The client's side: one blocking connection to a service.
class ClientConnection {
public:
    static std::unique_ptr<ClientConnection> connectToService(std::string_view serviceName, std::string* error);
    static std::unique_ptr<ClientConnection> connectToPath(const std::string& socketPath, std::string* error);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    bool send(std::string_view payload);
    enum class Receive { frame, closed, timeout, malformed };
    // Waits for the next frame until the deadline (none: forever).
    Receive receive(std::string& payload, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    int fd() const { return fd_; }
    void close();

private:
    explicit ClientConnection(int fd) : fd_(fd) {}
    bool fill(std::optional<std::chrono::steady_clock::time_point> deadline, Receive& failure);

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace companion::xpc
