#include "service/client.h"

#include <algorithm>
#include <cstdio>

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

namespace {

constexpr const char* kClosedReason = "the agent closed the connection (refused or invalidated)";

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence, or nullopt when there is none.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
        } else {
            return i;
        }
        if (i + length > text.size()) return i;
        std::uint32_t code = c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += length;
    }
    return std::nullopt;
}

bool isJsonWord(wire::WireType type) {
    using wire::WireType;
    return type == WireType::StringArray || type == WireType::StringArrayArray || type == WireType::BoolArray ||
           type == WireType::DoubleArray || type == WireType::StringDict;
}

// A word as it is shown back in a message: quoted, cut when long.
std::string shown(std::string_view word) {
    constexpr std::size_t kShown = 40;
    std::string cut(word.substr(0, kShown));
    if (word.size() > kShown) cut += "...";
    return nlohmann::json(cut).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonKind(const nlohmann::json& j) {
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "a boolean";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a text";
    if (j.is_array()) return "an array";
    return "an object";
}

// Why a parsed JSON value is not of `type`; empty when it is.
std::string jsonMismatch(wire::WireType type, const nlohmann::json& j) {
    using wire::WireType;
    auto items = [&](auto fits, const char* of) -> std::string {
        if (!j.is_array()) return "it is " + jsonKind(j) + ", not an array";
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (!fits(j[i])) return "item " + std::to_string(i + 1) + " is " + jsonKind(j[i]) + ", not " + of;
        }
        return "";
    };
    switch (type) {
        case WireType::StringArray:
            return items([](const nlohmann::json& e) { return e.is_string(); }, "a text");
        case WireType::BoolArray:
            return items([](const nlohmann::json& e) { return e.is_boolean(); }, "a boolean");
        case WireType::DoubleArray:
            return items([](const nlohmann::json& e) { return e.is_number(); }, "a number");
        case WireType::StringArrayArray:
            return items(
                [](const nlohmann::json& e) {
                    return e.is_array() && std::all_of(e.begin(), e.end(), [](const auto& x) { return x.is_string(); });
                },
                "an array of texts");
        case WireType::StringDict:
            if (!j.is_object()) return "it is " + jsonKind(j) + ", not an object";
            for (const auto& [key, value] : j.items()) {
                if (!value.is_string()) return "the value of \"" + key + "\" is " + jsonKind(value) + ", not a text";
            }
            return "";
        default:
            return "";
    }
}

// Why `word` is not a value of `type`, as the rest of a sentence that
// begins with the parameter's name.
std::string wordProblem(wire::WireType type, std::string_view word) {
    if (const auto bad = firstInvalidUtf8(word)) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(word[*bad])));
        return "is not valid UTF-8 (byte " + std::string(byte) + " at offset " + std::to_string(*bad) + ")";
    }
    if (isJsonWord(type)) {
        try {
            const auto j = nlohmann::json::parse(word.begin(), word.end());
            const std::string mismatch = jsonMismatch(type, j);
            if (!mismatch.empty()) return "must be " + describeWordType(type) + ": " + mismatch;
        } catch (const nlohmann::json::exception& e) {
            std::string what = e.what();
            // "[json.exception.parse_error.101] parse error at ...": the part a person reads.
            if (const auto close = what.find("] "); what.rfind("[json.", 0) == 0 && close != std::string::npos) {
                what.erase(0, close + 2);
            }
            return "is not valid JSON (" + what + ")";
        }
    }
    return "must be " + describeWordType(type) + ", not " + shown(word);
}

std::string sizeText(std::size_t bytes) {
    char text[32];
    if (bytes >= (1u << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes", bytes);
    }
    return text;
}

std::string oversizedCall(std::size_t frameBytes) {
    return "the call is " + sizeText(frameBytes) + ", more than the " + sizeText(ServiceClient::kMaxCallBytes) +
           " this client sends in one call";
}

}  // namespace

std::string describeWordType(wire::WireType type) {
    using wire::WireType;
    switch (type) {
        case WireType::Bool:
            return "true or false";
        case WireType::Int32:
            return "an integer from -2147483648 to 2147483647";
        case WireType::Int64:
            return "an integer from -9223372036854775808 to 9223372036854775807";
        case WireType::Double:
            return "a finite number";
        case WireType::String:
            return "a text (UTF-8)";
        case WireType::OptString:
            return "a text (UTF-8), or null for none";
        case WireType::Data:
            return "base64";
        case WireType::StringArray:
            return "a JSON array of texts, such as [\"a\",\"b\"]";
        case WireType::StringArrayArray:
            return "a JSON array of arrays of texts, such as [[\"a\",\"b\"]]";
        case WireType::BoolArray:
            return "a JSON array of booleans, such as [true,false]";
        case WireType::DoubleArray:
            return "a JSON array of numbers, such as [1.5,2]";
        case WireType::StringDict:
            return "a JSON object of texts, such as {\"key\":\"value\"}";
    }
    return std::string(wire::wireTypeName(type));
}

