// What every feature answers with. A row's handler gets a Reply: a
// move-only callable answered exactly once (calling it consumes it; a second
// call, or a call on an empty reply, does nothing, so a path that answers
// twice by mistake cannot reach the client twice). A row's quick check
// returns a Refusal: the reply values it answers at once, or nothing when
// the call may go on to its handler.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/unique_function.h"

namespace companion::feature {

template <typename... Args>
class Reply {
public:
    Reply() = default;
    template <typename F>
    requires(!std::same_as<std::decay_t<F>, Reply> && std::invocable<std::decay_t<F>&, Args...>) Reply(F function)
        : function_(std::move(function)) {}  // NOLINT: implicit on purpose
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void operator()(Args... args) {
        auto function = std::move(function_);
        if (function) function(std::forward<Args>(args)...);
    }
    explicit operator bool() const { return static_cast<bool>(function_); }

private:
    dispatch::UniqueFunction<void(Args...)> function_;
};

// What a check answers: the row's reply values when it refuses, nothing
// when the call goes on.
template <typename... Args>
using Refusal = std::optional<std::tuple<Args...>>;

// The refusal of a check, as its reply values: `return refuse(false, "invalid");`.
template <typename... V>
std::tuple<std::decay_t<V>...> refuse(V&&... values) {
    return {std::forward<V>(values)...};
}

// Answers `refusal` on `reply` when there is one; true when it did.
template <typename ReplyFunction, typename... Args>
bool answerRefusal(const Refusal<Args...>& refusal, ReplyFunction& reply) {
    if (!refusal) return false;
    std::apply(reply, *refusal);
    return true;
}

// Bytes a reply carries as they are (not text).
using Bytes = std::vector<std::uint8_t>;

// A tool's exit status and the one text of its run a reply carries (its
// output or its error output, as the row says; "invalid" for a refusal).
struct StatusText {
    std::int32_t status = -1;
    std::string text;
    friend bool operator==(const StatusText&, const StatusText&) = default;
};

}  // namespace companion::feature
