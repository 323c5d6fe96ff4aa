#include "service/session.h"

#include "platform/bundle.h"
#include "platform/log.h"

namespace companion::service {

std::shared_ptr<CompanionSession> CompanionSession::create(const std::shared_ptr<xpc::Connection>& connection,
                                                           SessionServices services) {
    auto session = std::shared_ptr<CompanionSession>(new CompanionSession());
    session->axQueue = dispatch::SerialQueue::create("companion.accessibility", dispatch::QoS::userInitiated);
    session->work = dispatch::ConcurrentQueue::create("companion.work", dispatch::QoS::userInitiated);
    session->queues_ = DispatchQueues{session->work, session->axQueue, dispatch::mainQueue()};
    session->connection = connection;
    session->clientPID = connection->processIdentifier();
    session->remote_.emplace(services.rclone ? *services.rclone : remote::RcloneLocation::forThisProcess());
    return session;
}

std::optional<ClientProxy> CompanionSession::clientProxy() const {
    auto c = connection.lock();
    if (!c || !c->isValid()) return std::nullopt;
    return ClientProxy(std::move(c));
}

bool CompanionSession::handleFrame(xpc::Connection& conn, std::span<const std::uint8_t> frame) {
    wire::FrameError error = wire::FrameError::none;
    auto header = wire::decodeHeader(frame, &error);
    if (header && header->kind != wire::MessageKind::call) error = wire::FrameError::notACall;
    if (error == wire::FrameError::none) {
        error = dispatchCall(shared_from_this(), header->ordinal, header->id, header->values, conn.weak_from_this(),
                             queues_);
    }
    if (error == wire::FrameError::none) return true;
    // The rule, never the bytes: the first reason given is the one kept.
    conn.invalidate("frame refused: " + std::string(wire::frameErrorName(error)));
    return false;
}

bool CompanionSession::addMount(const std::string& id, MountEntry entry) {
    MutexLock lock(lock_);
    return mounts_.emplace(id, std::move(entry)).second;
}

std::optional<MountEntry> CompanionSession::takeMount(const std::string& id) {
    MutexLock lock(lock_);
    auto node = mounts_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool CompanionSession::addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) {
    MutexLock lock(lock_);
    return syncs_.emplace(id, std::move(process)).second;
}

std::shared_ptr<platform::RunningProcess> CompanionSession::takeSync(const std::string& id) {
    MutexLock lock(lock_);
    auto node = syncs_.extract(id);
    return node.empty() ? nullptr : std::move(node.mapped());
}

CompanionSession::Taken CompanionSession::takeAll() {
    Taken taken;
    MutexLock lock(lock_);
    for (auto& [id, entry] : mounts_) taken.mounts.push_back(std::move(entry));
    for (auto& [id, process] : syncs_) taken.syncs.push_back(std::move(process));
    mounts_.clear();
    syncs_.clear();
    return taken;
}

std::size_t CompanionSession::registeredCount() const {
    MutexLock lock(lock_);
    return mounts_.size() + syncs_.size();
}

const std::string& companionVersion() {
    static const std::string version = [] {
        const auto& bundle = platform::Bundle::mainBundle();
        if (bundle) {
            if (auto v = bundle->infoString("CFBundleShortVersionString")) return *v;
        }
        return std::string("?");
    }();
    return version;
}

void CompanionSession::helloWithReply(HelloArguments /*arguments*/, ReplyOf<Op::helloWithReply> reply) {
    reply(kProtocolVersion, companionVersion());
}

void CompanionSession::rcloneInstalledWithReply(RcloneInstalledArguments arguments,
                                                ReplyOf<Op::rcloneInstalledWithReply> reply) {
    remote_->rcloneInstalled(std::move(arguments), std::move(reply));
}

}  // namespace companion::service
