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

// Each enumerator's value is its row's ordinal. Two rows with the same ordinal would specialise
// OpTraits twice for one value, which does not compile.
enum class Op : std::uint16_t {
#define COMPANION_OPERATION(ordinal, name, Stem, selector, args, replies, queue, reply) name = ordinal,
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
// Unscoped and based on bool, so that a row's reply column, pasted after detail::, converts
// directly to the hasReply flag.
enum ReplyMode : bool { noReply = false, withReply = true };
}

// Applies M to each parenthesised pair of a row's parameter list, with S()
// between the results (rows have at most eight parameters).
#define COMPANION_PP_UNPAREN(...) __VA_ARGS__
// The separators are passed by name and expand only where S() is written. A bare comma passed
// instead would split the argument list too early.
#define COMPANION_PP_NOTHING()
#define COMPANION_PP_COMMA() ,
// Yields its tenth argument. With two pairs, _0 and the pairs fill three places and J8 to J3 six
// more, so J2 is picked; with none, J0 is. A ninth pair would itself land in the tenth place,
// which is why eight is the limit.
#define COMPANION_PP_SELECT(_0, _1, _2, _3, _4, _5, _6, _7, _8, NAME, ...) NAME
// __VA_OPT__ drops the comma when there are no parameters; an empty argument would otherwise be
// counted as one pair.
#define COMPANION_PP_JOIN(M, S, ...)                                                                           \
    COMPANION_PP_SELECT(_0 __VA_OPT__(, ) __VA_ARGS__, COMPANION_PP_J8, COMPANION_PP_J7, COMPANION_PP_J6,        \
                        COMPANION_PP_J5, COMPANION_PP_J4, COMPANION_PP_J3, COMPANION_PP_J2, COMPANION_PP_J1,     \
                        COMPANION_PP_J0)                                                                         \
    (M, S __VA_OPT__(, ) __VA_ARGS__)
#define COMPANION_PP_J0(M, S)
// Here a is a pair with its parentheses, so `M a` becomes a call of M with the tag and the field.
#define COMPANION_PP_J1(M, S, a) M a
// A macro cannot call itself, so each count handles its first pair and hands the rest to the next
// lower one. COMPANION_PP_LIST(COMPANION_PP_FIELD_NAME, (String, a), (Bool, b)) ends as `a , b`.
#define COMPANION_PP_J2(M, S, a, ...) M a S() COMPANION_PP_J1(M, S, __VA_ARGS__)
#define COMPANION_PP_J3(M, S, a, ...) M a S() COMPANION_PP_J2(M, S, __VA_ARGS__)
#define COMPANION_PP_J4(M, S, a, ...) M a S() COMPANION_PP_J3(M, S, __VA_ARGS__)
#define COMPANION_PP_J5(M, S, a, ...) M a S() COMPANION_PP_J4(M, S, __VA_ARGS__)
#define COMPANION_PP_J6(M, S, a, ...) M a S() COMPANION_PP_J5(M, S, __VA_ARGS__)
#define COMPANION_PP_J7(M, S, a, ...) M a S() COMPANION_PP_J6(M, S, __VA_ARGS__)
#define COMPANION_PP_J8(M, S, a, ...) M a S() COMPANION_PP_J7(M, S, __VA_ARGS__)
// This extra level lets COMPANION_PP_UNPAREN in the argument expand first, so that the pairs reach
// JOIN as separate arguments.
#define COMPANION_PP_EACH(M, ...) COMPANION_PP_JOIN(M, COMPANION_PP_NOTHING, __VA_ARGS__)
#define COMPANION_PP_LIST(M, ...) COMPANION_PP_JOIN(M, COMPANION_PP_COMMA, __VA_ARGS__)

// The braces value-initialise the field, so numbers and booleans start at zero and false before
// decoding.
#define COMPANION_PP_FIELD(tag, field) ::companion::wire::tag::type field{};
#define COMPANION_PP_FIELD_NAME(tag, field) field
#define COMPANION_PP_FIELD_TEXT(tag, field) std::string_view(#field)
#define COMPANION_PP_FIELD_TAG(tag, field) ::companion::wire::tag

namespace detail {
// Takes the array's size from the argument count, so a row without parameters gets a zero-length
// array; std::array could not deduce its type from empty braces.
template <class... S>
constexpr auto nameArray(S... names) {
    return std::array<std::string_view, sizeof...(S)>{names...};
}
}  // namespace detail

// One struct per row, its fields named as the row's parameters, e.g.
// RcloneSyncArguments{id, source, destination, ...}.
#define COMPANION_OPERATION(ordinal_, name_, Stem_, selector_, args_, replies_, queue_, reply_)       \
    struct Stem_##Arguments {                                                                    \
        COMPANION_PP_EACH(COMPANION_PP_FIELD, COMPANION_PP_UNPAREN args_)                        \
        using Tags = TypeList<COMPANION_PP_LIST(COMPANION_PP_FIELD_TAG, COMPANION_PP_UNPAREN args_)>; \
        static constexpr auto parameterNames =                                                   \
            detail::nameArray(COMPANION_PP_LIST(COMPANION_PP_FIELD_TEXT, COMPANION_PP_UNPAREN args_)); \
        auto fields() { return std::tie(COMPANION_PP_LIST(COMPANION_PP_FIELD_NAME, COMPANION_PP_UNPAREN args_)); } \
        auto fields() const {                                                                    \
            return std::tie(COMPANION_PP_LIST(COMPANION_PP_FIELD_NAME, COMPANION_PP_UNPAREN args_)); \
        }                                                                                        \
        bool operator==(const Stem_##Arguments&) const = default;                                \
    };
#include "service/operations.def"

// Compile-time traits of one row.
template <Op op>
struct OpTraits;

// The parameters end in an underscore so that the members ordinal, selector and queue are not
// replaced by the row's values. Reply types are pasted without a namespace, so the using
// declarations below must come before the include, and a new wire tag used in that column needs
// one too.
#define COMPANION_OPERATION(ordinal_, name_, Stem_, selector_, args_, replies_, queue_, reply_) \
    template <>                                                                            \
    struct OpTraits<Op::name_> {                                                           \
        static constexpr std::uint16_t ordinal = ordinal_;                                 \
        static constexpr std::string_view selector = selector_;                            \
        using Arguments = Stem_##Arguments;                                                \
        using ArgumentTypes = Arguments::Tags;                                             \
        using ReplyTypes = TypeList<COMPANION_PP_UNPAREN replies_>;                        \
        using Replies = NativeTuple<ReplyTypes>::type;                                     \
        static constexpr QueueKind queue = QueueKind::queue_;                              \
        static constexpr bool hasReply = detail::reply_;                                   \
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

// Unlike an operation's pairs, args_ here is a plain list of tags, so Arguments is a tuple whose
// values are known by position and have no field names.
#define COMPANION_NOTIFICATION(ordinal_, name_, selector_, args_)    \
    template <>                                                      \
    struct NotificationTraits<Notification::name_> {                 \
        static constexpr std::uint16_t ordinal = ordinal_;           \
        static constexpr std::string_view selector = selector_;      \
        using ArgumentTypes = TypeList<COMPANION_PP_UNPAREN args_>;  \
        using Arguments = NativeTuple<ArgumentTypes>::type;          \
    };
#include "service/operations.def"

}  // namespace companion::service
