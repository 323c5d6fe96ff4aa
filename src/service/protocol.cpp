#include "service/protocol.h"

#include <type_traits>

#include "platform/ipc/xpc.h"
#include "platform/ipc/frames.h"

namespace companion::service {

namespace {
// Atomic because replies can be dropped on different queues at once.
std::atomic<std::uint64_t> gUnanswered{0};
}

std::uint64_t unansweredReplies() { return gUnanswered.load(); }

namespace detail {
void sendFrame(const std::weak_ptr<xpc::Connection>& connection, std::string_view frame) {
    if (auto c = connection.lock()) c->send(frame);
}
void noteUnanswered() { gUnanswered.fetch_add(1); }
}  // namespace detail

#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply_, feature, check) \
    void CompanionService::name(Arguments /*arguments*/, ReplyOf<Op::name> reply) { reply.unsupported(); }
#include "service/operations.def"

namespace {

const std::shared_ptr<dispatch::Queue>& queueFor(QueueKind kind, const DispatchQueues& queues) {
    static const std::shared_ptr<dispatch::Queue> inlineHere;
    switch (kind) {
        case QueueKind::work:
            return queues.work;
        case QueueKind::ax:
            return queues.ax;
        case QueueKind::main:
            return queues.main;
        case QueueKind::connection:
            break;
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
    ReplyOf<op> reply(connection, callId, OpTraits<op>::hasReply);
    if (!((*service).*check)(arguments, reply)) return wire::FrameError::none;
    const auto& queue = queueFor(OpTraits<op>::queue, queues);
    if (!queue) {
        ((*service).*handler)(std::move(arguments), std::move(reply));
        return wire::FrameError::none;
    }
    queue->async([service, handler, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        ((*service).*handler)(std::move(arguments), std::move(reply));
    });
    return wire::FrameError::none;
}

}  // namespace

wire::FrameError dispatchCall(const std::shared_ptr<CompanionService>& service, std::uint16_t ordinal,
                              std::uint64_t callId, std::span<const std::uint8_t> values,
                              const std::weak_ptr<xpc::Connection>& connection, const DispatchQueues& queues) {
    wire::Reader reader(values);
    switch (ordinal) {
#define COMPANION_OPERATION(ordinal_, name, Arguments, selector, args, replies, queue, reply_, feature, check)    \
    case ordinal_:                                                                                                \
        return dispatchRow<Op::name>(service, reader, callId, connection, queues, &CompanionService::name##Check, \
                                     &CompanionService::name);
#include "service/operations.def"
        default:
            return wire::FrameError::unknownOperation;
    }
}

void encodeSyncOutputFrames(std::string_view id, std::span<const std::string_view> lines, std::string& frames) {
    using Traits = NotificationTraits<Notification::syncOutput>;
    static_assert(std::is_same_v<Traits::ArgumentTypes, TypeList<wire::String, wire::String>>,
                  "the frames below are those of a notification of two texts");
    // What every frame repeats: the notification's header, the array of its
    // two values and the identifier.
    std::string prefix = wire::encodeNotificationHeader(Traits::ordinal);
    wire::Writer(prefix).arrayHeader(2);
    wire::Writer(prefix).text(id);
    // Sized once: every frame's size is known beforehand.
    std::size_t bytes = 0;
    for (std::string_view line : lines) {
        bytes += xpc::kFrameHeaderSize + prefix.size() + wire::headSize(line.size()) + line.size();
    }
    frames.clear();
    frames.reserve(bytes);
    wire::Writer writer(frames);
    for (std::string_view line : lines) {
        const std::size_t at = frames.size();
        frames.append(xpc::kFrameHeaderSize, '\0');
        frames.append(prefix);
        writer.text(line);
        xpc::putFrameHeader(frames.data() + at, frames.size() - at - xpc::kFrameHeaderSize);
    }
}

}  // namespace companion::service
