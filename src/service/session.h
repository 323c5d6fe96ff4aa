// One client connection's session: the exported object of the connection,
// its work queues, its registries of running mounts and syncs, and the
// feature objects its rows are routed to.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "care/launch_items.h"
#include "care/uninstaller.h"
#include "platform/dispatch.h"
#include "platform/thread_annotations.h"
#include "platform/xpc.h"
#include "platform/unique_fd.h"
#include "remote/mounts.h"
#include "remote/remote_access.h"
#include "remote/remote_storage.h"
#include "remote/session_faces.h"
#include "service/protocol.h"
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
    void rcloneMountEnded(const std::string& id) override;
    std::size_t unsentBytes() const override;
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

private:
    CompanionSession() = default;

    DispatchQueues queues_;
    std::optional<remote::RemoteStorage> remote_;
    std::optional<remote::RemoteAccess> access_;
    std::shared_ptr<remote::RemoteMounts> mountsFeature_;
    std::shared_ptr<sync::SyncRuns> syncRuns_;
    care::Uninstaller uninstaller_;
    care::LaunchItems launchItems_;

    mutable Mutex lock_;
    std::map<std::string, MountEntry> mounts_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncs_ GUARDED_BY(lock_);
};

// The companion's version text: the main bundle's short version string, or "?".
const std::string& companionVersion();

inline constexpr std::int64_t kProtocolVersion = 2;

}  // namespace companion::service
