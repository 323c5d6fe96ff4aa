/*
 * Turns a call into a frame, sends it and reads frames until its answer comes, on one connection.
 * Both forms of call() draw a fresh id and go through exchange(), which uses await() to sort what
 * arrives: notifications are queued in pending_ for nextNotification(), everything else ends that
 * wait. Ids and queue carry no lock, so one thread at a time may use a client. The values of an
 * answer point into the connection's buffer, so they are decoded before the next read.
 */
#include "service/client.h"

#include "service/identity.h"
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
    // Checked before the loop, which indexes op.arguments by word; two words for a one-argument
    // operation are refused here.
    if (words.size() != op.arguments.size()) {
        if (error) {
            *error = std::string(op.selector) + " takes " + std::to_string(op.arguments.size()) + " argument(s), got " +
                     std::to_string(words.size());
        }
        return false;
    }
    frame = wire::encodeCallHeader(callId, op.ordinal);
    // The writer appends to the same string, so the arguments follow the header. On a word that
    // does not fit, `frame` is left partly filled and must not be sent.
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
    // The id is spent even when encoding fails; ids only need to differ, not to be gapless.
    const std::uint64_t callId = nextCallId_++;
    if (!encodeCall(op, callId, words, frame, &outcome.reason)) {
        outcome.status = CallOutcome::Status::protocolError;
        return outcome;
    }
    const Answer answer = exchange(op, callId, frame, deadline);
    outcome.status = answer.status;
    outcome.reason = answer.reason;
    if (answer.status != CallOutcome::Status::replied) return outcome;
    auto values = readValuesAsJson(op.replies, answer.values);
    if (!values) {
        outcome.status = CallOutcome::Status::protocolError;
        outcome.reason = "reply does not match " + std::string(op.selector);
        return outcome;
    }
    outcome.values = std::move(*values);
    return outcome;
}

ServiceClient::Answer ServiceClient::exchange(const OperationInfo& op, std::uint64_t callId, const std::string& frame,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    Answer answer;
    // answer.status already starts as invalidated, so only the reason is filled in.
    if (!connection_->send(frame)) {
        answer.reason = "the agent refused or closed the connection";
        return answer;
    }
    if (op.hasReply) return await(callId, deadline);

    // Calls are served in order: once a greeting sent after the one-way call
    // is answered, any error for that call has already arrived.
    const std::uint64_t barrier = nextCallId_++;
    if (!connection_->send(service::encodeCall<Op::helloWithReply>(barrier, {}))) return answer;
    std::optional<Answer> refusal;
    for (;;) {
        std::uint64_t errorFor = 0;
        Answer next = await(barrier, deadline, &errorFor);
        if (next.status == CallOutcome::Status::replied) {
            if (refusal) return *refusal;
            answer.status = CallOutcome::Status::sent;
            return answer;
        }
        // The error for the one-way call; the greeting's reply still follows
        // and must be read, or it would answer the next call.
        if (!refusal && errorFor == callId) {
            // Only status and reason matter from here on: the values of an error answer are empty,
            // so no view into the buffer is carried past the next read.
            refusal = std::move(next);
            continue;
        }
        // Timeouts, a closed connection and errors for other calls, the greeting included, end the
        // wait at once.
        return next;
    }
}

void ServiceClient::keepNotification(const wire::Header& header) {
    // The id field of a notification carries its ordinal. An unknown ordinal, or arguments that do
    // not match its row, drop it silently.
    const auto* info = notificationByOrdinal(static_cast<std::uint16_t>(header.id));
    auto args = info ? readValuesAsJson(info->arguments, header.values) : std::nullopt;
    if (info && args) pending_.push_back(ClientNotification{info, std::move(*args)});
}

ServiceClient::Answer ServiceClient::await(std::uint64_t callId,
                                           std::optional<std::chrono::steady_clock::time_point> deadline,
                                           std::uint64_t* errorFor) {
    Answer answer;
    for (;;) {
        std::span<const std::uint8_t> bytes;
        // The deadline is a point in time, so skipped notifications do not lengthen the wait.
        const auto r = connection_->receive(bytes, deadline);
        if (r == xpc::ClientConnection::Receive::timeout) {
            answer.status = CallOutcome::Status::timeout;
            answer.reason = "no answer from the agent in time";
            return answer;
        }
        if (r != xpc::ClientConnection::Receive::frame) {
            answer.status = CallOutcome::Status::invalidated;
            answer.reason = "the agent closed the connection (refused or invalidated)";
            return answer;
        }
        auto header = wire::decodeHeader(bytes);
        if (!header) {
            answer.status = CallOutcome::Status::protocolError;
            answer.reason = "malformed frame from the agent";
            return answer;
        }
        if (header->kind == wire::MessageKind::notification) {
            keepNotification(*header);
            continue;
        }
        if (header->kind == wire::MessageKind::error) {
            // Without `errorFor` an error must name the awaited call; exchange() passes it only
            // while waiting on a greeting.
            if (header->id != callId && errorFor == nullptr) {
                answer.status = CallOutcome::Status::protocolError;
                answer.reason = "unexpected frame from the agent";
                return answer;
            }
            // With `errorFor`, an error may answer an earlier one-way call.
            if (errorFor) *errorFor = header->id;
            answer.status = header->reason == "unsupported" ? CallOutcome::Status::unsupported
                                                             : CallOutcome::Status::protocolError;
            answer.reason = header->reason;
            return answer;
        }
        if (header->kind != wire::MessageKind::reply || header->id != callId) {
            answer.status = CallOutcome::Status::protocolError;
            answer.reason = "unexpected frame from the agent";
            return answer;
        }
        answer.status = CallOutcome::Status::replied;
        answer.values = header->values;
        return answer;
    }
}

std::optional<ClientNotification> ServiceClient::nextNotification(
    std::optional<std::chrono::steady_clock::time_point> deadline, bool* closed) {
    if (closed) *closed = false;
    // Notifications that arrived during a call come first, which keeps the order of arrival.
    if (!pending_.empty()) {
        ClientNotification n = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return n;
    }
    for (;;) {
        std::span<const std::uint8_t> bytes;
        const auto r = connection_->receive(bytes, deadline);
        if (r != xpc::ClientConnection::Receive::frame) {
            // A timeout leaves `*closed` false, so the caller can tell a quiet connection from an
            // ended one.
            if (closed) *closed = r != xpc::ClientConnection::Receive::timeout;
            return std::nullopt;
        }
        auto header = wire::decodeHeader(bytes);
        // Replies and errors are discarded here, as no call is being awaited.
        if (!header || header->kind != wire::MessageKind::notification) continue;
        keepNotification(*header);
        // Still empty when keepNotification() dropped the frame; the wait goes on with the same
        // deadline.
        if (pending_.empty()) continue;
        ClientNotification n = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return n;
    }
}

}  // namespace companion::service
