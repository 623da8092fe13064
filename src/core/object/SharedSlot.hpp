#pragma once
#include <memory>

namespace zelk {

// A shared pointer held in one word for a member that is rarely set: the
// pointer lives in a block of its own made on assignment, so objects built by
// the million carry 8 bytes instead of 16 while it stays empty. Reads and
// comparisons behave as the shared pointer's; copies share the pointee.
template <class T>
class SharedSlot {
public:
    SharedSlot() noexcept = default;
    SharedSlot(const SharedSlot& other) : box_(other.box_ ? std::make_unique<std::shared_ptr<T>>(*other.box_) : nullptr) {}
    SharedSlot(SharedSlot&&) noexcept = default;
    SharedSlot& operator=(const SharedSlot& other) {
        assign(other.shared());
        return *this;
    }
    SharedSlot& operator=(SharedSlot&&) noexcept = default;
    SharedSlot& operator=(std::shared_ptr<T> value) {
        assign(std::move(value));
        return *this;
    }

    // The held pointer; a shared empty one when nothing is held.
    const std::shared_ptr<T>& shared() const noexcept { return box_ ? *box_ : none(); }
    operator const std::shared_ptr<T>&() const noexcept { return shared(); }
    T* get() const noexcept { return box_ ? box_->get() : nullptr; }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return box_ != nullptr; }
    void reset() noexcept { box_.reset(); }

    friend bool operator==(const SharedSlot& a, const SharedSlot& b) noexcept { return a.get() == b.get(); }

private:
    static const std::shared_ptr<T>& none() noexcept {
        static const std::shared_ptr<T> empty;
        return empty;
    }
    // An empty pointer drops the block: a block always holds a pointee.
    void assign(std::shared_ptr<T> value) {
        if (!value) {
            box_.reset();
        } else if (box_) {
            *box_ = std::move(value);
        } else {
            box_ = std::make_unique<std::shared_ptr<T>>(std::move(value));
        }
    }

    std::unique_ptr<std::shared_ptr<T>> box_;
};

}  // namespace zelk
