#include "service/session.h"

#include <fcntl.h>

#include "platform/bundle.h"
#include "platform/log.h"
#include "remote/rclone_config.h"

namespace companion::service {

std::shared_ptr<CompanionSession> CompanionSession::create(const std::shared_ptr<xpc::Connection>& connection,
                                                           SessionServices services) {
    auto session = std::shared_ptr<CompanionSession>(new CompanionSession());
    session->axQueue = dispatch::SerialQueue::create("companion.accessibility", dispatch::QoS::userInitiated);
    session->work = services.work ? std::move(services.work)
                                  : dispatch::ConcurrentQueue::create("companion.work", dispatch::QoS::userInitiated);
    session->queues_ = DispatchQueues{session->work, session->axQueue, dispatch::mainQueue()};
    session->connection = connection;
    session->clientPID = connection->processIdentifier();
    session->remote_.emplace(services.rclone ? *services.rclone : remote::RcloneLocation::forThisProcess());
    // The session runs the features' slow parts on the row's queue (the
    // dispatch posted them there); what they queue for later goes to `work`.
    auto tools = services.tools ? std::move(*services.tools) : remote::RemoteTools::system();
    session->access_.emplace(session->work, tools);
    std::weak_ptr<remote::SessionRegistry> registry = session;
    std::weak_ptr<remote::ClientFace> client = session;
    session->mountsFeature_ = std::make_shared<remote::RemoteMounts>(
        session->work, tools, services.mounts ? std::move(*services.mounts) : remote::MountSettings::system(),
        registry, client);
    session->syncRuns_ = std::make_shared<sync::SyncRuns>(
        session->work, services.syncs ? std::move(*services.syncs) : sync::SyncServices::system(), registry, client);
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

void CompanionSession::addMount(const std::string& id, MountEntry entry) {
    MutexLock lock(lock_);
    mounts_.insert_or_assign(id, std::move(entry));
}

std::optional<MountEntry> CompanionSession::takeMount(const std::string& id) {
    MutexLock lock(lock_);
    auto node = mounts_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void CompanionSession::addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) {
    MutexLock lock(lock_);
    syncs_.insert_or_assign(id, std::move(process));
}

std::shared_ptr<platform::RunningProcess> CompanionSession::findSync(const std::string& id) {
    MutexLock lock(lock_);
    auto found = syncs_.find(id);
    return found == syncs_.end() ? nullptr : found->second;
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

platform::UniqueFd CompanionSession::clientPidfd() const {
    // Duplicated only when asked (teardown with mounts), so that a session
    // costs no descriptor of its own.
    auto c = connection.lock();
    const int pidfd = c ? c->peerPidfd() : -1;
    return platform::UniqueFd(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
}

void CompanionSession::releaseClientMounts(std::vector<MountEntry> mounts, platform::UniqueFd pidfd) {
    remote::PidfdClientProcess client{std::move(pidfd)};
    mountsFeature_->releaseClientMounts(&client, std::move(mounts));
}

void CompanionSession::syncOutput(const std::string& id, std::string_view line) {
    if (auto proxy = clientProxy()) proxy->syncOutput({id, std::string(line)});
}

void CompanionSession::rcloneMountEnded(const std::string& id) {
    if (auto proxy = clientProxy()) proxy->rcloneMountEnded({id});
}

std::size_t CompanionSession::unsentBytes() const {
    auto c = connection.lock();
    return c ? c->pendingOutputBytes() : 0;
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

namespace {

// A feature's reply that answers the call's.
template <class... R>
remote::Reply<R...> answering(Reply<std::tuple<R...>> reply) {
    return remote::Reply<R...>([reply = std::move(reply)](R... values) mutable { reply(values...); });
}

}  // namespace

void CompanionSession::rcloneRemotesWithReply(RcloneRemotesArguments /*arguments*/,
                                              ReplyOf<Op::rcloneRemotesWithReply> reply) {
    reply(remote::remoteListText(remote::allRemotes()));
}

namespace {

sync::SyncRequest syncRequest(RcloneSyncArguments a) {
    return {std::move(a.id),       std::move(a.source),    std::move(a.destination), a.mirror,
            a.checksum,            std::move(a.excludes), std::move(a.trashRoot),   a.dryRun};
}

}  // namespace

// Each Check answers its feature's refusal, if any, with the row's reply
// values and stops the call there.
bool CompanionSession::rcloneAuthorizeWithTypeCheck(const RcloneAuthorizeArguments& a,
                                                    ReplyOf<Op::rcloneAuthorizeWithType>& reply) {
    return !remote::answerRefusal(remote::RemoteAccess::checkAuthorize(a.type, a.remoteName, a.extra), reply);
}

void CompanionSession::rcloneAuthorizeWithType(RcloneAuthorizeArguments a, ReplyOf<Op::rcloneAuthorizeWithType> reply) {
    access_->authorizeChecked(a.type, a.remoteName, a.extra, answering(std::move(reply)));
}

bool CompanionSession::rcloneTestWithConnectionCheck(const RcloneTestArguments& a,
                                                     ReplyOf<Op::rcloneTestWithConnection>& reply) {
    return !remote::answerRefusal(remote::RemoteAccess::checkTest(a.connection), reply);
}

void CompanionSession::rcloneTestWithConnection(RcloneTestArguments a, ReplyOf<Op::rcloneTestWithConnection> reply) {
    access_->testChecked(a.connection, answering(std::move(reply)));
}

bool CompanionSession::rcloneStatWithConnectionCheck(const RcloneStatArguments& a,
                                                     ReplyOf<Op::rcloneStatWithConnection>& reply) {
    return !remote::answerRefusal(remote::RemoteAccess::checkStat(a.connection, a.path), reply);
}

void CompanionSession::rcloneStatWithConnection(RcloneStatArguments a, ReplyOf<Op::rcloneStatWithConnection> reply) {
    access_->statChecked(a.connection, a.path, answering(std::move(reply)));
}

bool CompanionSession::rcloneMountWithIdCheck(const RcloneMountArguments& a, ReplyOf<Op::rcloneMountWithId>& reply) {
    return !remote::answerRefusal(remote::RemoteMounts::checkMount(a.id, a.connection, a.mountPoint, a.volumeName),
                                  reply);
}

void CompanionSession::rcloneMountWithId(RcloneMountArguments a, ReplyOf<Op::rcloneMountWithId> reply) {
    mountsFeature_->mountChecked(a.id, a.connection, a.mountPoint, a.volumeName, a.readOnly,
                                 answering(std::move(reply)));
}

void CompanionSession::stopRcloneMountWithId(StopRcloneMountArguments a, ReplyOf<Op::stopRcloneMountWithId> /*reply*/) {
    mountsFeature_->stop(a.id);
}

bool CompanionSession::unmountWithPathCheck(const UnmountArguments& a, ReplyOf<Op::unmountWithPath>& reply) {
    return !remote::answerRefusal(remote::RemoteMounts::checkUnmount(a.path), reply);
}

void CompanionSession::unmountWithPath(UnmountArguments a, ReplyOf<Op::unmountWithPath> reply) {
    mountsFeature_->unmountChecked(a.path, a.force, answering(std::move(reply)));
}

void CompanionSession::staleRcloneMountsWithReply(StaleRcloneMountsArguments /*arguments*/,
                                                  ReplyOf<Op::staleRcloneMountsWithReply> reply) {
    mountsFeature_->staleMountsChecked(answering(std::move(reply)));
}

bool CompanionSession::stopStaleRcloneMountWithPidCheck(const StopStaleRcloneMountArguments& a,
                                                        ReplyOf<Op::stopStaleRcloneMountWithPid>& reply) {
    return !remote::answerRefusal(remote::RemoteMounts::checkStopStale(a.pid), reply);
}

void CompanionSession::stopStaleRcloneMountWithPid(StopStaleRcloneMountArguments a,
                                                   ReplyOf<Op::stopStaleRcloneMountWithPid> reply) {
    mountsFeature_->stopStaleChecked(a.pid, answering(std::move(reply)));
}

bool CompanionSession::sshHomeWithHostCheck(const SshHomeArguments& a, ReplyOf<Op::sshHomeWithHost>& reply) {
    return !remote::answerRefusal(remote::RemoteAccess::checkSshHome(a.host, a.user, a.port, a.keyFile), reply);
}

void CompanionSession::sshHomeWithHost(SshHomeArguments a, ReplyOf<Op::sshHomeWithHost> reply) {
    access_->sshHomeChecked(a.host, a.user, a.port, a.keyFile, answering(std::move(reply)));
}

bool CompanionSession::rcloneSyncWithIdCheck(const RcloneSyncArguments& a, ReplyOf<Op::rcloneSyncWithId>& reply) {
    return !remote::answerRefusal(sync::SyncRuns::checkSync(a.source, a.destination, a.trashRoot, a.excludes), reply);
}

void CompanionSession::rcloneSyncWithId(RcloneSyncArguments a, ReplyOf<Op::rcloneSyncWithId> reply) {
    syncRuns_->syncChecked(syncRequest(std::move(a)), answering(std::move(reply)));
}

void CompanionSession::cancelSyncWithId(CancelSyncArguments a, ReplyOf<Op::cancelSyncWithId> /*reply*/) {
    syncRuns_->cancel(a.id);
}

// Mac care: each check runs on the connection's queue and hands what it
// checked to the handler on `work`.
bool CompanionSession::uninstallAppsCheck(const UninstallAppsArguments& a, ReplyOf<Op::uninstallApps>& /*reply*/) {
    uninstaller_.check(a.applications);
    return true;
}

void CompanionSession::uninstallApps(UninstallAppsArguments a, ReplyOf<Op::uninstallApps> reply) {
    reply(uninstaller_.run(a.applications));
}

void CompanionSession::launchctlStateWithReply(LaunchctlStateArguments /*arguments*/,
                                               ReplyOf<Op::launchctlStateWithReply> reply) {
    auto [disabled, loaded] = care::launchctlState();
    reply(disabled, loaded);
}

bool CompanionSession::setLaunchItemWithLabelCheck(const SetLaunchItemArguments& a,
                                                   ReplyOf<Op::setLaunchItemWithLabel>& reply) {
    auto refusal = launchItems_.checkSet(a.label, a.plist, a.domain, a.enabled);
    if (refusal) reply(refusal->first, refusal->second);
    return !refusal;
}

void CompanionSession::setLaunchItemWithLabel(SetLaunchItemArguments a, ReplyOf<Op::setLaunchItemWithLabel> reply) {
    auto [ok, text] = launchItems_.set(a.label, a.plist, a.domain, a.enabled);
    reply(ok, text);
}

bool CompanionSession::removeLaunchItemWithLabelCheck(const RemoveLaunchItemArguments& a,
                                                      ReplyOf<Op::removeLaunchItemWithLabel>& reply) {
    auto answer = launchItems_.checkRemove(a.label, a.plist, a.domain);
    if (answer) reply(answer->first, answer->second);
    return !answer;
}

void CompanionSession::removeLaunchItemWithLabel(RemoveLaunchItemArguments a,
                                                 ReplyOf<Op::removeLaunchItemWithLabel> reply) {
    auto [ok, text] = launchItems_.remove(a.label, a.plist, a.domain);
    reply(ok, text);
}

void CompanionSession::loginItemsWithReply(LoginItemsArguments /*arguments*/, ReplyOf<Op::loginItemsWithReply> reply) {
    reply(care::loginItems());
}

bool CompanionSession::removeLoginItemWithNameCheck(const RemoveLoginItemArguments& a,
                                                    ReplyOf<Op::removeLoginItemWithName>& reply) {
    if (care::isAcceptedLoginItemName(a.name)) return true;
    reply(false);
    return false;
}

void CompanionSession::removeLoginItemWithName(RemoveLoginItemArguments a, ReplyOf<Op::removeLoginItemWithName> reply) {
    reply(care::removeLoginItem(a.name));
}

}  // namespace companion::service
