#pragma once
#include <memory>
#include <type_traits>
#include <utility>

namespace zelk {

template <typename Signature>
class CallRef;

// A callable passed down to be called during the call that receives it:
// neither owned nor copied, so passing a lambda costs no allocation (a
// std::function allocates for captures beyond two pointers). The callable
// must outlive the CallRef, which holds its address.
template <typename R, typename... Args>
class CallRef<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, CallRef> && std::is_invocable_r_v<R, F&, Args...>)
    CallRef(F&& callable) noexcept  // NOLINT: converts implicitly, as std::function does
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace zelk
