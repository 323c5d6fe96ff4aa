// The client's side of the service protocol: calls by selector with JSON
// values (command-line client), or typed (tests, benchmarks).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/xpc.h"
#include "service/operations.h"
#include "service/protocol.h"

namespace companion::service {

struct CallOutcome {
    enum class Status { replied, unsupported, sent, invalidated, protocolError, timeout };
    Status status = Status::invalidated;
    nlohmann::json values = nlohmann::json::array();  // replied
    std::string reason;                               // unsupported and failures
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

// What a command-line word of `type` must look like ("true or false", "a
// JSON array of texts, such as [...]"), for help and error messages.
std::string describeWordType(wire::WireType type);

// What one frame from the agent was, for a client that handles replies and
// notifications as they come (see ServiceClient::send and nextEvent).
struct ClientEvent {
    enum class Kind { notification, answer, timeout, closed };
    Kind kind = Kind::closed;
    ClientNotification notification;  // notification
    std::uint64_t callId = 0;         // answer: the call it answers
    // answer: replied (with values), unsupported or protocolError;
    // closed: invalidated or protocolError, with the reason.
    CallOutcome outcome;
};

class ServiceClient {
public:
    // The most one call may carry: a larger frame is never sent (the agent
    // would end the connection on it).
    static constexpr std::size_t kMaxCallBytes = xpc::kMaxFramePayload;

    // Connects to the agent's service, found as the agent finds it.
    static std::unique_ptr<ServiceClient> connect(std::string* error);
    static std::unique_ptr<ServiceClient> connectToPath(const std::string& socketPath, std::string* error);

    // Encodes the words as the operation's arguments; false with a message
    // when they do not match its row (naming the parameter and what it
    // takes) or make a call larger than kMaxCallBytes.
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

    // Sends one call and returns at once: its call id, whose answer
    // nextEvent() reports; nullopt with the reason when the words do not fit
    // the row or the connection is gone. A one-way call gets no answer
    // unless the agent refuses it.
    std::optional<std::uint64_t> send(const OperationInfo& op, const std::vector<std::string>& words,
                                      std::string* error);

    // The next notification, or the answer to a call made with send(),
    // waiting until the deadline (none: for ever). Frames already read come
    // first, so that with a deadline in the past this only takes what is
    // there.
    ClientEvent nextEvent(std::optional<std::chrono::steady_clock::time_point> deadline);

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
    // Calls made with send() and not answered yet, by call id.
    std::map<std::uint64_t, const OperationInfo*> sent_;
};

}  // namespace companion::service
