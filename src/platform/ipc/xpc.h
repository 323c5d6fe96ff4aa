// Service connections: a listener on a Unix-domain socket named after the
// service, and connections that carry length-prefixed frames.
//
// The listener admits a peer only when it runs as our user and its
// executable lies in a bundle whose signature verifies and satisfies the
// code-signing requirement (see xpc_peer.h); a refused peer is closed before
// a byte of it is read. Peers are checked on a few threads of the listener,
// never on the one that accepts.
//
// What is admitted is one process running one image. Once admitted, the
// agent sends a random token as its first frame; the peer's first frame must
// echo it, and anything before it is refused, so that bytes written before
// the check (by an image that exec'd the signed one) are never served; a
// peer traced by then is refused. Every message's sender comes from the
// kernel, as its pid and a pidfd compared by inode with the admitted
// process's (SCM_CREDENTIALS, SCM_PIDFD): a message from any other process,
// or from the peer after it exec'd, ends the connection before it is served,
// and the connection ends when the peer exits. The kernel lets a process
// privileged in its own user and pid namespaces name any process of that pid
// namespace as the sender: what stops that is that a peer of other
// namespaces is never admitted, and that an admitted client is not dumpable,
// so that its socket cannot be taken.
//
// Each admitted connection has its own thread, which is also its serial
// queue: frames are handled there, in order, and replies written from there
// need no thread hop. Connections per process and in all, and the input
// buffered for frames larger than kSmallFrameInput, are bounded.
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
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/frames.h"

namespace companion::xpc {

// Wire framing: a 4-byte little-endian length, then that many bytes.
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxFramePayload = 8u << 20;
// A peer that stops reading: past this much pending output the connection
// stops reading its requests; past the hard limit it is invalidated.
inline constexpr std::size_t kOutputHighWater = 1u << 20;
inline constexpr std::size_t kOutputHardLimit = 16u << 20;
// Input each connection may buffer without drawing on the listener's shared
// input budget; a larger frame reserves its length from the budget once its
// header has arrived, or ends the connection when the budget cannot cover it.
inline constexpr std::size_t kSmallFrameInput = 64u << 10;
// The admission token: the first frame the agent sends, echoed by the peer.
inline constexpr std::size_t kAdmissionTokenSize = 20;
// What the client asks of the server by default: the companion agent.
inline constexpr const char* kCompanionServerRequirement =
    "identifier \"es.quillorbit.tavio.companion\" and anchor apple generic";

class Connection;
class Listener;
class AdmittedPeer;
struct ListenerShared;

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
    // The pidfd taken when the peer was admitted (owned by the connection;
    // dup it to keep it), or -1 for a connection without a checked peer.
    int peerPidfd() const;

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
    // Queues frames already framed (each a header as appendFrameHeader
    // writes it, then its payload), in order, so that they leave in as few
    // writes as the socket allows (a sync's lines of one read). The bytes are
    // taken: `framed` is left empty, with memory to frame the next ones in.
    // False as send() would be; a frame too large, or bytes that are not
    // whole frames, drop them all.
    bool sendFramed(std::string& framed);
    std::size_t pendingOutputBytes() const;
    // Blocks until the bytes not yet written are `bytes` or fewer, or the
    // connection has ended (true), or until `deadline` (false).
    bool waitForOutputAtMost(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

    struct Impl;

private:
    friend class Listener;
    // `senderPidfds`: the socket passes each message's sender as a pidfd.
    Connection(int fd, std::shared_ptr<AdmittedPeer> peer, std::shared_ptr<ListenerShared> shared,
               std::string executablePath, std::string signingIdentifier, bool senderPidfds);
    // The connection's thread: waits, reads, checks and serves, then ends.
    void run();
    // Reads what the socket holds, checking its sender. False to end.
    bool readInput();
    // Serves the whole frames buffered. False to end.
    bool serveFrames();
    bool reserveForNextFrame();
    bool serveBuffered();
    // Runs once the connection is over: invalidation handler, queue closed.
    void finish();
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
    // A listening socket handed over by the service manager (socket
    // activation), accepted on instead of binding one. Its path stays the
    // manager's: the socket is never shut down nor removed, and a resume()
    // after invalidate() accepts on it again. The listener owns it. -1: none.
    int inheritedSocket = -1;
    // Default: the trust store named by the setting COMPANION_TRUST_STORE.
    std::optional<std::string> trustStorePath;
    // Tests: runs between accepting a peer and checking it, with the peer's
    // process identifier, on the thread that checks it.
    std::function<void(pid_t)> beforePeerCheck;
    // Tests that serve themselves: admit a peer that is this very process
    // without a requirement or signature (its code is ours).
    bool admitOwnProcess = false;

    // Bounds. Connections of one process and of all peers; the input
    // buffered for large frames by all connections together; peers checked
    // at once, and accepted peers waiting for a check (past that, the
    // listener stops accepting until a check ends).
    int maxConnectionsPerProcess = 128;
    int maxConnections = 512;
    std::size_t inputBudget = 64u << 20;
    int checkThreads = 4;
    int maxPendingChecks = 64;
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
        int connections = 0;  // admitted and not yet ended
    };
    Stats stats() const;

