#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"

namespace zelk {

// Operation codes shared by the boolean entries and mask specifications.
enum BooleanOperation : int { boolean_union = 0, boolean_intersection = 1, boolean_difference = 2, boolean_xor = 3 };

// Combines two polygon sets. Within one operand every contour counts by its
// winding number taken in its own orientation, holes negatively, and a point
// belongs to the operand where the total is positive. Each result polygon is
// one outer contour with the holes inside it, finished by
// append_result_polygon with `grid`. Codes outside 0..3 give nothing.
//
// Inputs of at least `group_threshold` vertices are split into groups of
// operands far apart from each other, combined separately (in parallel) and
// joined in the order of one combined scan: the result is the same.
//
// The scan runs on 32-bit coordinates where every coordinate lies within
// boolean_narrow_range, else on 64 bits; `wide_scan` forces the 64-bit one
// (both give the same result wherever the narrow one is taken).
//
// Intersections and differences of at least `clip_threshold` vertices leave
// out what lies far from the overlap of the operands' boxes (WindowClip):
// the result is the same.
inline constexpr size_t boolean_group_threshold = 4096;
inline constexpr size_t boolean_clip_threshold = 1024;
inline constexpr int64_t boolean_narrow_range = int64_t(1) << 30;
std::vector<Polygon> boolean_polygons(const std::vector<Polygon>& first, const std::vector<Polygon>& second,
                                      int operation, int64_t grid,
                                      size_t group_threshold = boolean_group_threshold, bool wide_scan = false,
                                      size_t clip_threshold = boolean_clip_threshold);
// Every pointer must be set.
std::vector<Polygon> boolean_polygon_ranges(const std::vector<std::shared_ptr<Polygon>>& first,
                                            const std::vector<std::shared_ptr<Polygon>>& second, int operation,
                                            int64_t grid);
// Copies of both operands' contours. Running the boolean on them
// then reads none of the caller's polygons, and nothing global either, so the
// caller may release its locks around run().
class BooleanOperands {
public:
    // Every pointer must be set.
    BooleanOperands(const std::vector<std::shared_ptr<Polygon>>& first,
                    const std::vector<std::shared_ptr<Polygon>>& second);
    ~BooleanOperands();
    BooleanOperands(const BooleanOperands&) = delete;
    BooleanOperands& operator=(const BooleanOperands&) = delete;

    std::vector<Polygon> run(int operation, int64_t grid) const;

private:
    struct Contours {
        Contour outer;
        std::vector<Contour> holes;
    };
    std::vector<Contours> first_, second_;
};

std::vector<Polygon> boolean_structures(const Polygon& first, const Polygon& second, int operation, int64_t grid);

// The last step of every polygon operation: snaps the contours to `grid`,
// drops repeated vertices and appends the polygon with its outer contour
// counter-clockwise and its holes clockwise. Snapping can turn a
// sliver thinner than the grid inside out, which is undone, or flat: a
// polygon whose outer contour is left without area is dropped, and so is such
// a hole. Contours that need no change keep their vertices and start.
void append_result_polygon(Contour outer, std::vector<Contour> holes, std::vector<Polygon>& result, int64_t grid);

}  // namespace zelk
