#pragma once
// Packing axis-aligned rectangles into one bin with the maximal-free-rectangles
// method: the bin keeps every maximal free rectangle, each placement splits
// those it overlaps, and one of five rules chooses where a rectangle goes.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// (x, y) is the corner with the least coordinates; height 0 means "no position".
struct PackRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
};

struct PackedRectangle {
    uint64_t index = 0;  // into the input sizes
    int64_t x = 0;
    int64_t y = 0;
    bool rotated = false;  // placed as height by width
};

enum class PackingMethod : int {
    best_short_side_fit = 0,
    best_long_side_fit = 1,
    best_area_fit = 2,
    bottom_left = 3,
    contact_point = 4,
};

// A candidate position with its scores; smaller scores are better.
struct PackCandidate {
    PackRect rect;
    int64_t score1 = INT64_MAX;
    int64_t score2 = INT64_MAX;
};

// One bin. Invariants: used rectangles never overlap and lie inside the bin;
// after each placement no free rectangle overlaps a used one.
class RectanglePacker {
public:
    RectanglePacker(int64_t width, int64_t height, bool allow_rotation);

    // The placed rectangle, or one of height 0 when it fits nowhere (the bin
    // is unchanged then).
    PackRect insert(int64_t width, int64_t height, PackingMethod method);
    // Places as many sizes as possible, best-scoring first; consumes `sizes`.
    std::vector<PackRect> insert_all(std::vector<Point>& sizes, PackingMethod method);
    PackCandidate score_rect(int64_t width, int64_t height, PackingMethod method) const;

    PackCandidate find_position_best_short_side_fit(int64_t width, int64_t height) const;
    PackCandidate find_position_best_long_side_fit(int64_t width, int64_t height) const;
    PackCandidate find_position_best_area_fit(int64_t width, int64_t height) const;
    PackCandidate find_position_bottom_left(int64_t width, int64_t height) const;
    // score1 is the contact score itself here (greater is better).
    PackCandidate find_position_contact_point(int64_t width, int64_t height) const;

    void place_rect(const PackRect& rect);
    // Splits `free_rect` around `placed`; false when they do not overlap.
    bool split_free_node(const PackRect& free_rect, const PackRect& placed);
    void insert_new_free_rectangle(const PackRect& rect);
    void prune_free_list();
    // Edge length the rectangle would share with the bin border and the used
    // rectangles.
    int64_t contact_point_score(int64_t x, int64_t y, int64_t width, int64_t height) const;

    int64_t bin_width() const { return bin_width_; }
    int64_t bin_height() const { return bin_height_; }
    const std::vector<PackRect>& used_rectangles() const { return used_; }
    const std::vector<PackRect>& free_rectangles() const { return free_; }

private:
    using EdgeIndex = std::unordered_map<int64_t, std::vector<size_t>>;

    int64_t bin_width_;
    int64_t bin_height_;
    bool allow_rotation_;
    std::vector<PackRect> used_;
    std::vector<PackRect> free_;
    std::vector<PackRect> new_free_;
    size_t new_free_count_ = 0;
    // Used rectangles by the coordinate of each edge: the contact score only
    // visits those that can touch the candidate instead of all of them.
    EdgeIndex left_edges_;
    EdgeIndex right_edges_;
    EdgeIndex bottom_edges_;
    EdgeIndex top_edges_;
};

// Length of the overlap of [a1, a2] and [b1, b2]; 0 when they are apart.
int64_t common_interval_length(int64_t a1, int64_t a2, int64_t b1, int64_t b2);

// Packs the sizes into the smallest bin found by growing a first bin of the
// total area at `aspect` (width over height) by `growth` until everything
// fits or the bin passes both maxima. A maximum below 1 is unbounded, an
// aspect of 0 or less is max_width / max_height, a growth of 1 or less is
// 1.1. Rectangles that never fit are left out of the result without an
// error; a size not positive in both directions is an error (empty result).
std::vector<PackedRectangle> pack_rectangles(const std::vector<Point>& sizes, PackingMethod method,
                                             int64_t max_width, int64_t max_height, bool in_order, double aspect,
                                             double growth, bool allow_rotation, ErrorHandler& error);

}  // namespace zelk
