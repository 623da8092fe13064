#pragma once
// An owner of a Python object's core object for the length of one call.
// Python code the call runs (an argument's conversion, a callback, a
// finaliser started by an allocation, another thread while the interpreter
// lock is released) may initialise the object again, which drops the core it
// held at once; the call goes on with the core it started on. The accessors
// refuse a temporary owner, so no plain pointer or reference outlives the
// owner it came from.
#include <cstddef>
#include <memory>
#include <utility>

namespace zelk::python {

template <typename Core>
class HeldCore {
public:
    HeldCore() noexcept = default;
    HeldCore(std::nullptr_t) noexcept {}
    explicit HeldCore(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}

    explicit operator bool() const noexcept { return core_ != nullptr; }

    Core* operator->() const& noexcept { return core_.get(); }
    Core* operator->() && = delete;
    Core& operator*() const& noexcept { return *core_; }
    Core& operator*() && = delete;
    Core* get() const& noexcept { return core_.get(); }
    Core* get() && = delete;

    const std::shared_ptr<Core>& owner() const& noexcept { return core_; }
    std::shared_ptr<Core> owner() && noexcept { return std::move(core_); }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zelk::python
