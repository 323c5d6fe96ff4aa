#include "service/agent.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/os/log.h"
#include "platform/os/child_process.h"

namespace companion::service {

std::shared_ptr<CompanionAgent> CompanionAgent::create(Options options) {
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<CompanionAgent>(new CompanionAgent(std::move(options)));
}

CompanionAgent::CompanionAgent(Options options) : options_(std::move(options)) {
    if (!options_.exitProcess) {
        options_.exitProcess = [] {
            std::fflush(nullptr);
            // Other threads may still be running; skip static destructors.
            std::_Exit(0);
        };
    }
    listener_ = xpc::Listener::createWithServiceName(serviceName(), options_.listener);
}

CompanionAgent::~CompanionAgent() {
    if (listener_) listener_->invalidate();
}

bool CompanionAgent::start(std::string* error) {
    // Delegate and signing requirement are set before resume(), so the first client already meets
    // both.
    listener_->setDelegate(this);
    listener_->setConnectionCodeSigningRequirement(clientCodeSigningRequirement());
    if (!listener_->resume(error)) return false;
    platform::logLine("listening on " + listener_->socketPath());
    armIdleExit();
    return true;
}

bool CompanionAgent::shouldAcceptNewConnection(xpc::Listener& /*listener*/,
                                               const std::shared_ptr<xpc::Connection>& connection) {
    auto session = CompanionSession::create(connection, options_.services);
    if (options_.sessionCreated) options_.sessionCreated(session);
    connection->setExportedObject(session);
    std::weak_ptr<CompanionAgent> weakAgent = weak_from_this();
    auto release = options_.releaseMounts;
    // The connection logs its own end, once.
    connection->setInvalidationHandler([session, weakAgent, release] {
        teardown(*session, release);
        dispatch::mainQueue()->async([weakAgent] {
            if (auto agent = weakAgent.lock()) agent->sessionClosed();
        });
    });
    {
        MutexLock lock(connectionsLock_);
        std::erase_if(connections_, [](const auto& w) { return w.expired(); });
        connections_.push_back(connection);
    }
    sessions_.fetch_add(1);
    dispatch::mainQueue()->async([agent = shared_from_this()] { agent->sessionOpened(); });
    connection->resume();
    return true;
}

void CompanionAgent::teardown(CompanionSession& session,
                              const std::function<void(std::vector<MountEntry>, pid_t)>& release) {
    auto taken = session.takeAll();
    for (auto& process : taken.syncs) {
        if (process && process->isRunning()) process->terminate();
    }
    if (!taken.mounts.empty()) {
        const pid_t client = session.clientPID;
        // The pidfd now, while the connection (which owns it) still exists.
        session.work->async([release, self = session.shared_from_this(), mounts = std::move(taken.mounts), client,
                             pidfd = session.clientPidfd()]() mutable {
            if (release) {
                release(std::move(mounts), client);
            } else {
                self->releaseClientMounts(std::move(mounts), std::move(pidfd));
            }
        });
    }
}

void CompanionAgent::sessionOpened() {
    if (idleExit_) idleExit_->cancel();
}

void CompanionAgent::sessionClosed() {
    std::int64_t now = sessions_.load();
    // A failed exchange reloads `now`, so a concurrent admission is not lost: if 2 becomes 3
    // meanwhile, the retry stores 2. At 0 the loop stores nothing.
    while (now > 0 && !sessions_.compare_exchange_weak(now, now - 1)) {
    }
    if (sessions_.load() == 0 && !stopping_) armIdleExit();
}

void CompanionAgent::armIdleExit() {
    if (idleExit_) idleExit_->cancel();
    std::weak_ptr<CompanionAgent> weakAgent = weak_from_this();
    idleExit_ = dispatch::WorkItem::create([weakAgent] {
        if (auto agent = weakAgent.lock()) agent->idleExitFired();
    });
    dispatch::mainQueue()->after(options_.idleDelay, idleExit_);
}

void CompanionAgent::idleExitFired() {
    // The count can be above zero although the timer was not cancelled: admission raises it before
    // the queued sessionOpened() gets its turn.
    if (sessions_.load() != 0 || stopping_) return;
    if (options_.keepAlive && options_.keepAlive()) {
        armIdleExit();
        return;
    }
    // Stop admitting first: once the listener is closed no connection can
    // slip in between this check and the exit.
    listener_->invalidate();
    if (sessions_.load() == 0) {
        platform::logLine("idle for " + std::to_string(options_.idleDelay.count()) + " ms: exiting");
        options_.exitProcess();
        return;
    }
    // A client was admitted while the listener closed: serve on.
    listener_->resume();
}

void CompanionAgent::stop(std::string_view why, std::chrono::milliseconds patience) {
    if (stopping_) return;
    stopping_ = true;
    if (idleExit_) idleExit_->cancel();
    listener_->invalidate();
    std::vector<std::shared_ptr<xpc::Connection>> open;
    {
        MutexLock lock(connectionsLock_);
        for (auto& w : connections_) {
            // Strong references are gathered under the lock and invalidated after it, so admission
            // on the listener's thread does not wait for the invalidations.
            if (auto c = w.lock()) open.push_back(std::move(c));
        }
        connections_.clear();
    }
    platform::logLine(std::string(why) + ": exiting, tearing down " + std::to_string(sessions_.load()) + " session(s)");
    for (auto& c : open) c->invalidate("agent exiting");
    finishStop(dispatch::Clock::now() + patience);
}

void CompanionAgent::finishStop(dispatch::Clock::time_point deadline) {
    if (sessions_.load() > 0 && dispatch::Clock::now() < deadline) {
        dispatch::mainQueue()->after(std::chrono::milliseconds(5),
                                     [agent = shared_from_this(), deadline] { agent->finishStop(deadline); });
        return;
    }
    if (sessions_.load() > 0) platform::logLine(std::to_string(sessions_.load()) + " session(s) not torn down in time");
    options_.exitProcess();
}

}  // namespace companion::service
