// The service interface the session implements and the reply object that
// answers one call. Both are derived from the operation table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "service/operations.h"
#include "service/wire.h"

namespace companion::xpc {
class Connection;
}

namespace companion::service {

// Counts replies that were dropped unanswered (a programming error: every
// call with a reply is answered exactly once).
std::uint64_t unansweredReplies();

namespace detail {
void sendFrame(const std::weak_ptr<xpc::Connection>& connection, std::string_view frame);
void noteUnanswered();
}  // namespace detail

// Answers one call. Move-only; answering twice is impossible, and a reply
// dropped unanswered tells the client so instead of leaving it waiting.
template <class Tuple>
class Reply;

template <class... R>
class Reply<std::tuple<R...>> {
public:
    Reply() = default;
    Reply(std::weak_ptr<xpc::Connection> connection, std::uint64_t callId, bool expectsReply)
        : connection_(std::move(connection)), callId_(callId), pending_(true), expectsReply_(expectsReply) {}
    Reply(Reply&& other) noexcept { *this = std::move(other); }
    Reply& operator=(Reply&& other) noexcept {
        if (this != &other) {
            abandon();
            connection_ = std::move(other.connection_);
            callId_ = other.callId_;
            pending_ = std::exchange(other.pending_, false);
            expectsReply_ = other.expectsReply_;
        }
        return *this;
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { abandon(); }

    // Sends the reply values. Safe from any thread; dropped when the client
    // has gone.
    void operator()(const R&... values) {
        if (!pending_) return;
        pending_ = false;
        if (!expectsReply_) return;
        std::string frame = wire::encodeReplyHeader(callId_);
        wire::Writer w(frame);
        w.arrayHeader(sizeof...(R));
        (wire::encode(w, values), ...);
        detail::sendFrame(connection_, frame);
    }

    // The operation is not built into this agent.
    void unsupported() { fail("unsupported"); }

    bool pending() const { return pending_; }

private:
    void fail(std::string_view reason) {
        if (!pending_) return;
        pending_ = false;
        detail::sendFrame(connection_, wire::encodeError(callId_, reason));
    }
    void abandon() {
        if (!pending_) return;
        if (!expectsReply_) {
            pending_ = false;
            return;
        }
        detail::noteUnanswered();
        fail("unanswered");
    }

    std::weak_ptr<xpc::Connection> connection_;
    std::uint64_t callId_ = 0;
    bool pending_ = false;
    bool expectsReply_ = false;
};

template <Op op>
using ReplyOf = Reply<typename OpTraits<op>::Replies>;

// The operations a client may call. For each row, `<name>Check` runs first on
// the connection's queue and may answer at once (a refusal): it returns false
// when it did. The dispatch then runs `<name>` on the row's queue. An
// operation not overridden answers "unsupported". The session overrides
// every row, routed to its feature by the table; tests override a few.
class CompanionService {
public:
    virtual ~CompanionService() = default;

#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply, feature, check) \
    virtual bool name##Check(const Arguments& /*arguments*/, ReplyOf<Op::name>& /*reply*/) { return true; }  \
    virtual void name(Arguments arguments, ReplyOf<Op::name> reply);
#include "service/operations.def"
};

// Where the rows' handlers run. A queue left empty runs its rows inline on
// the caller's thread (unit tests and the fuzzer).
struct DispatchQueues {
    std::shared_ptr<dispatch::Queue> work;
    std::shared_ptr<dispatch::Queue> ax;
    std::shared_ptr<dispatch::Queue> main;
};

// Decodes the values of a call to `ordinal`, runs the row's check and posts
// its handler to the row's queue. FrameError::none when the call was taken,
// otherwise the rule the values broke (nothing of the service ran).
wire::FrameError dispatchCall(const std::shared_ptr<CompanionService>& service, std::uint16_t ordinal,
                              std::uint64_t callId, std::span<const std::uint8_t> values,
                              const std::weak_ptr<xpc::Connection>& connection, const DispatchQueues& queues);

// Encodes a call frame (client side and tests).
template <Op op>
std::string encodeCall(std::uint64_t callId, const ArgumentsOf<op>& arguments) {
    std::string frame = wire::encodeCallHeader(callId, OpTraits<op>::ordinal);
    wire::Writer w(frame);
    wire::encodeTuple(w, arguments.fields());
    return frame;
}

template <Notification n>
std::string encodeNotification(const typename NotificationTraits<n>::Arguments& arguments) {
    std::string frame = wire::encodeNotificationHeader(NotificationTraits<n>::ordinal);
    wire::Writer w(frame);
    wire::encodeTuple(w, arguments);
    return frame;
}

// The syncOutput:line: notifications of one sync's lines, each a whole frame
// with its connection header, written into `frames` (cleared first) for one
// Connection::sendFramed. Each frame is what encodeNotification gives for
// {id, line}. `frames` keeps its capacity from one batch to the next.
void encodeSyncOutputFrames(std::string_view id, std::span<const std::string_view> lines, std::string& frames);

}  // namespace companion::service
