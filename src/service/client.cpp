#include "service/client.h"

#include "service/agent.h"
#include "service/json_values.h"

namespace companion::service {

std::unique_ptr<ServiceClient> ServiceClient::connect(std::string* error) {
    auto c = xpc::ClientConnection::connectToService(serviceName(), error);
    if (!c) return nullptr;
    return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(c)));
}

std::unique_ptr<ServiceClient> ServiceClient::connectToPath(const std::string& socketPath, std::string* error) {
    auto c = xpc::ClientConnection::connectToPath(socketPath, error);
    if (!c) return nullptr;
    return std::unique_ptr<ServiceClient>(new ServiceClient(std::move(c)));
}

bool ServiceClient::encodeCall(const OperationInfo& op, std::uint64_t callId, const std::vector<std::string>& words,
                               std::string& frame, std::string* error) {
    if (words.size() != op.arguments.size()) {
        if (error) {
            *error = std::string(op.selector) + " takes " + std::to_string(op.arguments.size()) + " argument(s), got " +
                     std::to_string(words.size());
        }
        return false;
    }
    frame = wire::encodeCallHeader(callId, op.ordinal);
    wire::Writer w(frame);
    w.arrayHeader(op.arguments.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string why;
        if (!appendWordAsWire(op.arguments[i], words[i], w, &why)) {
            if (error) *error = "argument " + std::to_string(i + 1) + ": " + why;
            return false;
        }
    }
    return true;
}

CallOutcome ServiceClient::call(const OperationInfo& op, const std::vector<std::string>& words,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    CallOutcome outcome;
    std::string frame;
    const std::uint64_t callId = nextCallId_++;
    if (!encodeCall(op, callId, words, frame, &outcome.reason)) {
        outcome.status = CallOutcome::Status::protocolError;
        return outcome;
    }
    if (!connection_->send(frame)) {
        outcome.status = CallOutcome::Status::invalidated;
        outcome.reason = "the agent refused or closed the connection";
        return outcome;
    }
    if (op.hasReply) return await(op, callId, deadline);

    // Calls are served in order: once a greeting sent after the one-way call
    // is answered, any error for that call has already arrived.
    const OperationInfo* hello = operationByOrdinal(static_cast<std::uint16_t>(Op::helloWithReply));
    const std::uint64_t barrier = nextCallId_++;
    if (!connection_->send(service::encodeCall<Op::helloWithReply>(barrier, {}))) {
        outcome.status = CallOutcome::Status::invalidated;
        return outcome;
    }
    std::optional<CallOutcome> refusal;
    for (;;) {
        std::uint64_t errorFor = 0;
        CallOutcome answer = await(*hello, barrier, deadline, &errorFor);
        if (answer.status == CallOutcome::Status::replied) {
            if (refusal) return *refusal;
            outcome.status = CallOutcome::Status::sent;
            return outcome;
        }
        // The error for the one-way call; the greeting's reply still follows
        // and must be read, or it would answer the next call.
        if (!refusal && errorFor == callId) {
            refusal = std::move(answer);
            continue;
        }
        return answer;
    }
}

CallOutcome ServiceClient::await(const OperationInfo& op, std::uint64_t callId,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 std::uint64_t* errorFor) {
    CallOutcome outcome;
    std::string payload;
    for (;;) {
        const auto r = connection_->receive(payload, deadline);
        if (r == xpc::ClientConnection::Receive::timeout) {
            outcome.status = CallOutcome::Status::timeout;
            outcome.reason = "no answer from the agent in time";
            return outcome;
        }
        if (r != xpc::ClientConnection::Receive::frame) {
            outcome.status = CallOutcome::Status::invalidated;
            outcome.reason = "the agent closed the connection (refused or invalidated)";
            return outcome;
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        auto header = wire::decodeHeader(bytes);
        if (!header) {
            outcome.status = CallOutcome::Status::protocolError;
            outcome.reason = "malformed frame from the agent";
            return outcome;
        }
        if (header->kind == wire::MessageKind::notification) {
            const auto* info = notificationByOrdinal(static_cast<std::uint16_t>(header->id));
            auto args = info ? readValuesAsJson(info->arguments, header->values) : std::nullopt;
            if (info && args) pending_.push_back(ClientNotification{info, std::move(*args)});
            continue;
        }
        if (header->kind == wire::MessageKind::error) {
            if (header->id != callId && errorFor == nullptr) {
                outcome.status = CallOutcome::Status::protocolError;
                outcome.reason = "unexpected frame from the agent";
                return outcome;
            }
            // With `errorFor`, an error may answer an earlier one-way call.
            if (errorFor) *errorFor = header->id;
            outcome.status = header->reason == "unsupported" ? CallOutcome::Status::unsupported
                                                              : CallOutcome::Status::protocolError;
            outcome.reason = header->reason;
            return outcome;
        }
        if (header->kind != wire::MessageKind::reply || header->id != callId) {
            outcome.status = CallOutcome::Status::protocolError;
            outcome.reason = "unexpected frame from the agent";
            return outcome;
        }
        auto values = readValuesAsJson(op.replies, header->values);
        if (!values) {
            outcome.status = CallOutcome::Status::protocolError;
            outcome.reason = "reply does not match " + std::string(op.selector);
            return outcome;
        }
        outcome.status = CallOutcome::Status::replied;
        outcome.values = std::move(*values);
        return outcome;
    }
}

std::optional<ClientNotification> ServiceClient::nextNotification(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool* closed) {
    if (closed) *closed = false;
    if (!pending_.empty()) {
        ClientNotification n = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return n;
    }
    std::string payload;
    for (;;) {
        const auto r = connection_->receive(payload, deadline);
        if (r != xpc::ClientConnection::Receive::frame) {
            if (closed) *closed = r != xpc::ClientConnection::Receive::timeout;
            return std::nullopt;
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        auto header = wire::decodeHeader(bytes);
        if (!header || header->kind != wire::MessageKind::notification) continue;
        const auto* info = notificationByOrdinal(static_cast<std::uint16_t>(header->id));
        if (!info) continue;
        auto args = readValuesAsJson(info->arguments, header->values);
        if (!args) continue;
        return ClientNotification{info, std::move(*args)};
    }
}

}  // namespace companion::service
