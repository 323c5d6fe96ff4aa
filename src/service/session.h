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

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"
#include "platform/xpc.h"
#include "remote/remote_storage.h"
#include "service/protocol.h"
#include "service/registries.h"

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

// The platform services the session's features are built with; tests give
// their own.
struct SessionServices {
    const remote::RcloneLocation* rclone = nullptr;  // default: RcloneLocation::forThisProcess()
};

class CompanionSession final : public RowsOf<CompanionSession>,
                               public Registries,
                               public xpc::ExportedObject,
                               public std::enable_shared_from_this<CompanionSession> {
public:
    static std::shared_ptr<CompanionSession> create(const std::shared_ptr<xpc::Connection>& connection,
                                                    SessionServices services = {});

    std::weak_ptr<xpc::Connection> connection;
    std::shared_ptr<dispatch::SerialQueue> axQueue;
    std::shared_ptr<dispatch::ConcurrentQueue> work;
    pid_t clientPID = -1;

    // Empty once the connection is gone.
    std::optional<ClientProxy> clientProxy() const;

    bool handleFrame(xpc::Connection& connection, std::span<const std::uint8_t> frame) override;

    bool addMount(const std::string& id, MountEntry entry) override;
    std::optional<MountEntry> takeMount(const std::string& id) override;
    bool addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) override;
    std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) override;

    // Teardown: empties both registries at once, mounts in identifier order.
    struct Taken {
        std::vector<MountEntry> mounts;
        std::vector<std::shared_ptr<platform::RunningProcess>> syncs;
    };
    Taken takeAll();
    std::size_t registeredCount() const;

    // The rows built so far, each routed to its feature.
    void helloWithReply(HelloArguments arguments, ReplyOf<Op::helloWithReply> reply) override;
    void rcloneInstalledWithReply(RcloneInstalledArguments arguments,
                                  ReplyOf<Op::rcloneInstalledWithReply> reply) override;

private:
    CompanionSession() = default;

    DispatchQueues queues_;
    std::optional<remote::RemoteStorage> remote_;

    mutable Mutex lock_;
    std::map<std::string, MountEntry> mounts_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncs_ GUARDED_BY(lock_);
};

// The companion's version text: the main bundle's short version string, or "?".
const std::string& companionVersion();

inline constexpr std::int64_t kProtocolVersion = 2;

}  // namespace companion::service
