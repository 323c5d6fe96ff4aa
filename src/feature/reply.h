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
#include <string_view>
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

// Why a check refused a call, for the agent's log: the argument it read and
// what that argument must be, both texts of the program. Never the value
// itself: a value may be a password or one of the user's paths. The
// constructor takes literals only; `ofTable` takes texts of a constant table
// (a connection key's name and its rule).
class Rule {
public:
    consteval Rule(const char* argument, const char* requirement)  // NOLINT: implicit on purpose
        : argument_(argument), requirement_(requirement) {}
    static constexpr Rule ofTable(std::string_view argument, std::string_view key, std::string_view requirement) {
        return Rule(argument, key, requirement);
    }

    // "path must be an absolute path that exists"; "connection key port
    // must be a decimal port from 1 to 65535".
    std::string text() const {
        std::string out(argument_);
        if (!key_.empty()) out.append(" key ").append(key_);
        return out.append(" must be ").append(requirement_);
    }
    friend constexpr bool operator==(const Rule&, const Rule&) = default;

private:
    constexpr Rule(std::string_view argument, std::string_view key, std::string_view requirement)
        : argument_(argument), key_(key), requirement_(requirement) {}
    std::string_view argument_;
    std::string_view key_;
    std::string_view requirement_;
};

// A check's answer on its way to a Refusal: the rule broken (none when the
// check did the work itself) and the reply values.
template <typename... V>
struct Refused {
    std::optional<Rule> rule;
    std::tuple<V...> values;
};

// The refusal of a check, as the rule broken and the row's reply values:
// `return refuse({"path", "an absolute path that exists"}, false, "invalid");`.
template <typename... V>
Refused<std::decay_t<V>...> refuse(Rule rule, V&&... values) {
    return {rule, {std::forward<V>(values)...}};
}

// A check that did the call's work itself answers at once without refusing:
// the reply values, and nothing logged as refused.
template <typename... V>
Refused<std::decay_t<V>...> answeredAtOnce(V&&... values) {
    return {std::nullopt, {std::forward<V>(values)...}};
}

// What a check answers: nothing when the call goes on to its handler, or
// the reply values answered at once and the rule that refused it (none for
// answeredAtOnce).
template <typename... Args>
class Refusal {
public:
    Refusal() = default;
    Refusal(std::nullopt_t) {}  // NOLINT: implicit on purpose, `return std::nullopt;`
    template <typename... V>
    requires std::constructible_from<std::tuple<Args...>, std::tuple<V...> &&> Refusal(Refused<V...> refused)  // NOLINT
        : refused_(std::in_place, refused.rule, std::tuple<Args...>(std::move(refused.values))) {}

    explicit operator bool() const { return refused_.has_value(); }
    // The rule broken; null when the check answered without refusing.
    // Only when there is an answer.
    const Rule* rule() const { return refused_->first ? &*refused_->first : nullptr; }
    const std::tuple<Args...>& values() const { return refused_->second; }

    friend bool operator==(const Refusal&, const Refusal&) = default;
    friend bool operator==(const Refusal& refusal, std::nullopt_t) { return !refusal; }

private:
    std::optional<std::pair<std::optional<Rule>, std::tuple<Args...>>> refused_;
};

// Answers `refusal` on `reply` when there is one; true when it did.
template <typename ReplyFunction, typename... Args>
bool answerRefusal(const Refusal<Args...>& refusal, ReplyFunction& reply) {
    if (!refusal) return false;
    std::apply(reply, refusal.values());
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
