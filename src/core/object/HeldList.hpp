#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "object/Prefetch.hpp"

namespace zelk {

// A copy of a list of shared objects that owns each of them, for a pass
// during which Python code may run and another thread may change the list
// or drop its objects. Taking and releasing the owners touch every object's
// reference count, which sits beside the object (make_shared): both fetch
// the counts ahead, as the passes over the objects do, so that a long list
// does not wait on memory at every item.
template <typename T>
class HeldList {
public:
    explicit HeldList(const std::vector<std::shared_ptr<T>>& items) {
        items_.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            if (i + distance < items.size()) prefetch_count(items[i + distance].get());
            items_.push_back(items[i]);
        }
    }
    ~HeldList() {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (i + distance < items_.size()) prefetch_count(items_[i + distance].get());
            items_[i].reset();
        }
    }
    HeldList(const HeldList&) = delete;
    HeldList& operator=(const HeldList&) = delete;

    const std::vector<std::shared_ptr<T>>& items() const noexcept { return items_; }

private:
    // Each step does little more than one count's update: the fetches must
    // be asked for further ahead than a pass that works on the objects.
    static constexpr size_t distance = 4 * prefetch_distance;

    // The count lies just before the object; the line is fetched for writing.
    static void prefetch_count(const T* item) noexcept {
        if (item) __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(item) - 8), 1);
    }

    std::vector<std::shared_ptr<T>> items_;
};

}  // namespace zelk
