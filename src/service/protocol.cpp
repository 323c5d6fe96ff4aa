#include "service/protocol.h"

#include "platform/xpc.h"

namespace companion::service {

namespace {
std::atomic<std::uint64_t> gUnanswered{0};
}

std::uint64_t unansweredReplies() { return gUnanswered.load(); }

namespace detail {
void sendFrame(const std::weak_ptr<xpc::Connection>& connection, std::string_view frame) {
    if (auto c = connection.lock()) c->send(frame);
}
void noteUnanswered() { gUnanswered.fetch_add(1); }
}  // namespace detail

#define COMPANION_OPERATION(ordinal, name, selector, args, replies, queue, reply_)           \
    void CompanionService::name(ArgumentsOf<Op::name> /*arguments*/, ReplyOf<Op::name> reply) { \
        reply.unsupported();                                                                \
    }
#include "service/operations.def"

bool dispatchCall(CompanionService& service, std::uint16_t ordinal, std::uint64_t callId,
                  std::span<const std::uint8_t> values, const std::weak_ptr<xpc::Connection>& connection) {
    wire::Reader reader(values);
    switch (ordinal) {
#define COMPANION_OPERATION(ordinal_, name, selector, args, replies, queue, reply_)                      \
    case ordinal_: {                                                                                   \
        ArgumentsOf<Op::name> arguments;                                                               \
        if (!wire::decodeTuple(reader, arguments) || !reader.atEnd()) return false;                    \
        service.name(std::move(arguments), ReplyOf<Op::name>(connection, callId, OpTraits<Op::name>::hasReply)); \
        return true;                                                                                   \
    }
#include "service/operations.def"
        default:
            return false;
    }
}

}  // namespace companion::service
