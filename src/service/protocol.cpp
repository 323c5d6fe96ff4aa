/*
 * Carries a call from its ordinal and encoded values to a handler of CompanionService.
 * dispatchCall selects the row, and dispatchRow decodes the arguments, creates the reply, runs the
 * check and then runs the handler inline or posts it to a queue. Also here are the handlers'
 * default bodies and what Reply relies on to send frames and count dropped replies.
 */
#include "service/protocol.h"

#include "platform/xpc.h"

namespace companion::service {

namespace {
// Atomic because replies can be dropped on different queues at once.
std::atomic<std::uint64_t> gUnanswered{0};
}

std::uint64_t unansweredReplies() { return gUnanswered.load(); }

namespace detail {
void sendFrame(const std::weak_ptr<xpc::Connection>& connection, std::string_view frame) {
    // Locking keeps the connection alive for the length of the send; if it has gone, the frame is
    // discarded.
    if (auto c = connection.lock()) c->send(frame);
}
void noteUnanswered() { gUnanswered.fetch_add(1); }
}  // namespace detail

// Default body for each row. The error is sent even for a row without a reply, since unsupported()
// tests only whether the reply is pending.
#define COMPANION_OPERATION(ordinal, name, Stem, selector, args, replies, queue, reply_)          \
    void CompanionService::name(ArgumentsOf<Op::name> /*arguments*/, ReplyOf<Op::name> reply) { \
        reply.unsupported();                                                                \
    }
#include "service/operations.def"

namespace {

const std::shared_ptr<dispatch::Queue>& queueFor(QueueKind kind, const DispatchQueues& queues) {
    // Stays null for good; it exists so that a reference can be returned for rows that run inline.
    static const std::shared_ptr<dispatch::Queue> inlineHere;
    switch (kind) {
        case QueueKind::work: return queues.work;
        case QueueKind::ax: return queues.ax;
        case QueueKind::main: return queues.main;
        case QueueKind::connection: break;
    }
    return inlineHere;
}

// Decodes one row's arguments, runs its check here and its handler on the
// row's queue. The service is kept alive by the posted block.
template <Op op, class Handler, class Check>
wire::FrameError dispatchRow(const std::shared_ptr<CompanionService>& service, wire::Reader& reader,
                             std::uint64_t callId, const std::weak_ptr<xpc::Connection>& connection,
                             const DispatchQueues& queues, Check check, Handler handler) {
    ArgumentsOf<op> arguments;
    {
        auto fields = arguments.fields();
        if (!wire::decodeTuple(reader, fields)) return reader.error();
    }
    if (!reader.atEnd()) return wire::FrameError::trailingBytes;
    // Created only after decoding has succeeded. A pending reply destroyed on an earlier return
    // would send "unanswered" in addition to the error handed to the caller.
    ReplyOf<op> reply(connection, callId, OpTraits<op>::hasReply);
    if (!service->builds(op)) {
        reply.unsupported();
        return wire::FrameError::none;
    }
    // False means the check has already answered. The arguments are still intact here, as they are
    // moved only afterwards.
    if (!((*service).*check)(arguments, reply)) return wire::FrameError::none;
    const auto& queue = queueFor(OpTraits<op>::queue, queues);
    // With no queue the handler finishes before dispatchCall returns, so it holds up the calling
    // thread.
    if (!queue) {
        ((*service).*handler)(std::move(arguments), std::move(reply));
        return wire::FrameError::none;
    }
    // Blocks are copyable functions; the call is moved in once.
    auto call = std::make_shared<std::pair<ArgumentsOf<op>, ReplyOf<op>>>(std::move(arguments), std::move(reply));
    queue->async([service, call, handler] { ((*service).*handler)(std::move(call->first), std::move(call->second)); });
    return wire::FrameError::none;
}

}  // namespace

wire::FrameError dispatchCall(const std::shared_ptr<CompanionService>& service, std::uint16_t ordinal,
                              std::uint64_t callId, std::span<const std::uint8_t> values,
                              const std::weak_ptr<xpc::Connection>& connection, const DispatchQueues& queues) {
    wire::Reader reader(values);
    switch (ordinal) {
#define COMPANION_OPERATION(ordinal_, name, Stem, selector, args, replies, queue, reply_)          \
    case ordinal_:                                                                             \
        return dispatchRow<Op::name>(service, reader, callId, connection, queues,              \
                                     &CompanionService::name##Check, &CompanionService::name);
#include "service/operations.def"
        // No reply object exists for an unknown ordinal, so nothing is sent from here; the caller
        // learns of it from the returned error.
        default:
            return wire::FrameError::unknownOperation;
    }
}

}  // namespace companion::service
