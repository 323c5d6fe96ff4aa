// The reply of an operation: a move-only callable answered exactly once.
// Calling it consumes it; a second call, or a call on an empty reply, does
// nothing, so a path that answers twice by mistake cannot reach the client
// twice.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace companion::remote {

template <typename... Args>
class Reply {
public:
    Reply() = default;
    template <typename F>
        requires(!std::same_as<std::decay_t<F>, Reply> && std::invocable<F&, Args...>)
    Reply(F function) : callable_(std::make_unique<Holder<F>>(std::move(function))) {}  // NOLINT: implicit on purpose
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void operator()(Args... args) {
        auto callable = std::move(callable_);
        if (callable) callable->call(std::forward<Args>(args)...);
    }
    explicit operator bool() const { return callable_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(Args... args) = 0;
    };
    template <typename F>
    struct Holder final : Base {
        explicit Holder(F f) : function(std::move(f)) {}
        void call(Args... args) override { function(std::forward<Args>(args)...); }
        F function;
    };
    std::unique_ptr<Base> callable_;
};

// What an operation's quick check answers: the reply values of a refusal, or
// nullopt when the call may go on to its slow part.
template <typename... Args>
using Refusal = std::optional<std::tuple<Args...>>;

// Answers `refusal` on `reply` when there is one; true when it did.
template <typename ReplyFunction, typename... Args>
bool answerRefusal(const Refusal<Args...>& refusal, ReplyFunction& reply) {
    if (!refusal) return false;
    std::apply(reply, *refusal);
    return true;
}

}  // namespace companion::remote
