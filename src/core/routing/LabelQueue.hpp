#pragma once
// The open list of the electrical path search: a binary min-heap of entries
// ordered by priority, then the larger cost, then the smaller label. The
// order is total (no two entries are equal), so the pops come out as from any
// heap. The queue is small and met often; which child of a node comes first
// is close to a coin toss, so the comparisons are written without branches.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace zelk {

// An open-list entry; a completion entry has bit 63 set in `label`. `track`
// is the label's, for a look ahead at the steps the entry will expand.
struct OpenEntry {
    int64_t priority;
    int64_t cost;
    uint64_t label;
    uint64_t track;
};

class LabelQueue {
public:
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    const OpenEntry& front() const noexcept { return slots()[1]; }
    void clear() noexcept { size_ = 0; }

    // Whether `a` leaves the queue before `b`.
    static bool before(const OpenEntry& a, const OpenEntry& b) noexcept {
        const bool earlier = a.priority < b.priority, same = a.priority == b.priority;
        const bool dearer = a.cost > b.cost, same_cost = a.cost == b.cost;
        return earlier | (same & (dearer | (same_cost & (a.label < b.label))));
    }

    void push(const OpenEntry& entry) {
        if (size_ + 2 > 2 * lines_.size()) lines_.resize(std::max<size_t>(64, 2 * lines_.size()));
        sift_up(++size_, entry);
    }

    // The first entry, taken out: the hole goes down to a leaf along the
    // earlier children, then the last entry moves up from there. The two
    // children of a slot share a line; the lines of their children are
    // asked for while the two are compared.
    OpenEntry pop() noexcept {
        OpenEntry* const h = slots();
        const OpenEntry top = h[1];
        const OpenEntry last = h[size_];
        const size_t n = --size_;
        if (n == 0) return top;
        const size_t slot_count = 2 * lines_.size();
        size_t hole = 1;
        for (size_t child = 2; child <= n; child = 2 * hole) {
            if (2 * child + 3 < slot_count) {
                __builtin_prefetch(h + 2 * child);
                __builtin_prefetch(h + 2 * child + 2);
            }
            if (child < n) child += size_t(before(h[child + 1], h[child]));
            h[hole] = h[child];
            hole = child;
        }
        sift_up(hole, last);
        return top;
    }

private:
    // Moves `entry` from the slot `hole` up past every parent it comes before.
    void sift_up(size_t hole, const OpenEntry& entry) noexcept {
        OpenEntry* const h = slots();
        while (hole > 1) {
            const size_t parent = hole / 2;
            if (!before(entry, h[parent])) break;
            h[hole] = h[parent];
            hole = parent;
        }
        h[hole] = entry;
    }

    struct alignas(64) Line {
        OpenEntry entries[2];
    };
    static_assert(sizeof(Line) == 2 * sizeof(OpenEntry));

    // Entry i lives in slot i + 1, so that slots 2k and 2k + 1 share line k.
    OpenEntry* slots() noexcept { return lines_.empty() ? nullptr : lines_.data()->entries; }
    const OpenEntry* slots() const noexcept { return lines_.data()->entries; }

    std::vector<Line> lines_;
    size_t size_ = 0;
};

}  // namespace zelk
