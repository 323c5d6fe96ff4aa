#include "service/session.h"

#include <fcntl.h>

#include "care/finder_preferences.h"
#include "platform/os/bundle.h"
#include "platform/os/log.h"
#include "remote/rclone_config.h"

namespace companion::service {

namespace {

// A read of rclone's output (64 KiB of lines) frames to a little more; a
// larger buffer (a backlog's, given back by the connection) is let go.
constexpr std::size_t kKeptFramingBytes = 1u << 20;

}  // namespace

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
    session->images_.emplace(services.images ? std::move(*services.images) : images::ImageTools::system());
    session->cloud_.emplace(services.cloud ? std::move(*services.cloud) : images::CloudTools::system());
    session->git_.emplace(services.git ? std::move(*services.git) : sync::GitTools::system());
    session->backups_.emplace(services.backups ? std::move(*services.backups) : sync::BackupTools::system());
    session->careRunners_ = services.care ? std::move(*services.care) : care::CareRunners::system();
    session->resets_.emplace(*session->careRunners_,
                             services.finderIdentifier.value_or(std::string(care::kFinderBundleIdentifier)));
    session->assistant_.emplace(platform::Desktop::shared(),
                                services.trust ? *services.trust : assistant::TrustCheck::shared(),
                                dispatch::mainQueue());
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

void CompanionSession::syncOutputLines(const std::string& id, std::span<const std::string_view> lines) {
    auto proxy = clientProxy();
    if (!proxy) return;
    MutexLock lock(framingLock_);
    proxy->syncOutputLines(id, lines, framing_);
    // What one read frames stays; what a backlog grew goes back.
    if (framing_.capacity() > kKeptFramingBytes) std::string().swap(framing_);
}

void CompanionSession::rcloneMountEnded(const std::string& id) {
    if (auto proxy = clientProxy()) proxy->rcloneMountEnded({id});
}

std::size_t CompanionSession::unsentBytes() const {
    auto c = connection.lock();
    return c ? c->pendingOutputBytes() : 0;
}

bool CompanionSession::waitForRoom(remote::Clock::time_point deadline) {
    auto c = connection.lock();
    return !c || c->waitForOutputAtMost(unsentLimit(), deadline);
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

// Disk images: each row checked where it arrives (a refusal answered there),
// then checked again and run on `work` with what the second check gave.
bool CompanionSession::vaultCreateWithPathCheck(const VaultCreateArguments& a,
                                                ReplyOf<Op::vaultCreateWithPath>& reply) {
    if (images_->checkVaultCreate(a.path, a.volumeName, a.maxGB, a.password)) return true;
    reply(-1, std::string(images::kInvalid));
    return false;
}

void CompanionSession::vaultCreateWithPath(VaultCreateArguments a, ReplyOf<Op::vaultCreateWithPath> reply) {
    auto result = images_->vaultCreate(a.path, a.volumeName, a.maxGB, a.password);
    reply(result.status, result.text);
}

bool CompanionSession::vaultAttachWithPathCheck(const VaultAttachArguments& a,
                                                ReplyOf<Op::vaultAttachWithPath>& reply) {
    if (images_->checkVaultAttach(a.path, a.password)) return true;
    reply(-1, std::string(), std::string(images::kInvalid));
    return false;
}

void CompanionSession::vaultAttachWithPath(VaultAttachArguments a, ReplyOf<Op::vaultAttachWithPath> reply) {
    auto result = images_->vaultAttach(a.path, a.password, a.hidden);
    reply(result.status, result.output, result.errorOutput);
}

bool CompanionSession::vaultDetachWithMountPointCheck(const VaultDetachArguments& a,
                                                      ReplyOf<Op::vaultDetachWithMountPoint>& reply) {
    if (images_->checkVaultDetach(a.mountPoint)) return true;
    reply(-1, std::string(images::kInvalid));
    return false;
}

void CompanionSession::vaultDetachWithMountPoint(VaultDetachArguments a, ReplyOf<Op::vaultDetachWithMountPoint> reply) {
    auto result = images_->vaultDetach(a.mountPoint, a.force);
    reply(result.status, result.text);
}

void CompanionSession::attachedImagesWithReply(AttachedImagesArguments /*arguments*/,
                                               ReplyOf<Op::attachedImagesWithReply> reply) {
    reply(images_->attachedImages());
}

bool CompanionSession::encryptedArchiveWithItemsCheck(const EncryptedArchiveArguments& a,
                                                      ReplyOf<Op::encryptedArchiveWithItems>& reply) {
    if (images_->checkEncryptedArchive(a.items, a.destination, a.password)) return true;
    reply(-1, std::string(images::kInvalid));
    return false;
}

void CompanionSession::encryptedArchiveWithItems(EncryptedArchiveArguments a,
                                                 ReplyOf<Op::encryptedArchiveWithItems> reply) {
    auto result = images_->encryptedArchive(a.items, a.destination, a.password);
    reply(result.status, result.text);
}

// Cloud files refuse nothing: their paths are checked in the job, where a
// stat that waits on the provider holds no other call of the client.
void CompanionSession::evictFromCloudWithPaths(EvictFromCloudArguments a, ReplyOf<Op::evictFromCloudWithPaths> reply) {
    reply(cloud_->evict(a.paths));
}

void CompanionSession::downloadFromCloudWithPaths(DownloadFromCloudArguments a,
                                                  ReplyOf<Op::downloadFromCloudWithPaths> reply) {
    reply(cloud_->download(a.paths));
}

bool CompanionSession::gitStatusWithRootCheck(const GitStatusArguments& a, ReplyOf<Op::gitStatusWithRoot>& reply) {
    if (git_->check(a.root)) return true;
    reply(-1, wire::Bytes());
    return false;
}

void CompanionSession::gitStatusWithRoot(GitStatusArguments a, ReplyOf<Op::gitStatusWithRoot> reply) {
    auto result = git_->status(a.root);
    reply(result.status, wire::Bytes(result.output.begin(), result.output.end()));
}

void CompanionSession::timeMachineBackupsWithReply(TimeMachineBackupsArguments /*arguments*/,
                                                   ReplyOf<Op::timeMachineBackupsWithReply> reply) {
    reply(sync::timeMachineBackups(*backups_));
}

// ---- Maintenance, system resets and the Finder's preferences.

bool CompanionSession::runMaintenanceCheck(const RunMaintenanceArguments& a, ReplyOf<Op::runMaintenance>& reply) {
    if (care::CompanionMaintenance::tasksFor(a.tasks)) return true;
    reply(false, std::string("invalid"));
    return false;
}

void CompanionSession::runMaintenance(RunMaintenanceArguments a, ReplyOf<Op::runMaintenance> reply) {
    const auto tasks = care::CompanionMaintenance::tasksFor(a.tasks);  // found by the check
    const auto outcome = care::CompanionMaintenance::run(tasks ? *tasks : std::vector<care::CompanionMaintenance::Task>{},
                                                         *careRunners_);
    reply(outcome.ok, outcome.message);
}

bool CompanionSession::finderGetInfoWithPathsCheck(const FinderGetInfoArguments& a,
                                                   ReplyOf<Op::finderGetInfoWithPaths>& reply) {
    if (!care::SystemResets::infoWindowPaths(a.paths).empty()) return true;
    reply(false);
    return false;
}

void CompanionSession::finderGetInfoWithPaths(FinderGetInfoArguments a, ReplyOf<Op::finderGetInfoWithPaths> reply) {
    reply(resets_->showInfoWindows(a.paths));
}

void CompanionSession::desktopServicesWithReply(DesktopServicesArguments /*arguments*/,
                                                ReplyOf<Op::desktopServicesWithReply> reply) {
    const care::DesktopServices settings = care::FinderPreferences::desktopServices();
    reply(settings.noNetworkStores, settings.noUSBStores);
}

void CompanionSession::setDesktopServicesWithNoNetworkStores(SetDesktopServicesArguments a,
                                                             ReplyOf<Op::setDesktopServicesWithNoNetworkStores> reply) {
    reply(care::FinderPreferences::setDesktopServices(a.noNetworkStores, a.noUSBStores));
}

void CompanionSession::finderRemovesOldTrashWithReply(FinderRemovesOldTrashArguments /*arguments*/,
                                                      ReplyOf<Op::finderRemovesOldTrashWithReply> reply) {
    reply(care::FinderPreferences::removesOldTrash());
}

void CompanionSession::setFinderRemovesOldTrash(SetFinderRemovesOldTrashArguments a,
                                                ReplyOf<Op::setFinderRemovesOldTrash> reply) {
    reply(care::FinderPreferences::setRemovesOldTrash(a.removesOldTrash));
}

void CompanionSession::relaunchFinderWithReply(RelaunchFinderArguments /*arguments*/,
                                               ReplyOf<Op::relaunchFinderWithReply> reply) {
    // The timer's block must be copyable; the reply is not.
    auto shared = std::make_shared<ReplyOf<Op::relaunchFinderWithReply>>(std::move(reply));
    resets_->relaunchFinder([shared](bool opened) { (*shared)(opened); });
}

bool CompanionSession::resetPermissionsWithServicesCheck(const ResetPermissionsArguments& a,
                                                         ReplyOf<Op::resetPermissionsWithServices>& reply) {
    if (care::SystemResets::acceptsPermissionReset(a.services, a.clients, a.systemWide)) return true;
    reply(false, std::string("invalid"));
    return false;
}

void CompanionSession::resetPermissionsWithServices(ResetPermissionsArguments a,
                                                    ReplyOf<Op::resetPermissionsWithServices> reply) {
    const auto outcome = resets_->resetPermissions(a.services, a.clients, a.systemWide);
    reply(outcome.ok, outcome.message);
}

void CompanionSession::restartRecentItemsWithReply(RestartRecentItemsArguments /*arguments*/,
                                                   ReplyOf<Op::restartRecentItemsWithReply> reply) {
    resets_->restartRecentItems();
    reply();
}

// ---- The dialog assistant.

void CompanionSession::accessibilityWithPrompt(AccessibilityArguments a, ReplyOf<Op::accessibilityWithPrompt> reply) {
    reply(assistant_->accessibility(a.prompt));
}

void CompanionSession::detectDialogWithPid(DetectDialogArguments a, ReplyOf<Op::detectDialogWithPid> reply) {
    const auto found = assistant_->detectDialog(a.pid);
    reply(found.frame, found.isSave, found.status);
}

void CompanionSession::finderFoldersWithReply(FinderFoldersArguments /*arguments*/,
                                              ReplyOf<Op::finderFoldersWithReply> reply) {
    reply(assistant_->finderFolders());
}

bool CompanionSession::navigateDialogWithPidCheck(const NavigateDialogArguments& a,
                                                  ReplyOf<Op::navigateDialogWithPid>& reply) {
    if (assistant_->navigationPath(a.path)) return true;
    reply(false);
    return false;
}

void CompanionSession::navigateDialogWithPid(NavigateDialogArguments a, ReplyOf<Op::navigateDialogWithPid> reply) {
    // The steps' blocks are copied; the reply is not.
    auto shared = std::make_shared<ReplyOf<Op::navigateDialogWithPid>>(std::move(reply));
    assistant_->navigate(a.pid, a.path, [shared](bool ok) { (*shared)(ok); });
}

}  // namespace companion::service
