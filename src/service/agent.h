// The background agent: owns the listener, gives every admitted connection a
// session, counts sessions and quits when none has been open for a while.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/xpc.h"
#include "service/session.h"

namespace companion {

// The listener's service name: team identifier + ".es.quillorbit.tavio.companion".
std::string serviceName();
// The client signing requirement, built once per process.
const std::string& clientCodeSigningRequirement();

// Frees a client's mounts once the client process has gone.
void releaseClientMounts(std::vector<MountEntry> mounts, pid_t clientPID);

class CompanionAgent final : public xpc::ListenerDelegate, public std::enable_shared_from_this<CompanionAgent> {
public:
    struct Options {
        std::chrono::milliseconds idleDelay{std::chrono::seconds(60)};
        // How the process ends when idle; tests observe it instead.
        std::function<void()> exitProcess;
        std::function<void(std::vector<MountEntry>, pid_t)> releaseMounts;
        xpc::ListenerOptions listener;
        // Tests: runs on the listener's thread with each new session, before
        // its connection is resumed.
        std::function<void(const std::shared_ptr<CompanionSession>&)> sessionCreated;
    };

    static std::shared_ptr<CompanionAgent> create(Options options);
    static std::shared_ptr<CompanionAgent> create() { return create(Options{}); }
    ~CompanionAgent() override;

    xpc::Listener& listener() { return *listener_; }

    bool shouldAcceptNewConnection(xpc::Listener& listener, const std::shared_ptr<xpc::Connection>& connection) override;

    // Main queue (or the main thread during start-up).
    void armIdleExit();
    std::int64_t sessions() const { return sessions_.load(); }

private:
    explicit CompanionAgent(Options options);
    void sessionOpened();
    void sessionClosed();
    void idleExitFired();
    static void teardown(CompanionSession& session, const std::function<void(std::vector<MountEntry>, pid_t)>& release);

    Options options_;
    std::unique_ptr<xpc::Listener> listener_;
    // Raised by the delegate before it returns, so that no idle exit can fall
    // between admitting a connection and counting it; lowered on the main queue.
    std::atomic<std::int64_t> sessions_{0};
    std::shared_ptr<dispatch::WorkItem> idleExit_;  // main queue only
};

}  // namespace companion
