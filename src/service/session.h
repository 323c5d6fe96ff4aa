// One client connection's session: the exported object of the connection,
// its work queues and its registries of running mounts and syncs.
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
#include "service/protocol.h"

namespace companion::platform {
class RunningProcess;
}

namespace companion {

struct MountEntry {
    std::shared_ptr<platform::RunningProcess> process;
    std::string point;
};

// Reaches the client with one-way notifications.
class ClientProxy {
public:
    explicit ClientProxy(std::shared_ptr<xpc::Connection> connection) : connection_(std::move(connection)) {}

#define COMPANION_NOTIFICATION(ordinal, name, selector, args)                                     \
    void name(const typename service::NotificationTraits<service::Notification::name>::Arguments& arguments) { \
        connection_->send(service::encodeNotification<service::Notification::name>(arguments));   \
    }
#include "service/operations.def"

private:
    std::shared_ptr<xpc::Connection> connection_;
};

class CompanionSession final : public service::CompanionService,
                               public xpc::ExportedObject,
                               public std::enable_shared_from_this<CompanionSession> {
public:
    static std::shared_ptr<CompanionSession> create(const std::shared_ptr<xpc::Connection>& connection);

    std::weak_ptr<xpc::Connection> connection;
    Mutex lock;
    std::map<std::string, MountEntry> mounts GUARDED_BY(lock);
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncs GUARDED_BY(lock);
    std::shared_ptr<dispatch::SerialQueue> axQueue;
    std::shared_ptr<dispatch::ConcurrentQueue> work;
    pid_t clientPID = -1;

    // Empty once the connection is gone.
    std::optional<ClientProxy> clientProxy() const;

    bool handleFrame(xpc::Connection& connection, std::span<const std::uint8_t> frame) override;

    void helloWithReply(service::ArgumentsOf<service::Op::helloWithReply> arguments,
                        service::ReplyOf<service::Op::helloWithReply> reply) override;

private:
    CompanionSession() = default;
};

// The companion's version text: the main bundle's short version string, or "?".
const std::string& companionVersion();

inline constexpr std::int64_t kProtocolVersion = 2;

}  // namespace companion
