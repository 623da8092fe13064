#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk {

// How many items ahead a pass over separately allocated objects asks for
// their memory: far enough to cover a main-memory fetch per item, near
// enough that the lines are still cached when the item comes.
inline constexpr size_t prefetch_distance = 8;

// Asks for the cache lines of `*item` (at most 256 bytes of it) to be read.
// The addresses are plain numbers: a pointer past the object's end would let
// the compiler drop the hints as undefined.
template <typename T>
inline void prefetch_object(const T* item) noexcept {
    if (!item) return;
    const auto address = reinterpret_cast<std::uintptr_t>(item);
    // Allocations are 16-byte aligned: an object may begin 48 bytes into a line.
    constexpr size_t reach = (sizeof(T) < 256 ? sizeof(T) : 256) + 48;
    for (size_t offset = 0; offset < reach; offset += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(address + offset));
}

// Prefetches the object `items[i + prefetch_distance]`, so that a pass over
// many objects placed anywhere in memory overlaps their fetches instead of
// waiting on each in turn. Past the end it does nothing.
template <typename T>
inline void prefetch_ahead(const std::vector<std::shared_ptr<T>>& items, size_t i) noexcept {
    if (i + prefetch_distance < items.size()) prefetch_object(items[i + prefetch_distance].get());
}

// The same for a pass from the back: prefetches `items[i - prefetch_distance]`.
template <typename T>
inline void prefetch_behind(const std::vector<std::shared_ptr<T>>& items, size_t i) noexcept {
    if (i >= prefetch_distance) prefetch_object(items[i - prefetch_distance].get());
}

// As prefetch_ahead, for a pass that reads only a few members: `touch`
// prefetches them (prefetch_member) and the rest of the object is left out.
template <typename T, typename Touch>
inline void prefetch_ahead(const std::vector<std::shared_ptr<T>>& items, size_t i, const Touch& touch) noexcept {
    if (i + prefetch_distance >= items.size()) return;
    if (const T* item = items[i + prefetch_distance].get()) touch(*item);
}

template <typename T, typename Touch>
inline void prefetch_behind(const std::vector<std::shared_ptr<T>>& items, size_t i, const Touch& touch) noexcept {
    if (i < prefetch_distance) return;
    if (const T* item = items[i - prefetch_distance].get()) touch(*item);
}

template <typename M>
inline void prefetch_member(const M& member) noexcept {
    __builtin_prefetch(&member);
}

}  // namespace zelk
