#include "geometry/BoxTree.hpp"

#include <array>
#include <utility>

namespace zelk {

namespace {

// One step along the Hilbert curve for one bit of x and of y: the quadrant's
// digit, and the turn the curve takes into it (a swap of the axes, bit 1,
// and a reflection of both, bit 0), which every later step reads through.
constexpr uint32_t hilbert_step(uint32_t turn, uint32_t bx, uint32_t by, uint32_t& digit) {
    const uint32_t swap = turn >> 1, flip = turn & 1;
    bx ^= flip;
    by ^= flip;
    const uint32_t rx = swap ? by : bx, ry = swap ? bx : by;
    digit = (3 * rx) ^ ry;
    const uint32_t turns = ry ^ 1;
    return ((swap ^ turns) << 1) | (flip ^ (turns & rx));
}

// Two steps at once: entry (turn << 4 | two bits of x << 2 | two of y) holds
// the next turn above the two digits.
constexpr std::array<uint8_t, 64> hilbert_table = [] {
    std::array<uint8_t, 64> table{};
    for (uint32_t turn = 0; turn < 4; ++turn)
        for (uint32_t xb = 0; xb < 4; ++xb)
            for (uint32_t yb = 0; yb < 4; ++yb) {
                uint32_t high = 0, low = 0;
                const uint32_t middle = hilbert_step(turn, xb >> 1, yb >> 1, high);
                const uint32_t next = hilbert_step(middle, xb & 1, yb & 1, low);
                table[turn << 4 | xb << 2 | yb] = static_cast<uint8_t>(next << 4 | high << 2 | low);
            }
    return table;
}();

// Distance along the Hilbert curve that fills a 2^16 by 2^16 grid: fine
// enough to order the nodes of the tree.
uint32_t hilbert_distance(uint32_t x, uint32_t y) {
    uint32_t d = 0, turn = 0;
    for (int shift = 14; shift >= 0; shift -= 2) {
        const uint32_t entry = hilbert_table[turn << 4 | ((x >> shift) & 3) << 2 | ((y >> shift) & 3)];
        d = d << 4 | (entry & 15);
        turn = entry >> 4;
    }
    return d;
}

// The centre along an axis; the order built from it need not be exact.
double centre(const Bounds& box, int axis) {
    return 0.5 * (static_cast<double>(box.min[axis]) + static_cast<double>(box.max[axis]));
}

}  // namespace

BoxTree::BoxTree(const std::vector<Bounds>& boxes) {
    const size_t n = boxes.size();
    if (n == 0) return;

    // Entries sorted along a Hilbert curve through their centres: neighbours
    // in that order lie close together, so every node of the packed levels
    // covers a compact area.
    double low[2], high[2];
    for (int axis = 0; axis < 2; ++axis) low[axis] = high[axis] = centre(boxes[0], axis);
    for (const Bounds& box : boxes)
        for (int axis = 0; axis < 2; ++axis) {
            low[axis] = std::min(low[axis], centre(box, axis));
            high[axis] = std::max(high[axis], centre(box, axis));
        }
    double scale[2];
    for (int axis = 0; axis < 2; ++axis) scale[axis] = high[axis] > low[axis] ? 65535.0 / (high[axis] - low[axis]) : 0.0;
    auto cell = [&](const Bounds& box, int axis) {
        return static_cast<uint32_t>(std::min((centre(box, axis) - low[axis]) * scale[axis], 65535.0));
    };
    // Distance and entry packed in one word sort fastest; beyond 2^32
    // entries the order is left as given, which only slows queries.
    std::vector<uint64_t> keyed(n);
    for (size_t i = 0; i < n; ++i)
        keyed[i] = n <= (uint64_t{1} << 32) ? uint64_t{hilbert_distance(cell(boxes[i], 0), cell(boxes[i], 1))} << 32 | i
                                            : i;
    std::sort(keyed.begin(), keyed.end());

    entry_boxes_.resize(n);
    entry_at_.resize(n);
    position_.resize(n);
    shown_.assign(n, 1);
    for (size_t p = 0; p < n; ++p) {
        const size_t entry = n <= (uint64_t{1} << 32) ? static_cast<size_t>(keyed[p] & 0xFFFFFFFFu) : keyed[p];
        entry_boxes_[p] = boxes[entry];
        entry_at_[p] = entry;
        position_[entry] = p;
    }

    // Each level groups `fanout` consecutive items of the one below, until a
    // single root is left.
    size_t count = n;
    do {
        const std::vector<Bounds>& below = levels_.empty() ? entry_boxes_ : levels_.back().boxes;
        Level level;
        const size_t nodes = (count + fanout - 1) / fanout;
        level.boxes.resize(nodes);
        level.shown.resize(nodes);
        for (size_t node = 0; node < nodes; ++node) {
            const size_t first = node * fanout, last = std::min(first + fanout, count);
            Bounds box = below[first];
            size_t shown = 0;
            for (size_t k = first; k < last; ++k) {
                const Bounds& b = below[k];
                box.min[0] = std::min(box.min[0], b.min[0]);
                box.min[1] = std::min(box.min[1], b.min[1]);
                box.max[0] = std::max(box.max[0], b.max[0]);
                box.max[1] = std::max(box.max[1], b.max[1]);
                shown += levels_.empty() ? 1 : levels_.back().shown[k];
            }
            level.boxes[node] = box;
            level.shown[node] = shown;
        }
        levels_.push_back(std::move(level));
        count = nodes;
    } while (count > 1);
}

void BoxTree::change(size_t entry, bool show) noexcept {
    size_t p = position_[entry];
    if ((shown_[p] != 0) == show) return;
    shown_[p] = show ? 1 : 0;
    for (Level& level : levels_) {
        p /= fanout;
        if (show)
            ++level.shown[p];
        else
            --level.shown[p];
    }
}

}  // namespace zelk