    struct Impl;

private:
    Listener(std::string serviceName, ListenerOptions options);
    bool resumeInherited(std::string* error);
    bool startAccepting(std::string* error);
    void acceptLoop();
    void checkLoop();
    void admit(int fd);
    void refuse(int fd, pid_t pid, std::string_view reason);

    std::string serviceName_;
    std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
    // What the server must be (see authenticateServer in xpc_peer.h).
    std::string serverRequirement = kCompanionServerRequirement;
    // Tests whose server is an unsigned test program turn the check off.
    bool authenticateServer = true;
    // Wait for admission (the agent's token) before returning. Without it,
    // the first send or receive waits for it.
    bool awaitAdmission = true;
    std::chrono::milliseconds admissionTimeout{30000};
    // A service started on demand answers the first connection from a
    // socket that another process (its service manager) was listening on:
    // that connection names the manager as its server. A server that is not
    // the companion is therefore tried again, with a fresh connection, for
    // this long; nothing is ever sent to one that is not.
    std::chrono::milliseconds serverStartWait{2000};
};

// The client's side: one blocking connection to a service. Before a byte is
// sent, the server is authenticated (nothing is sent to a process that is
// not the companion), and the process stops writing core dumps. Once the
// agent's token has come, and before it is echoed, the process makes itself
// non-dumpable: no process of its user may trace it, touch its memory or
// take its descriptors from then on. It lets its user inspect it again only
// when it next connects with no connection open, so that a new agent can
// check it.
class ClientConnection {
public:
    static std::unique_ptr<ClientConnection> connectToService(std::string_view serviceName, std::string* error,
                                                              const ClientOptions& options = {});
    // nullptr with a reason when the server is not who it must be, or
    // refused us ("refused: ...").
    static std::unique_ptr<ClientConnection> connectToPath(const std::string& socketPath, std::string* error,
                                                           const ClientOptions& options = {});
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    bool send(std::string_view payload);
    enum class Receive { frame, closed, timeout, malformed };
    // Waits for the next frame until the deadline (none: forever).
    Receive receive(std::string& payload, std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // The same without a copy: `frame` stays valid until the next receive.
    Receive receive(std::span<const std::uint8_t>& frame,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {});
    int fd() const { return fd_; }
    void close();

private:
    explicit ClientConnection(int fd, std::chrono::milliseconds admissionTimeout);
    bool fill(std::optional<std::chrono::steady_clock::time_point> deadline, Receive& failure);
    Receive nextFrame(std::span<const std::uint8_t>& frame,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
    bool sendFrame(std::string_view payload);
    // Takes the agent's token and echoes it, once.
    Receive admit();

    int fd_;
    std::unique_ptr<FrameBuffer> buffer_;
    bool admitted_ = false;
    bool fullRead_ = false;   // the last read filled its whole room
    std::size_t viewed_ = 0;  // the frame receive() handed out, consumed at the next
    std::chrono::milliseconds admissionTimeout_;
};

}  // namespace companion::xpc
