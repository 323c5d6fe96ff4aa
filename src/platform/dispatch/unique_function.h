// A move-only callable: what std::function is for callables that own what
// they cannot share, such as a reply that must be answered exactly once.
// Callables of up to four pointers that move without throwing are held in
// place (a reply of the service is one, so wrapping it allocates nothing);
// larger ones live on the heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace companion::dispatch {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}  // NOLINT: as std::function
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& function) {  // NOLINT: implicit, as std::function
        using Callable = std::decay_t<F>;
        if constexpr (std::is_pointer_v<Callable> || std::is_member_pointer_v<Callable>) {
            if (function == nullptr) return;
        }
        if constexpr (kInPlace<Callable>) {
            ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(function));
            ops_ = &kInPlaceOps<Callable>;
        } else {
            ::new (static_cast<void*>(storage_)) Callable*(new Callable(std::forward<F>(function)));
            ops_ = &kOnHeapOps<Callable>;
        }
    }
    UniqueFunction(UniqueFunction&& other) noexcept { take(other); }
    UniqueFunction& operator=(UniqueFunction&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    UniqueFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;
    ~UniqueFunction() { reset(); }

    // REQUIRES: not empty (calling an empty one aborts, as a block with
    // nothing to run is a programming error).
    R operator()(Args... args) {
        if (ops_ == nullptr) std::abort();
        return ops_->call(storage_, std::forward<Args>(args)...);
    }
    explicit operator bool() const noexcept { return ops_ != nullptr; }

private:
    static constexpr std::size_t kSize = 4 * sizeof(void*);
    static constexpr std::size_t kAlign = alignof(void*);

    template <class F>
    static constexpr bool kInPlace =
        sizeof(F) <= kSize && alignof(F) <= kAlign && std::is_nothrow_move_constructible_v<F>;

    struct Ops {
        R (*call)(void* storage, Args&&... args);
        // Moves the callable at `from` to `to` and ends it at `from`.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <class F>
    static constexpr Ops kInPlaceOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(*static_cast<F*>(storage), std::forward<Args>(args)...);
        },
        [](void* from, void* to) noexcept {
            ::new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        },
        [](void* storage) noexcept { static_cast<F*>(storage)->~F(); },
    };

    template <class F>
    static constexpr Ops kOnHeapOps = {
        [](void* storage, Args&&... args) -> R {
            return std::invoke(**static_cast<F**>(storage), std::forward<Args>(args)...);
        },
        [](void* from, void* to) noexcept { ::new (to) F*(*static_cast<F**>(from)); },
        [](void* storage) noexcept { delete *static_cast<F**>(storage); },
    };

    void take(UniqueFunction& other) noexcept {
        if (other.ops_ == nullptr) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() noexcept {
        if (ops_ == nullptr) return;
        // Emptied before the callable's captures end, so that a capture's
        // destructor that reaches this function again finds it empty.
        const Ops* ops = std::exchange(ops_, nullptr);
        ops->destroy(storage_);
    }

    alignas(kAlign) unsigned char storage_[kSize];
    const Ops* ops_ = nullptr;
};

}  // namespace companion::dispatch
