#pragma once
// The open queue of the optical router's grid search: a binary min-heap on
// the entries' f that moves entries exactly as std::push_heap and
// std::pop_heap of libstdc++ do (a pop takes the hole to a leaf along the
// smaller children, then sifts the last entry up from there), so that equal
// priorities leave the queue in the same order. Entry i is stored in slot
// i + 1 of 64-byte aligned lines: the two children a pop compares share one
// cache line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "object/LargePageAllocator.hpp"

namespace zelk {

// 16 bytes: four entries share a cache line. The node's number stands for
// its state; the path cost g the entry was made with is the node's, read
// back by the tag: the node's count of cost decreases (31 bits), and the
// sign of g (bit 31), which tells +0 from -0.
struct QueueEntry {
    double f;
    uint32_t node;
    uint32_t tag;
};

class SearchQueue {
public:
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    const QueueEntry& front() const noexcept { return at(0); }

    void push(const QueueEntry& entry) {
        if (size_ + 1 >= capacity_) grow();
        // std::push_heap: the new last entry moves up past every parent whose
        // f is greater.
        sift_up(size_++, entry);
    }

    QueueEntry pop() noexcept {
        QueueEntry* const h = slots_ + 1;
        const QueueEntry top = h[0];
        const size_t len = --size_;
        if (len > 0) {
            const QueueEntry value = h[len];
            // std::__adjust_heap from the root over the first len entries.
            size_t hole = 0;
            size_t child = 0;
            while (child < (len - 1) / 2) {
                child = 2 * (child + 1);
                if (h[child].f > h[child - 1].f) --child;
                h[hole] = h[child];
                hole = child;
            }
            if ((len & 1) == 0 && child == (len - 2) / 2) {
                child = 2 * (child + 1);
                h[hole] = h[child - 1];
                hole = child - 1;
            }
            sift_up(hole, value);
        }
        return top;
    }

private:
    // Moves `entry` from `hole` up past every parent whose f is greater.
    void sift_up(size_t hole, const QueueEntry& entry) noexcept {
        QueueEntry* const h = slots_ + 1;
        while (hole > 0) {
            const size_t parent = (hole - 1) / 2;
            if (!(h[parent].f > entry.f)) break;
            h[hole] = h[parent];
            hole = parent;
        }
        h[hole] = entry;
    }

    struct alignas(64) Line {
        QueueEntry entries[4];
    };
    static_assert(sizeof(Line) == 4 * sizeof(QueueEntry));

    QueueEntry& at(size_t i) noexcept { return slots_[i + 1]; }
    const QueueEntry& at(size_t i) const noexcept { return slots_[i + 1]; }

    void grow() {
        const size_t lines = capacity_ ? capacity_ / 2 : 256;
        auto storage = make_large_page_array<Line>(lines);
        auto* slots = reinterpret_cast<QueueEntry*>(storage.get());
        if (size_) std::memcpy(slots + 1, slots_ + 1, size_ * sizeof(QueueEntry));
        storage_ = std::move(storage);
        slots_ = slots;
        capacity_ = 4 * lines;
    }

    // A long search's heap is met at random, best on large pages.
    LargePageArray<Line> storage_;
    QueueEntry* slots_ = nullptr;
    // Slots, the unused first one included.
    size_t capacity_ = 0;
    size_t size_ = 0;
};

}  // namespace zelk
