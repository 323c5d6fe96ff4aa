#include "service/agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "platform/process.h"
#include "policy/path_policy.h"

namespace companion {

std::string serviceName() { return std::string(build::teamIdentifier) + ".es.quillorbit.tavio.companion"; }

const std::string& clientCodeSigningRequirement() {
    static const std::string text = [] {
        std::string clauses;
        for (const auto& id : clientIdentifiers()) {
            if (!clauses.empty()) clauses += " or ";
            clauses += "identifier \"" + std::string(id) + "\"";
        }
        return "(" + clauses +
               ") and anchor apple generic and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
               "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or certificate leaf[subject.OU] = \"" +
               std::string(build::teamIdentifier) + "\")";
    }();
    return text;
}

void releaseClientMounts(std::vector<MountEntry> /*mounts*/, pid_t /*clientPID*/) {
    // Waiting for the client to end and unmounting belongs to the mounts
    // feature, which registers the mounts this receives.
}

std::shared_ptr<CompanionAgent> CompanionAgent::create(Options options) {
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
    if (!options_.releaseMounts) options_.releaseMounts = releaseClientMounts;
    listener_ = xpc::Listener::createWithServiceName(serviceName(), options_.listener);
}

CompanionAgent::~CompanionAgent() {
    if (listener_) listener_->invalidate();
}

bool CompanionAgent::shouldAcceptNewConnection(xpc::Listener& /*listener*/,
                                               const std::shared_ptr<xpc::Connection>& connection) {
    auto session = CompanionSession::create(connection);
    if (options_.sessionCreated) options_.sessionCreated(session);
    connection->setExportedObject(session);
    std::weak_ptr<CompanionAgent> weakAgent = weak_from_this();
    auto release = options_.releaseMounts;
    connection->setInvalidationHandler([session, weakAgent, release] {
        teardown(*session, release);
        dispatch::mainQueue()->async([weakAgent] {
            if (auto agent = weakAgent.lock()) agent->sessionClosed();
        });
    });
    sessions_.fetch_add(1);
    dispatch::mainQueue()->async([agent = shared_from_this()] { agent->sessionOpened(); });
    connection->resume();
    return true;
}

void CompanionAgent::teardown(CompanionSession& session,
                              const std::function<void(std::vector<MountEntry>, pid_t)>& release) {
    std::vector<MountEntry> mounts;
    std::vector<std::shared_ptr<platform::RunningProcess>> syncs;
    {
        MutexLock lock(session.lock);
        for (auto& [id, entry] : session.mounts) mounts.push_back(std::move(entry));
        for (auto& [id, process] : session.syncs) syncs.push_back(std::move(process));
        session.mounts.clear();
        session.syncs.clear();
    }
    for (auto& process : syncs) {
        if (process && process->isRunning()) process->terminate();
    }
    if (!mounts.empty()) {
        const pid_t client = session.clientPID;
        session.work->async([release, mounts = std::move(mounts), client]() mutable { release(std::move(mounts), client); });
    }
}

void CompanionAgent::sessionOpened() {
    if (idleExit_) idleExit_->cancel();
}

void CompanionAgent::sessionClosed() {
    std::int64_t now = sessions_.load();
    while (now > 0 && !sessions_.compare_exchange_weak(now, now - 1)) {
    }
    if (sessions_.load() == 0) armIdleExit();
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
    if (sessions_.load() != 0) return;
    // Stop admitting first: once the listener is closed no connection can
    // slip in between this check and the exit.
    listener_->invalidate();
    if (sessions_.load() == 0) {
        options_.exitProcess();
        return;
    }
    // A client was admitted while the listener closed: serve on.
    listener_->resume();
}

}  // namespace companion
