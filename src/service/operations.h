// The operation table as C++: ordinals, runtime descriptions (for the
// command-line client and checks) and compile-time traits (for the typed
// dispatch and proxies). All of it comes from operations.def.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "service/wire.h"

namespace companion::service {

template <class... T>
struct TypeList {};

enum class QueueKind : std::uint8_t { connection, work, ax, main };
std::string_view queueName(QueueKind queue);

enum class Op : std::uint16_t {
#define COMPANION_OPERATION(ordinal, name, selector, args, replies, queue, reply) name = ordinal,
#include "service/operations.def"
};

enum class Notification : std::uint16_t {
#define COMPANION_NOTIFICATION(ordinal, name, selector, args) name = ordinal,
#include "service/operations.def"
};

struct OperationInfo {
    std::uint16_t ordinal;
    std::string_view name;
    std::string_view selector;
    std::span<const wire::WireType> arguments;
    std::span<const wire::WireType> replies;
    QueueKind queue;
    bool hasReply;
};

struct NotificationInfo {
    std::uint16_t ordinal;
    std::string_view name;
    std::string_view selector;
    std::span<const wire::WireType> arguments;
};

// In declaration order.
std::span<const OperationInfo> operations();
std::span<const NotificationInfo> notifications();
const OperationInfo* operationByOrdinal(std::uint16_t ordinal);
const OperationInfo* operationBySelector(std::string_view selector);
const NotificationInfo* notificationByOrdinal(std::uint16_t ordinal);

// Compile-time traits of one row.
template <Op op>
struct OpTraits;

template <class List>
struct NativeTuple;
template <class... T>
struct NativeTuple<TypeList<T...>> {
    using type = std::tuple<typename T::type...>;
};

namespace detail {
enum ReplyMode : bool { noReply = false, withReply = true };
}

#define COMPANION_UNPAREN(...) __VA_ARGS__
#define COMPANION_OPERATION(ordinal_, name_, selector_, args_, replies_, queue_, reply_)        \
    template <>                                                                                \
    struct OpTraits<Op::name_> {                                                               \
        static constexpr std::uint16_t ordinal = ordinal_;                                     \
        static constexpr std::string_view selector = selector_;                                \
        using ArgumentTypes = TypeList<COMPANION_UNPAREN args_>;                               \
        using ReplyTypes = TypeList<COMPANION_UNPAREN replies_>;                               \
        using Arguments = NativeTuple<ArgumentTypes>::type;                                    \
        using Replies = NativeTuple<ReplyTypes>::type;                                         \
        static constexpr QueueKind queue = QueueKind::queue_;                                  \
        static constexpr bool hasReply = detail::reply_;                                       \
    };
}  // namespace companion::service

namespace companion::service {
using wire::Bool;
using wire::BoolArray;
using wire::Data;
using wire::Double;
using wire::DoubleArray;
using wire::Int32;
using wire::Int64;
using wire::OptString;
using wire::String;
using wire::StringArray;
using wire::StringArrayArray;
using wire::StringDict;
#include "service/operations.def"
#undef COMPANION_UNPAREN
}  // namespace companion::service

namespace companion::service {

template <Notification n>
struct NotificationTraits;

#define COMPANION_UNPAREN(...) __VA_ARGS__
#define COMPANION_NOTIFICATION(ordinal_, name_, selector_, args_)   \
    template <>                                                     \
    struct NotificationTraits<Notification::name_> {                \
        static constexpr std::uint16_t ordinal = ordinal_;          \
        static constexpr std::string_view selector = selector_;     \
        using ArgumentTypes = TypeList<COMPANION_UNPAREN args_>;    \
        using Arguments = NativeTuple<ArgumentTypes>::type;         \
    };
#include "service/operations.def"
#undef COMPANION_UNPAREN

}  // namespace companion::service
