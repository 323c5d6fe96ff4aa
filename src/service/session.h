// One client connection's session: the exported object of the connection,
// its work queues, its registries of running mounts and syncs, and the
// feature objects its rows are routed to. The routing is the table's: each
// row's handler (and check, for a checked row) is declared and defined from
// operations.def, and calls the feature its row names.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/dialog_assistant.h"
#include "care/finder_preferences.h"
#include "care/launch_items.h"
#include "care/maintenance.h"
#include "care/system_resets.h"
#include "care/uninstaller.h"
#include "feature/client.h"
#include "feature/reply.h"
#include "images/cloud_files.h"
#include "images/disk_images.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/os/unique_fd.h"
#include "platform/ipc/xpc.h"
#include "rclone/rclone_tool.h"
#include "remote/mounts.h"
#include "remote/remote_access.h"
#include "remote/remote_services.h"
#include "remote/remote_storage.h"
#include "service/protocol.h"
#include "sync/backups.h"
#include "sync/git_status.h"
#include "sync/sync_runs.h"

namespace companion::service {

// Reaches the client with one-way notifications.
class ClientProxy {
public:
    explicit ClientProxy(std::shared_ptr<xpc::Connection> connection) : connection_(std::move(connection)) {}

#define COMPANION_NOTIFICATION(ordinal, name, selector, args)                                \
    void name(const typename NotificationTraits<Notification::name>::Arguments& arguments) { \
        connection_->send(encodeNotification<Notification::name>(arguments));                \
    }
#include "service/operations.def"

    // A sync's lines of one read, framed into one buffer and queued in one
    // go, so that they leave in one write when the socket takes them.
    // `frames` is the caller's buffer, kept from one read to the next so
    // that no read allocates.
    void syncOutputLines(const std::string& id, std::span<const std::string_view> lines, std::string& frames) {
        encodeSyncOutputFrames(id, lines, frames);
        connection_->sendFramed(frames);
    }

private:
    std::shared_ptr<xpc::Connection> connection_;
};

using feature::MountEntry;

// The greeting every client sends first: answered by the service itself.
class Greeting {
public:
    void helloWithReply(feature::Reply<std::int64_t, std::string> reply) const;
};

// The platform services the session's features are built with; tests give
// their own.
struct SessionServices {
    // Where the rows of `work` and the features' slow parts run. Default: a
    // concurrent queue of the session's own ("companion.work").
    std::shared_ptr<dispatch::Queue> work;
    const rclone::RcloneLocation* rclone = nullptr;  // default: RcloneLocation::forThisProcess()
    std::optional<remote::RemoteServices> remote;    // default: RemoteServices::system()
    std::optional<remote::MountSettings> mounts;     // default: MountSettings::system()
    std::optional<sync::SyncServices> syncs;         // default: SyncServices::system()
    // Disk images, cloud files, repository status, backups: each default its
    // system() tools.
    std::optional<images::ImageTools> images;
    std::optional<images::CloudTools> cloud;
    std::optional<sync::GitTools> git;
    std::optional<sync::BackupTools> backups;
    std::optional<care::CareRunners> care;        // default: CareRunners::system()
    std::optional<std::string> finderIdentifier;  // default: care::kFinderBundleIdentifier
    assistant::TrustCheck* trust = nullptr;       // default: TrustCheck::shared()
};

// How many bytes a connection may have unsent before a sync stops reading
// rclone's output (well below the connection's hard limit, so that a slow
// client slows its sync instead of losing the connection).
inline constexpr std::size_t kSyncOutputUnsentLimit = 1u << 20;

class CompanionSession final : public CompanionService,
                               public feature::SessionRegistry,
                               public feature::ClientNotifications,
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

    // feature::SessionRegistry: each call one access under the lock.
    void addMount(const std::string& id, MountEntry entry) override;
    std::optional<MountEntry> takeMount(const std::string& id) override;
    void addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) override;
    std::shared_ptr<platform::RunningProcess> findSync(const std::string& id) override;
    std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) override;

    // feature::ClientNotifications: through clientProxy(), skipped once it
    // is empty.
    void syncOutput(const std::string& id, std::string_view line) override;
    void syncOutputLines(const std::string& id, std::span<const std::string_view> lines) override;
    void rcloneMountEnded(const std::string& id) override;
    std::size_t unsentBytes() const override;
    // Woken by the connection as its output drains, not by polling.
    bool waitForRoom(feature::Clock::time_point deadline) override;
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

    // The rows, each routed by the table to the feature its row names: a
    // checked row's check answers the feature's refusal on the
    // connection's queue; the handler, on the row's queue, hands the
    // arguments and the reply to the feature.
#define COMPANION_SESSION_CHECK_checked(name, Arguments) \
    bool name##Check(const Arguments& arguments, ReplyOf<Op::name>& reply) override;
#define COMPANION_SESSION_CHECK_unchecked(name, Arguments)
#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply, feature, check) \
    COMPANION_SESSION_CHECK_##check(name, Arguments) void name(Arguments arguments, ReplyOf<Op::name> reply) override;
#include "service/operations.def"
#undef COMPANION_SESSION_CHECK_checked
#undef COMPANION_SESSION_CHECK_unchecked

private:
    CompanionSession() = default;
    // Logs that a row's check refused the call, and by which rule.
    void noteRefused(Op op, const feature::Rule& rule) const;

    DispatchQueues queues_;
    // The features, each named as in the table's feature column.
    std::optional<Greeting> greeting_;
    std::optional<assistant::DialogAssistant> assistant_;
    std::optional<care::SystemResets> resets_;
    std::optional<care::FinderPreferences> finderPreferences_;
    std::optional<care::CompanionMaintenance> maintenance_;
    std::optional<care::Uninstaller> uninstaller_;
    std::optional<care::LaunchItems> launchItems_;
    std::optional<images::DiskImages> images_;
    std::optional<images::CloudFiles> cloud_;
    std::optional<remote::RemoteStorage> storage_;
    std::optional<remote::RemoteAccess> access_;
    std::shared_ptr<remote::RemoteMounts> mounts_;
    std::shared_ptr<sync::SyncRuns> syncs_;
    std::optional<sync::GitStatus> git_;
    std::optional<sync::Backups> backups_;

    mutable Mutex lock_;
    std::map<std::string, MountEntry> mountEntries_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncProcesses_ GUARDED_BY(lock_);
    // Where sync lines are framed: kept between reads, shared by the
    // session's syncs one read at a time.
    Mutex framesLock_;
    std::string frames_ GUARDED_BY(framesLock_);
};

// The companion's version text: the main bundle's short version string, or "?".
const std::string& companionVersion();

inline constexpr std::int64_t kProtocolVersion = 2;

}  // namespace companion::service
