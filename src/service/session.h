// One client connection's session: the exported object of the connection,
// its work queues, its registries of running mounts and syncs, and the
// feature objects its rows are routed to.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/dialog_assistant.h"
#include "care/launch_items.h"
#include "care/maintenance.h"
#include "care/system_resets.h"
#include "care/uninstaller.h"
#include "images/cloud_files.h"
#include "images/disk_images.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/xpc.h"
#include "platform/os/unique_fd.h"
#include "remote/mounts.h"
#include "remote/remote_access.h"
#include "remote/remote_storage.h"
#include "remote/session_faces.h"
#include "service/protocol.h"
#include "sync/backups.h"
#include "sync/git_status.h"
#include "sync/sync_runs.h"

namespace companion::service {

// Reaches the client with one-way notifications.
class ClientProxy {
public:
    explicit ClientProxy(std::shared_ptr<xpc::Connection> connection) : connection_(std::move(connection)) {}

#define COMPANION_NOTIFICATION(ordinal, name, selector, args)                                   \
    void name(const typename NotificationTraits<Notification::name>::Arguments& arguments) {    \
        connection_->send(encodeNotification<Notification::name>(arguments));                   \
    }
#include "service/operations.def"

    // A sync's lines of one read, framed into one buffer and queued in one
    // go, so that they leave in one write when the socket takes them.
    // `framing` is the caller's buffer, kept from one read to the next so
    // that no read allocates.
    void syncOutputLines(const std::string& id, std::span<const std::string_view> lines, std::string& framing) {
        // What every frame repeats: the notification's header, the array of
        // its two values (String, String, as encodeTuple writes them) and
        // the identifier.
        std::string prefix =
            wire::encodeNotificationHeader(NotificationTraits<Notification::syncOutput>::ordinal);
        wire::Writer(prefix).arrayHeader(2);
        wire::Writer(prefix).text(id);
        // Every frame's size is known beforehand: the buffer (one the
        // connection gave back, of any size) is sized once and written
        // straight through.
        std::size_t bytes = 0;
        for (std::string_view line : lines) {
            bytes += xpc::kFrameHeaderSize + prefix.size() + wire::headSize(line.size()) + line.size();
        }
        framing.clear();
        framing.resize(bytes);
        char* out = framing.data();
        for (std::string_view line : lines) {
            const std::size_t length = prefix.size() + wire::headSize(line.size()) + line.size();
            out = xpc::putFrameHeader(out, length);
            std::memcpy(out, prefix.data(), prefix.size());
            out = wire::putHead(out + prefix.size(), wire::kTextMajor, line.size());
            std::memcpy(out, line.data(), line.size());
            out += line.size();
        }
        connection_->sendFramed(framing);
    }

private:
    std::shared_ptr<xpc::Connection> connection_;
};

using remote::MountEntry;

// The platform services the session's features are built with; tests give
// their own.
struct SessionServices {
    // Where the rows of `work` and the features' slow parts run. Default: a
    // concurrent queue of the session's own ("companion.work").
    std::shared_ptr<dispatch::Queue> work;
    const remote::RcloneLocation* rclone = nullptr;  // default: RcloneLocation::forThisProcess()
    std::optional<remote::RemoteTools> tools;        // default: RemoteTools::system()
    std::optional<remote::MountSettings> mounts;     // default: MountSettings::system()
    std::optional<sync::SyncServices> syncs;         // default: SyncServices::system()
    // Disk images, cloud files, repository status, backups: each default its
    // system() tools.
    std::optional<images::ImageTools> images;
    std::optional<images::CloudTools> cloud;
    std::optional<sync::GitTools> git;
    std::optional<sync::BackupTools> backups;
    std::optional<care::CareRunners> care;           // default: CareRunners::system()
    std::optional<std::string> finderIdentifier;     // default: care::kFinderBundleIdentifier
    assistant::TrustCheck* trust = nullptr;          // default: TrustCheck::shared()
};

// How many bytes a connection may have unsent before a sync stops reading
// rclone's output (well below the connection's hard limit, so that a slow
// client slows its sync instead of losing the connection).
inline constexpr std::size_t kSyncOutputUnsentLimit = 1u << 20;

class CompanionSession final : public RowsOf<CompanionSession>,
                               public remote::SessionRegistry,
                               public remote::ClientFace,
                               public xpc::ExportedObject,
                               public std::enable_shared_from_this<CompanionSession> {
public:
    static std::shared_ptr<CompanionSession> create(const std::shared_ptr<xpc::Connection>& connection,
                                                    SessionServices services = {});

    std::weak_ptr<xpc::Connection> connection;
    std::shared_ptr<dispatch::SerialQueue> axQueue;
    std::shared_ptr<dispatch::Queue> work;
    pid_t clientPID = -1;

    // Empty once the connection is gone.
    std::optional<ClientProxy> clientProxy() const;

    bool handleFrame(xpc::Connection& connection, std::span<const std::uint8_t> frame) override;

    // remote::SessionRegistry: each call one access under the lock.
    void addMount(const std::string& id, MountEntry entry) override;
    std::optional<MountEntry> takeMount(const std::string& id) override;
    void addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) override;
    std::shared_ptr<platform::RunningProcess> findSync(const std::string& id) override;
    std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) override;

    // remote::ClientFace: through clientProxy(), skipped once it is empty.
    void syncOutput(const std::string& id, std::string_view line) override;
    void syncOutputLines(const std::string& id, std::span<const std::string_view> lines) override;
    void rcloneMountEnded(const std::string& id) override;
    std::size_t unsentBytes() const override;
    // Woken by the connection as its output drains, not by polling.
    bool waitForRoom(remote::Clock::time_point deadline) override;
    std::size_t unsentLimit() const override { return kSyncOutputUnsentLimit; }

    // Teardown: empties both registries at once, mounts in identifier order.
    struct Taken {
        std::vector<MountEntry> mounts;
        std::vector<std::shared_ptr<platform::RunningProcess>> syncs;
    };
    Taken takeAll();
    std::size_t registeredCount() const;
    // A descriptor of its own on the pidfd taken when the client was
    // admitted; empty once the connection is gone (or had no checked peer).
    platform::UniqueFd clientPidfd() const;
    // The client-exit release of mounts taken by teardown: waits (at most
    // the mounts' bound) for the client process through `pidfd` (empty:
    // counts as gone), then unmounts and stops them. Blocks: run it on `work`.
    void releaseClientMounts(std::vector<MountEntry> mounts, platform::UniqueFd pidfd);

    // The rows built so far, each routed to its feature. A feature's quick
    // check runs in the row's Check on the connection's queue and answers a
    // refusal there; the handler, on the row's queue, runs the slow part
    // there (one hop to `work`, none more).
    void helloWithReply(HelloArguments arguments, ReplyOf<Op::helloWithReply> reply) override;
    void rcloneInstalledWithReply(RcloneInstalledArguments arguments,
                                  ReplyOf<Op::rcloneInstalledWithReply> reply) override;
    void rcloneRemotesWithReply(RcloneRemotesArguments arguments, ReplyOf<Op::rcloneRemotesWithReply> reply) override;
    bool rcloneAuthorizeWithTypeCheck(const RcloneAuthorizeArguments& arguments,
                                      ReplyOf<Op::rcloneAuthorizeWithType>& reply) override;
    void rcloneAuthorizeWithType(RcloneAuthorizeArguments arguments,
                                 ReplyOf<Op::rcloneAuthorizeWithType> reply) override;
    bool rcloneTestWithConnectionCheck(const RcloneTestArguments& arguments,
                                       ReplyOf<Op::rcloneTestWithConnection>& reply) override;
    void rcloneTestWithConnection(RcloneTestArguments arguments, ReplyOf<Op::rcloneTestWithConnection> reply) override;
    bool rcloneStatWithConnectionCheck(const RcloneStatArguments& arguments,
                                       ReplyOf<Op::rcloneStatWithConnection>& reply) override;
    void rcloneStatWithConnection(RcloneStatArguments arguments, ReplyOf<Op::rcloneStatWithConnection> reply) override;
    bool rcloneMountWithIdCheck(const RcloneMountArguments& arguments, ReplyOf<Op::rcloneMountWithId>& reply) override;
    void rcloneMountWithId(RcloneMountArguments arguments, ReplyOf<Op::rcloneMountWithId> reply) override;
    void stopRcloneMountWithId(StopRcloneMountArguments arguments, ReplyOf<Op::stopRcloneMountWithId> reply) override;
    bool unmountWithPathCheck(const UnmountArguments& arguments, ReplyOf<Op::unmountWithPath>& reply) override;
    void unmountWithPath(UnmountArguments arguments, ReplyOf<Op::unmountWithPath> reply) override;
    void staleRcloneMountsWithReply(StaleRcloneMountsArguments arguments,
                                    ReplyOf<Op::staleRcloneMountsWithReply> reply) override;
    bool stopStaleRcloneMountWithPidCheck(const StopStaleRcloneMountArguments& arguments,
                                          ReplyOf<Op::stopStaleRcloneMountWithPid>& reply) override;
    void stopStaleRcloneMountWithPid(StopStaleRcloneMountArguments arguments,
                                     ReplyOf<Op::stopStaleRcloneMountWithPid> reply) override;
    bool sshHomeWithHostCheck(const SshHomeArguments& arguments, ReplyOf<Op::sshHomeWithHost>& reply) override;
    void sshHomeWithHost(SshHomeArguments arguments, ReplyOf<Op::sshHomeWithHost> reply) override;
    bool rcloneSyncWithIdCheck(const RcloneSyncArguments& arguments, ReplyOf<Op::rcloneSyncWithId>& reply) override;
    void rcloneSyncWithId(RcloneSyncArguments arguments, ReplyOf<Op::rcloneSyncWithId> reply) override;
    void cancelSyncWithId(CancelSyncArguments arguments, ReplyOf<Op::cancelSyncWithId> reply) override;

    // Maintenance, system resets and the Finder's preferences (care/).
    bool runMaintenanceCheck(const RunMaintenanceArguments& arguments, ReplyOf<Op::runMaintenance>& reply) override;
    void runMaintenance(RunMaintenanceArguments arguments, ReplyOf<Op::runMaintenance> reply) override;
    bool finderGetInfoWithPathsCheck(const FinderGetInfoArguments& arguments,
                                     ReplyOf<Op::finderGetInfoWithPaths>& reply) override;
    void finderGetInfoWithPaths(FinderGetInfoArguments arguments, ReplyOf<Op::finderGetInfoWithPaths> reply) override;
    void desktopServicesWithReply(DesktopServicesArguments arguments,
                                  ReplyOf<Op::desktopServicesWithReply> reply) override;
    void setDesktopServicesWithNoNetworkStores(SetDesktopServicesArguments arguments,
                                               ReplyOf<Op::setDesktopServicesWithNoNetworkStores> reply) override;
    void finderRemovesOldTrashWithReply(FinderRemovesOldTrashArguments arguments,
                                        ReplyOf<Op::finderRemovesOldTrashWithReply> reply) override;
    void setFinderRemovesOldTrash(SetFinderRemovesOldTrashArguments arguments,
                                  ReplyOf<Op::setFinderRemovesOldTrash> reply) override;
    void relaunchFinderWithReply(RelaunchFinderArguments arguments, ReplyOf<Op::relaunchFinderWithReply> reply) override;
    bool resetPermissionsWithServicesCheck(const ResetPermissionsArguments& arguments,
                                           ReplyOf<Op::resetPermissionsWithServices>& reply) override;
    void resetPermissionsWithServices(ResetPermissionsArguments arguments,
                                      ReplyOf<Op::resetPermissionsWithServices> reply) override;
    void restartRecentItemsWithReply(RestartRecentItemsArguments arguments,
                                     ReplyOf<Op::restartRecentItemsWithReply> reply) override;
    // Mac care: the uninstaller, launch items and login items.
    bool uninstallAppsCheck(const UninstallAppsArguments& arguments, ReplyOf<Op::uninstallApps>& reply) override;
    void uninstallApps(UninstallAppsArguments arguments, ReplyOf<Op::uninstallApps> reply) override;
    void launchctlStateWithReply(LaunchctlStateArguments arguments, ReplyOf<Op::launchctlStateWithReply> reply) override;
    bool setLaunchItemWithLabelCheck(const SetLaunchItemArguments& arguments,
                                     ReplyOf<Op::setLaunchItemWithLabel>& reply) override;
    void setLaunchItemWithLabel(SetLaunchItemArguments arguments, ReplyOf<Op::setLaunchItemWithLabel> reply) override;
    bool removeLaunchItemWithLabelCheck(const RemoveLaunchItemArguments& arguments,
                                        ReplyOf<Op::removeLaunchItemWithLabel>& reply) override;
    void removeLaunchItemWithLabel(RemoveLaunchItemArguments arguments,
                                   ReplyOf<Op::removeLaunchItemWithLabel> reply) override;
    void loginItemsWithReply(LoginItemsArguments arguments, ReplyOf<Op::loginItemsWithReply> reply) override;
    bool removeLoginItemWithNameCheck(const RemoveLoginItemArguments& arguments,
                                      ReplyOf<Op::removeLoginItemWithName>& reply) override;
    void removeLoginItemWithName(RemoveLoginItemArguments arguments, ReplyOf<Op::removeLoginItemWithName> reply) override;
    // Disk images and cloud files; repository status and backups.
    bool vaultCreateWithPathCheck(const VaultCreateArguments& arguments,
                                  ReplyOf<Op::vaultCreateWithPath>& reply) override;
    void vaultCreateWithPath(VaultCreateArguments arguments, ReplyOf<Op::vaultCreateWithPath> reply) override;
    bool vaultAttachWithPathCheck(const VaultAttachArguments& arguments,
                                  ReplyOf<Op::vaultAttachWithPath>& reply) override;
    void vaultAttachWithPath(VaultAttachArguments arguments, ReplyOf<Op::vaultAttachWithPath> reply) override;
    bool vaultDetachWithMountPointCheck(const VaultDetachArguments& arguments,
                                        ReplyOf<Op::vaultDetachWithMountPoint>& reply) override;
    void vaultDetachWithMountPoint(VaultDetachArguments arguments,
                                   ReplyOf<Op::vaultDetachWithMountPoint> reply) override;
    void attachedImagesWithReply(AttachedImagesArguments arguments,
                                 ReplyOf<Op::attachedImagesWithReply> reply) override;
    bool encryptedArchiveWithItemsCheck(const EncryptedArchiveArguments& arguments,
                                        ReplyOf<Op::encryptedArchiveWithItems>& reply) override;
    void encryptedArchiveWithItems(EncryptedArchiveArguments arguments,
                                   ReplyOf<Op::encryptedArchiveWithItems> reply) override;
    void evictFromCloudWithPaths(EvictFromCloudArguments arguments,
                                 ReplyOf<Op::evictFromCloudWithPaths> reply) override;
    void downloadFromCloudWithPaths(DownloadFromCloudArguments arguments,
                                    ReplyOf<Op::downloadFromCloudWithPaths> reply) override;
    bool gitStatusWithRootCheck(const GitStatusArguments& arguments, ReplyOf<Op::gitStatusWithRoot>& reply) override;
    void gitStatusWithRoot(GitStatusArguments arguments, ReplyOf<Op::gitStatusWithRoot> reply) override;
    void timeMachineBackupsWithReply(TimeMachineBackupsArguments arguments,
                                     ReplyOf<Op::timeMachineBackupsWithReply> reply) override;
    // The dialog assistant.
    void accessibilityWithPrompt(AccessibilityArguments arguments, ReplyOf<Op::accessibilityWithPrompt> reply) override;
    void detectDialogWithPid(DetectDialogArguments arguments, ReplyOf<Op::detectDialogWithPid> reply) override;
    void finderFoldersWithReply(FinderFoldersArguments arguments, ReplyOf<Op::finderFoldersWithReply> reply) override;
    bool navigateDialogWithPidCheck(const NavigateDialogArguments& arguments,
                                    ReplyOf<Op::navigateDialogWithPid>& reply) override;
    void navigateDialogWithPid(NavigateDialogArguments arguments, ReplyOf<Op::navigateDialogWithPid> reply) override;

private:
    CompanionSession() = default;

    DispatchQueues queues_;
    std::optional<remote::RemoteStorage> remote_;
    std::optional<remote::RemoteAccess> access_;
    std::shared_ptr<remote::RemoteMounts> mountsFeature_;
    std::shared_ptr<sync::SyncRuns> syncRuns_;
    std::optional<care::CareRunners> careRunners_;
    std::optional<care::SystemResets> resets_;
    care::Uninstaller uninstaller_;
    care::LaunchItems launchItems_;
    std::optional<images::DiskImages> images_;
    std::optional<images::CloudFiles> cloud_;
    std::optional<sync::GitStatus> git_;
    std::optional<sync::BackupTools> backups_;
    std::optional<assistant::DialogAssistant> assistant_;

    mutable Mutex lock_;
    std::map<std::string, MountEntry> mounts_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncs_ GUARDED_BY(lock_);
    // Where sync lines are framed: kept between reads, shared by the
    // session's syncs one read at a time.
    Mutex framingLock_;
    std::string framing_ GUARDED_BY(framingLock_);
};

// The companion's version text: the main bundle's short version string, or "?".
const std::string& companionVersion();

inline constexpr std::int64_t kProtocolVersion = 2;

}  // namespace companion::service
