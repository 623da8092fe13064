#pragma once
// A packed R-tree over a fixed set of boxes whose entries can be hidden and
// shown again. A query skips hidden entries and every subtree without a
// shown one, so a search that hides what it finds meets each entry once,
// however much the boxes overlap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"

namespace zelk {

class BoxTree {
public:
    // Entry i has box boxes[i]; all are shown.
    explicit BoxTree(const std::vector<Bounds>& boxes);

    size_t size() const noexcept { return entry_at_.size(); }
    // The entry at place p of the tree's order, in which neighbours lie close
    // together: searches made in this order find their nodes in the cache.
    size_t entry_in_order(size_t p) const noexcept { return entry_at_[p]; }
    bool shown(size_t entry) const noexcept { return shown_[position_[entry]] != 0; }
    void hide(size_t entry) noexcept { change(entry, false); }
    void show(size_t entry) noexcept { change(entry, true); }

    // Calls visit(entry) for every shown entry whose box touches `box`
    // (closed intervals: shared edges and corners count), in no set order.
    // `visit` may hide or show entries; one it hides before reaching it is
    // not reported.
    template <typename Visit>
    void query(const Bounds& box, Visit&& visit) const {
        if (levels_.empty()) return;
        const Level& top = levels_.back();
        if (top.shown[0] != 0 && touch(top.boxes[0], box)) open(levels_.size() - 1, 0, box, visit);
    }

private:
    static constexpr size_t fanout = 8;

    // Nodes of one level above the entries: node i covers the nodes (or
    // entries) fanout * i to fanout * i + fanout - 1 of the level below.
    struct Level {
        std::vector<Bounds> boxes;
        std::vector<size_t> shown;
    };

    static bool touch(const Bounds& a, const Bounds& b) noexcept {
        return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
    }

    // Visits below a node already known to touch the box and to hold a
    // shown entry; children are tested before they are opened.
    template <typename Visit>
    void open(size_t level, size_t node, const Bounds& box, Visit& visit) const {
        const size_t first = node * fanout;
        if (level == 0) {
            const size_t last = std::min(first + fanout, entry_at_.size());
            for (size_t p = first; p < last; ++p)
                if (shown_[p] != 0 && touch(entry_boxes_[p], box)) visit(entry_at_[p]);
            return;
        }
        const Level& below = levels_[level - 1];
        const size_t last = std::min(first + fanout, below.boxes.size());
        for (size_t child = first; child < last; ++child)
            if (below.shown[child] != 0 && touch(below.boxes[child], box)) open(level - 1, child, box, visit);
    }

    void change(size_t entry, bool show) noexcept;

    // Entries in tree order: their boxes, their numbers and whether shown.
    std::vector<Bounds> entry_boxes_;
    std::vector<size_t> entry_at_;
    std::vector<uint8_t> shown_;
    // Place in tree order of each entry.
    std::vector<size_t> position_;
    // Lowest level first; the last holds the single root.
    std::vector<Level> levels_;
};

}  // namespace zelk
