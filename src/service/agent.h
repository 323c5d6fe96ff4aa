// The background agent: owns the listener, gives every admitted connection a
// session, counts sessions and quits when none has been open for a while, or
// on a signal once every session is torn down.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/ipc/xpc.h"
#include "service/identity.h"
#include "service/session.h"

namespace companion::service {

class CompanionAgent final : public xpc::ListenerDelegate, public std::enable_shared_from_this<CompanionAgent> {
public:
    struct Options {
        std::chrono::milliseconds idleDelay{std::chrono::seconds(60)};
        // How the process ends (idle or on a signal); tests observe it instead.
        std::function<void()> exitProcess;
        // Main queue, when the idle exit falls due with no session: true puts
        // it off by another delay (work of the process's own that must not be
        // cut, such as an installation).
        std::function<bool()> keepAlive;
        // Tests: replaces the session's client-exit release of the mounts
        // teardown took (run on the session's `work` queue).
        std::function<void(std::vector<MountEntry>, pid_t)> releaseMounts;
        xpc::ListenerOptions listener;
        SessionServices services;
        // Tests: runs on the listener's thread with each new session, before
        // its connection is resumed.
        std::function<void(const std::shared_ptr<CompanionSession>&)> sessionCreated;
    };

    static std::shared_ptr<CompanionAgent> create(Options options);
    static std::shared_ptr<CompanionAgent> create() { return create(Options{}); }
    ~CompanionAgent() override;

    xpc::Listener& listener() { return *listener_; }

    // Main thread: becomes the listener's delegate with the client
    // requirement, listens and arms the idle exit. False with a message.
    bool start(std::string* error);

    bool shouldAcceptNewConnection(xpc::Listener& listener,
                                   const std::shared_ptr<xpc::Connection>& connection) override;

    // Main queue (or the main thread during start-up).
    void armIdleExit();
    // Main queue: stops listening (the socket is removed), invalidates every
    // connection, waits up to `patience` for their sessions to be torn down,
    // then ends the process.
    void stop(std::string_view why, std::chrono::milliseconds patience = std::chrono::seconds(5));
    std::int64_t sessions() const { return sessions_.load(); }

private:
    explicit CompanionAgent(Options options);
    void sessionOpened();
    void sessionClosed();
    void idleExitFired();
    void finishStop(dispatch::Clock::time_point deadline);
    static void teardown(CompanionSession& session, const std::function<void(std::vector<MountEntry>, pid_t)>& release);

    Options options_;
    std::unique_ptr<xpc::Listener> listener_;
    // Raised by the delegate before it returns, so that no idle exit can fall
    // between admitting a connection and counting it; lowered on the main queue.
    std::atomic<std::int64_t> sessions_{0};
    std::shared_ptr<dispatch::WorkItem> idleExit_;  // main queue only
    bool stopping_ = false;                         // main queue only
    Mutex connectionsLock_;
    std::vector<std::weak_ptr<xpc::Connection>> connections_ GUARDED_BY(connectionsLock_);
};

}  // namespace companion::service