bool ServiceClient::encodeCall(const OperationInfo& op, std::uint64_t callId, const std::vector<std::string>& words,
                               std::string& frame, std::string* error) {
    if (words.size() != op.arguments.size()) {
        if (error) {
            std::string names;
            for (std::size_t i = 0; i < op.parameterNames.size(); ++i) {
                names += (i ? ", " : "") + std::string(op.parameterNames[i]);
            }
            *error = std::string(op.selector) + " takes " + std::to_string(op.arguments.size()) +
                     (op.arguments.size() == 1 ? " argument" : " arguments") +
                     (names.empty() ? std::string() : " (" + names + ")") + ", got " + std::to_string(words.size());
        }
        return false;
    }
    frame = wire::encodeCallHeader(callId, op.ordinal);
    wire::Writer w(frame);
    w.arrayHeader(op.arguments.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!appendWordAsWire(op.arguments[i], words[i], w, nullptr)) {
            if (error) {
                *error = "argument " + std::to_string(i + 1) + " (" + std::string(op.parameterNames[i]) + ") " +
                         wordProblem(op.arguments[i], words[i]);
            }
            return false;
        }
    }
    if (frame.size() > kMaxCallBytes) {
        if (error) {
            std::size_t largest = 0;
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (words[i].size() > words[largest].size()) largest = i;
            }
            *error = oversizedCall(frame.size());
            if (!words.empty()) {
                *error += "; argument " + std::to_string(largest + 1) + " (" + std::string(op.parameterNames[largest]) +
                          ") alone is " + sizeText(words[largest].size());
            }
        }
        return false;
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
    if (frame.size() > kMaxCallBytes) {
        answer.status = CallOutcome::Status::protocolError;
        answer.reason = oversizedCall(frame.size());
        return answer;
    }
    if (!connection_->send(frame)) {
        answer.reason = kClosedReason;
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
            refusal = std::move(next);
            continue;
        }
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
        const auto r = connection_->receive(bytes, deadline);
        if (r == xpc::ClientConnection::Receive::timeout) {
            answer.status = CallOutcome::Status::timeout;
            answer.reason = "no answer from the agent in time";
            return answer;
        }
        if (r != xpc::ClientConnection::Receive::frame) {
            answer.status = CallOutcome::Status::invalidated;
            answer.reason = kClosedReason;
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
            if (header->id != callId && errorFor == nullptr) {
                answer.status = CallOutcome::Status::protocolError;
                answer.reason = "unexpected frame from the agent";
                return answer;
            }
            // With `errorFor`, an error may answer an earlier one-way call.
            if (errorFor) *errorFor = header->id;
            answer.status =
                header->reason == "unsupported" ? CallOutcome::Status::unsupported : CallOutcome::Status::protocolError;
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

std::optional<std::uint64_t> ServiceClient::send(const OperationInfo& op, const std::vector<std::string>& words,
                                                 std::string* error) {
    std::string frame;
    const std::uint64_t callId = nextCallId_++;
    if (!encodeCall(op, callId, words, frame, error)) return std::nullopt;
    if (!connection_->send(frame)) {
        if (error) *error = kClosedReason;
        return std::nullopt;
    }
    sent_[callId] = &op;
    return callId;
}

ClientEvent ServiceClient::nextEvent(std::optional<std::chrono::steady_clock::time_point> deadline) {
    ClientEvent event;
    if (!pending_.empty()) {
        event.kind = ClientEvent::Kind::notification;
        event.notification = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return event;
    }
    auto fail = [&event](CallOutcome::Status status, std::string reason) {
        event.kind = ClientEvent::Kind::closed;
        event.outcome.status = status;
        event.outcome.reason = std::move(reason);
        return event;
    };
    for (;;) {
        std::span<const std::uint8_t> bytes;
        const auto r = connection_->receive(bytes, deadline);
        if (r == xpc::ClientConnection::Receive::timeout) {
            event.kind = ClientEvent::Kind::timeout;
            return event;
        }
        if (r != xpc::ClientConnection::Receive::frame) return fail(CallOutcome::Status::invalidated, kClosedReason);
        auto header = wire::decodeHeader(bytes);
        if (!header) return fail(CallOutcome::Status::protocolError, "malformed frame from the agent");
        if (header->kind == wire::MessageKind::notification) {
            keepNotification(*header);
            if (pending_.empty()) continue;
            event.kind = ClientEvent::Kind::notification;
            event.notification = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return event;
        }
        const auto sent = sent_.find(header->id);
        if (sent == sent_.end() ||
            (header->kind != wire::MessageKind::reply && header->kind != wire::MessageKind::error)) {
            return fail(CallOutcome::Status::protocolError, "unexpected frame from the agent");
        }
        const OperationInfo& op = *sent->second;
        sent_.erase(sent);
        event.kind = ClientEvent::Kind::answer;
        event.callId = header->id;
        if (header->kind == wire::MessageKind::error) {
            event.outcome.status =
                header->reason == "unsupported" ? CallOutcome::Status::unsupported : CallOutcome::Status::protocolError;
            event.outcome.reason = header->reason;
            return event;
        }
        auto values = readValuesAsJson(op.replies, header->values);
        if (!values) {
            event.outcome.status = CallOutcome::Status::protocolError;
            event.outcome.reason = "reply does not match " + std::string(op.selector);
            return event;
        }
        event.outcome.status = CallOutcome::Status::replied;
        event.outcome.values = std::move(*values);
        return event;
    }
}

}  // namespace companion::service
