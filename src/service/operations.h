// The operation table as C++: ordinals, one argument struct per row, runtime
// descriptions (for the command-line client and checks) and compile-time
// traits (for the typed dispatch and clients). All of it comes from
// operations.def.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "service/wire.h"

namespace companion::service {

// Carries a list of wire tags as a type without any data; NativeTuple and similar specialisations
// unpack it again.
template <class... T>
struct TypeList {};

// The rows' queue column is pasted after QueueKind:: in OpTraits, so renaming an enumerator here
// means changing the rows too.
enum class QueueKind : std::uint8_t { connection, work, ax, main };
std::string_view queueName(QueueKind queue);

enum class Op : std::uint16_t {
#define COMPANION_OPERATION(ordinal, name, Arguments, selector, args, replies, queue, reply, feature, check) \
    name = ordinal,
#include "service/operations.def"
};

// A separate enum from Op, so a notification may use the same number as an operation.
enum class Notification : std::uint16_t {
#define COMPANION_NOTIFICATION(ordinal, name, selector, args) name = ordinal,
#include "service/operations.def"
};

// Holds only views: the text and arrays behind them are literals and static members, so copies of
// this struct are cheap and stay valid.
struct OperationInfo {
    std::uint16_t ordinal;
    std::string_view name;
    std::string_view selector;
    std::span<const wire::WireType> arguments;
    std::span<const std::string_view> parameterNames;  // one per argument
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
// The lookups return null when no row matches; otherwise the pointer is into a static table and
// must not be freed.
const OperationInfo* operationByOrdinal(std::uint16_t ordinal);
const OperationInfo* operationBySelector(std::string_view selector);
const NotificationInfo* notificationByOrdinal(std::uint16_t ordinal);

// Maps tags to the values they stand for: TypeList<Bool, Int32> gives std::tuple<Bool::type,
// Int32::type>.
template <class List>
struct NativeTuple;
template <class... T>
struct NativeTuple<TypeList<T...>> {
    using type = std::tuple<typename T::type...>;
};

namespace detail {
enum ReplyMode : bool { noReply = false, withReply = true };
enum CheckMode : bool { unchecked = false, checked = true };
}  // namespace detail

// Applies M to each parenthesised pair of a row's parameter list, with S()
// between the results. Recursion through __VA_OPT__, rescanned by
// COMPANION_PP_EXPAND: up to 64 parameters a row (a longer list leaves an
// unexpanded COMPANION_PP_FOR_EACH_AGAIN behind and does not compile).
#define COMPANION_PP_UNPAREN(...) __VA_ARGS__
#define COMPANION_PP_NOTHING()
#define COMPANION_PP_COMMA() ,
#define COMPANION_PP_PARENS ()
#define COMPANION_PP_EXPAND(...) \
    COMPANION_PP_EXPAND3(COMPANION_PP_EXPAND3(COMPANION_PP_EXPAND3(COMPANION_PP_EXPAND3(__VA_ARGS__))))
#define COMPANION_PP_EXPAND3(...) \
    COMPANION_PP_EXPAND2(COMPANION_PP_EXPAND2(COMPANION_PP_EXPAND2(COMPANION_PP_EXPAND2(__VA_ARGS__))))
#define COMPANION_PP_EXPAND2(...) \
    COMPANION_PP_EXPAND1(COMPANION_PP_EXPAND1(COMPANION_PP_EXPAND1(COMPANION_PP_EXPAND1(__VA_ARGS__))))
#define COMPANION_PP_EXPAND1(...) __VA_ARGS__
#define COMPANION_PP_JOIN(M, S, ...) __VA_OPT__(COMPANION_PP_EXPAND(COMPANION_PP_FOR_EACH(M, S, __VA_ARGS__)))
#define COMPANION_PP_FOR_EACH(M, S, a, ...) \
    M a __VA_OPT__(S() COMPANION_PP_FOR_EACH_AGAIN COMPANION_PP_PARENS(M, S, __VA_ARGS__))
#define COMPANION_PP_FOR_EACH_AGAIN() COMPANION_PP_FOR_EACH
#define COMPANION_PP_EACH(M, ...) COMPANION_PP_JOIN(M, COMPANION_PP_NOTHING, __VA_ARGS__)
#define COMPANION_PP_LIST(M, ...) COMPANION_PP_JOIN(M, COMPANION_PP_COMMA, __VA_ARGS__)

#define COMPANION_PP_FIELD(tag, field) ::companion::wire::tag::type field{};
#define COMPANION_PP_FIELD_NAME(tag, field) field
#define COMPANION_PP_FIELD_TEXT(tag, field) std::string_view(#field)
#define COMPANION_PP_FIELD_TAG(tag, field) ::companion::wire::tag

namespace detail {
template <class... S>
constexpr auto nameArray(S... names) {
    return std::array<std::string_view, sizeof...(S)>{names...};
}
}  // namespace detail

// One struct per row, its fields named as the row's parameters, e.g.
// RcloneSyncArguments{id, source, destination, ...}.
#define COMPANION_OPERATION(ordinal_, name_, Arguments_, selector_, args_, replies_, queue_, reply_, feature_, check_) \
    struct Arguments_ {                                                                                                \
        COMPANION_PP_EACH(COMPANION_PP_FIELD, COMPANION_PP_UNPAREN args_)                                              \
        using Tags = TypeList<COMPANION_PP_LIST(COMPANION_PP_FIELD_TAG, COMPANION_PP_UNPAREN args_)>;                  \
        static constexpr auto parameterNames =                                                                         \
            detail::nameArray(COMPANION_PP_LIST(COMPANION_PP_FIELD_TEXT, COMPANION_PP_UNPAREN args_));                 \
        auto fields() { return std::tie(COMPANION_PP_LIST(COMPANION_PP_FIELD_NAME, COMPANION_PP_UNPAREN args_)); }     \
        auto fields() const {                                                                                          \
            return std::tie(COMPANION_PP_LIST(COMPANION_PP_FIELD_NAME, COMPANION_PP_UNPAREN args_));                   \
        }                                                                                                              \
        bool operator==(const Arguments_&) const = default;                                                            \
    };
#include "service/operations.def"

// Compile-time traits of one row.
template <Op op>
struct OpTraits;

#define COMPANION_OPERATION(ordinal_, name_, Arguments_, selector_, args_, replies_, queue_, reply_, feature_, check_) \
    template <>                                                                                                        \
    struct OpTraits<Op::name_> {                                                                                       \
        static constexpr std::uint16_t ordinal = ordinal_;                                                             \
        static constexpr std::string_view selector = selector_;                                                        \
        using Arguments = Arguments_;                                                                                  \
        using ArgumentTypes = Arguments::Tags;                                                                         \
        using ReplyTypes = TypeList<COMPANION_PP_UNPAREN replies_>;                                                    \
        using Replies = NativeTuple<ReplyTypes>::type;                                                                 \
        static constexpr QueueKind queue = QueueKind::queue_;                                                          \
        static constexpr bool hasReply = detail::reply_;                                                               \
        static constexpr bool hasCheck = detail::check_;                                                               \
    };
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

template <Op op>
using ArgumentsOf = typename OpTraits<op>::Arguments;
template <Op op>
using RepliesOf = typename OpTraits<op>::Replies;

template <Notification n>
struct NotificationTraits;

#define COMPANION_NOTIFICATION(ordinal_, name_, selector_, args_)   \
    template <>                                                     \
    struct NotificationTraits<Notification::name_> {                \
        static constexpr std::uint16_t ordinal = ordinal_;          \
        static constexpr std::string_view selector = selector_;     \
        using ArgumentTypes = TypeList<COMPANION_PP_UNPAREN args_>; \
        using Arguments = NativeTuple<ArgumentTypes>::type;         \
    };
#include "service/operations.def"

}  // namespace companion::service
