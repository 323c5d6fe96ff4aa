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
        using Holder = std::conditional_t<kInPlace<Callable>, InPlace<Callable>, OnHeap<Callable>>;
        Holder::make(storage_, std::forward<F>(function));
        call_ = &Holder::call;
        manage_ = &Holder::manage;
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
        if (call_ == nullptr) std::abort();
        return call_(storage_, std::forward<Args>(args)...);
    }
    explicit operator bool() const noexcept { return call_ != nullptr; }

private:
    static constexpr std::size_t kSize = 4 * sizeof(void*);
    static constexpr std::size_t kAlign = alignof(void*);

    template <class F>
    static constexpr bool kInPlace = sizeof(F) <= kSize &&
                                     alignof(F) <= kAlign&& std::is_nothrow_move_constructible_v<F>;

public:
    // Whether a callable of type F is held in place (no allocation).
    template <class F>
    static constexpr bool holdsInPlace = kInPlace<std::decay_t<F>>;

private:
    // What manage does: move the callable at `from` to `to` (ending it at
    // `from`), or end the callable at `from`.
    enum class Manage : unsigned char { relocate, destroy };

    template <class F>
    struct InPlace {
        template <class G>
        static void make(void* storage, G&& function) {
            ::new (storage) F(std::forward<G>(function));
        }
        static R call(void* storage, Args&&... args) {
            return std::invoke(*static_cast<F*>(storage), std::forward<Args>(args)...);
        }
        static void manage(Manage what, void* from, void* to) noexcept {
            if (what == Manage::relocate) ::new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        }
    };
    template <class F>
    struct OnHeap {
        template <class G>
        static void make(void* storage, G&& function) {
            ::new (storage) F*(new F(std::forward<G>(function)));
        }
        static R call(void* storage, Args&&... args) {
            return std::invoke(**static_cast<F**>(storage), std::forward<Args>(args)...);
        }
        static void manage(Manage what, void* from, void* to) noexcept {
            if (what == Manage::relocate) {
                ::new (to) F*(*static_cast<F**>(from));
            } else {
                delete *static_cast<F**>(from);
            }
        }
    };

    void take(UniqueFunction& other) noexcept {
        if (other.call_ == nullptr) return;
        other.manage_(Manage::relocate, other.storage_, storage_);
        call_ = std::exchange(other.call_, nullptr);
        manage_ = std::exchange(other.manage_, nullptr);
    }
    void reset() noexcept {
        if (call_ == nullptr) return;
        // Emptied before the callable's captures end, so that a capture's
        // destructor that reaches this function again finds it empty.
        call_ = nullptr;
        std::exchange(manage_, nullptr)(Manage::destroy, storage_, nullptr);
    }

    alignas(kAlign) unsigned char storage_[kSize];
    R (*call_)(void* storage, Args&&... args) = nullptr;
    void (*manage_)(Manage what, void* from, void* to) noexcept = nullptr;
};

}  // namespace companion::dispatch
