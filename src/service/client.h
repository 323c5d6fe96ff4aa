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

// The typed answer to one call of `op`.
template <Op op>
struct TypedOutcome {
    CallOutcome::Status status = CallOutcome::Status::invalidated;
    RepliesOf<op> replies{};  // replied
    std::string reason;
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

    // Typed (tests, benchmarks): call<Op::rcloneInstalledWithReply>({}).
    template <Op op>
    TypedOutcome<op> call(const ArgumentsOf<op>& arguments,
                          std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        TypedOutcome<op> typed;
        const std::uint64_t callId = nextCallId_++;
        const Answer answer = exchange(*operationByOrdinal(OpTraits<op>::ordinal), callId,
                                       service::encodeCall<op>(callId, arguments), deadline);
        typed.status = answer.status;
        typed.reason = answer.reason;
        if (answer.status != CallOutcome::Status::replied) return typed;
        wire::Reader reader(answer.values);
        if (!wire::decodeTuple(reader, typed.replies) || !reader.atEnd()) {
            typed.status = CallOutcome::Status::protocolError;
            typed.reason = "reply does not match " + std::string(OpTraits<op>::selector);
        }
        return typed;
    }

    // The next notification, waiting until the deadline.
    std::optional<ClientNotification> nextNotification(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                       bool* closed = nullptr);

    xpc::ClientConnection& connection() { return *connection_; }

private:
    explicit ServiceClient(std::unique_ptr<xpc::ClientConnection> c) : connection_(std::move(c)) {}

    // An answer before its values are read: `values` lies in the
    // connection's buffer and lasts until the next read.
    struct Answer {
        CallOutcome::Status status = CallOutcome::Status::invalidated;
        std::string reason;
        std::span<const std::uint8_t> values;
    };
    // Sends one encoded call and waits for its answer (for a one-way call,
    // until a greeting sent after it returns).
    Answer exchange(const OperationInfo& op, std::uint64_t callId, const std::string& frame,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
    // Reads frames until the answer to `callId`; notifications are kept.
    // With `errorFor`, an error frame for another call is returned too, and
    // `*errorFor` names the call it answers.
    Answer await(std::uint64_t callId, std::optional<std::chrono::steady_clock::time_point> deadline,
                 std::uint64_t* errorFor = nullptr);
    void keepNotification(const wire::Header& header);

    std::unique_ptr<xpc::ClientConnection> connection_;
    std::uint64_t nextCallId_ = 1;
    std::vector<ClientNotification> pending_;
};

}  // namespace companion::service
