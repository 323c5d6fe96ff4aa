// The client's side of the service protocol: calls by selector with JSON
// values (command-line client), or typed (tests, benchmarks).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/xpc.h"
#include "service/operations.h"
#include "service/protocol.h"

namespace companion::service {

struct CallOutcome {
    enum class Status { replied, unsupported, sent, invalidated, protocolError, timeout };
    Status status = Status::invalidated;
    nlohmann::json values = nlohmann::json::array();  // replied
    std::string reason;                                // unsupported and failures
};

struct ClientNotification {
    const NotificationInfo* info = nullptr;
    nlohmann::json arguments = nlohmann::json::array();
};

class ServiceClient {
public:
    // Connects to the agent's service, found as the agent finds it.
    static std::unique_ptr<ServiceClient> connect(std::string* error);
    static std::unique_ptr<ServiceClient> connectToPath(const std::string& socketPath, std::string* error);

    // Encodes the words as the operation's arguments; false with a message
    // when they do not match its row.
    static bool encodeCall(const OperationInfo& op, std::uint64_t callId, const std::vector<std::string>& words,
                           std::string& frame, std::string* error);

    // Sends one call and waits for its answer. One-way operations report
    // `sent` once a later greeting has come back without an error for them.
    CallOutcome call(const OperationInfo& op, const std::vector<std::string>& words,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {});

    // The next notification, waiting until the deadline.
    std::optional<ClientNotification> nextNotification(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                       bool* closed = nullptr);

    xpc::ClientConnection& connection() { return *connection_; }

private:
    explicit ServiceClient(std::unique_ptr<xpc::ClientConnection> c) : connection_(std::move(c)) {}
    // Reads frames until the answer to `callId`; notifications are kept.
    // With `errorFor`, an error frame for another call is returned too, and
    // `*errorFor` names the call it answers.
    CallOutcome await(const OperationInfo& op, std::uint64_t callId,
                      std::optional<std::chrono::steady_clock::time_point> deadline,
                      std::uint64_t* errorFor = nullptr);

    std::unique_ptr<xpc::ClientConnection> connection_;
    std::uint64_t nextCallId_ = 1;
    std::vector<ClientNotification> pending_;
};

}  // namespace companion::service
