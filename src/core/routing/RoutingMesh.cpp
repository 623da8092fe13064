/*
 * Builds a quadtree over a square routing area and answers which obstacle boxes lie near a region.
 * The constructor checks its arguments, derives the pitch and squares the bounds; obstacles and
 * targets are then added, and build, which runs once, makes the bucket index and the leaf cells.
 * subdivide recurses with a box list and a target list per level, so each cell tests just what its
 * parent touched. Problems are reported through the ErrorHandler. Sums and differences that could
 * leave 64 bits are largely taken in 128 bits and checked before they are narrowed.
 */
#include "routing/RoutingMesh.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "geometry/ContourMetrics.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

using Wide = __int128;

// Closed boxes: touching edges count.
bool touches(const Bounds& a, const Bounds& b) noexcept {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

// A box that covers the whole cell has no edge inside it, so splitting the cell would separate
// nothing; shared edges still count as covered.
bool covers(const Bounds& box, const Bounds& cell) noexcept {
    return box.min[0] <= cell.min[0] && cell.max[0] <= box.max[0] && box.min[1] <= cell.min[1] &&
           cell.max[1] <= box.max[1];
}

// The smallest multiple of 2^shift not below a non-negative value: 1001 with shift 3 gives 1008.
Wide round_up(Wide value, int shift) {
    const Wide step = Wide(1) << shift;
    return (value + step - 1) / step * step;
}

bool fits(Wide value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

}  // namespace

// The first refusal of the constructor's arguments, or null.
const char* RoutingMesh::refusal() const {
    if (rules.empty()) return "Electrical routing requires at least one routing layer.";
    if (rules.size() > 32) return "Electrical routing supports at most 32 routing layers.";
    if (depth > 24) return "Mesh depth must be between 0 and 24.";
    // Written as a negated "less than" on both axes, so empty and inverted bounds are refused
    // alike; the size arithmetic that follows relies on positive extents.
    if (!(bounds.min[0] < bounds.max[0] && bounds.min[1] < bounds.max[1]))
        return "Electrical routing bounds must have positive area.";
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].width < 0) return "Routing width may not be negative.";
        if (rules[i].spacing < 0) return "Routing spacing may not be negative.";
        // With unique layers, the first match found in add_obstacles is the only one.
        for (size_t j = 0; j < i; ++j)
            if (rules[j].layer == rules[i].layer) return "Each routing layer may carry only one rule.";
    }
    return nullptr;
}

RoutingMesh::RoutingMesh(std::vector<RoutingRule> rules_in, const Bounds& bounds_in, uint32_t depth_in,
                         ErrorHandler& error)
    : rules(std::move(rules_in)), bounds(bounds_in), depth(depth_in) {
    if (const char* problem = refusal()) {
        error.error(problem);
        return;
    }
    // A rule of width 0 adds nothing to the pitch. If all widths are 0 the pitch stays 0, and the
    // test against twice the pitch never stops a split.
    Wide widest = 0;
    for (const RoutingRule& rule : rules)
        if (rule.width != 0) widest = std::max(widest, Wide(rule.width) + rule.spacing);
    // Widths and spacings come within the coordinate range; a sum past it
    // sets no useful floor and is held at the largest length.
    pitch = fits(widest) ? int64_t(widest) : std::numeric_limits<int64_t>::max();

    const Wide width = Wide(bounds.max[0]) - bounds.min[0];
    const Wide height = Wide(bounds.max[1]) - bounds.min[1];
    // A side that is a multiple of 2^depth halves exactly at each split down to the mesh depth.
    Wide side = round_up(std::max(width, height), int(depth));
    if (depth != 24) {
        const Wide floor = 2 * Wide(pitch);
        int k = int(depth);
        // Cells around targets split past the mesh depth, so the side is rounded for each further
        // level that can still occur. With depth 2, pitch 10 and side 1000, the side grows to 1008
        // at k = 4 and 1024 at k = 5; at k = 6 a cell is 16 wide, under 20, and the loop ends.
        while (k < 24 && (side >> k) >= floor) {
            ++k;
            side = round_up(side, k);
        }
    }
    const Wide min_x = (Wide(bounds.min[0]) + bounds.max[0]) / 2 - side / 2;
    const Wide min_y = (Wide(bounds.min[1]) + bounds.max[1]) / 2 - side / 2;
    // All four edges are tested before the casts below; a square that fits in size can still pass
    // the coordinate range because of where its centre lies.
    if (!fits(min_x) || !fits(min_y) || !fits(min_x + side) || !fits(min_y + side))
        {
        error.error("Electrical routing bounds are too large.");
        return;
    }
    bounds = Bounds{{int64_t(min_x), int64_t(min_y)}, {int64_t(min_x + side), int64_t(min_y + side)}};
    // One list per rule, at the rule's own index. They are sized only after all checks have
    // passed, and add_obstacles indexes them without a test.
    obstacles.resize(rules.size());
    obstacle_boxes.resize(rules.size());
}

void RoutingMesh::add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error) {
    if (built) return error.error("Obstacles may not be added to a mesh that is already built.");
    size_t index = 0;
    while (index < rules.size() && rules[index].layer != layer) ++index;
    if (index == rules.size()) {
        return error.error("Layer (" + std::to_string(layer.layer) + ", " + std::to_string(layer.datatype) +
                           ") is not a routing layer.");
    }
    const int64_t spacing = rules[index].spacing;
    for (const Polygon& polygon : polygons) {
        const Bounds box = bounding_box(polygon.vertices());
        // The spacing goes into the stored box, so later tests against it need no clearance of
        // their own.
        const Bounds grown{{box.min[0] - spacing, box.min[1] - spacing}, {box.max[0] + spacing, box.max[1] + spacing}};
        if (!touches(grown, bounds)) continue;
        // Both lists grow together: index j names a polygon and its grown box, and the buckets
        // store that same j.
        obstacles[index].push_back(polygon);
        obstacle_boxes[index].push_back(grown);
    }
}

void RoutingMesh::add_target(int64_t x, int64_t y, ErrorHandler& error) {
    if (built) return error.error("Targets may not be added to a mesh that is already built.");
    // The test uses the squared bounds set by the constructor, which can reach past the ones
    // passed in.
    if (!bounds.contains(Point{x, y})) {
        TextStream text;
        text << "Routing target (" << to_user_units(double(x)) << ", " << to_user_units(double(y))
             << ") lies outside the routing bounds.";
        return error.error(text.str());
    }
    targets.push_back(Point{x, y});
}

void RoutingMesh::build(ErrorHandler& error) {
    if (built) return error.error("Mesh is already built.");
    // Set before the work starts, so a build that runs into the cell limit cannot be repeated
    // either.
    built = true;
    build_buckets();
    // Layers of width 0 do not refine the cells, yet their boxes still go into the buckets and
    // boxes_near returns them.
    active_boxes_.clear();
    for (size_t layer = 0; layer < rules.size(); ++layer)
        if (rules[layer].width != 0)
            active_boxes_.insert(active_boxes_.end(), obstacle_boxes[layer].begin(), obstacle_boxes[layer].end());
    // Halving a side below 2^64 ends within 64 splits: the lists of every
    // level are made once, so the recursion moves no list it refers to.
    box_scratch_.assign(66, {});
    target_scratch_.assign(66, {});
    box_scratch_[0].resize(active_boxes_.size());
    // Level 0 acts as the parent of the root cell and lists every box and target; the root writes
    // its own lists at level 1.
    for (size_t i = 0; i < active_boxes_.size(); ++i) box_scratch_[0][i] = uint32_t(i);
    target_scratch_[0].resize(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) target_scratch_[0][i] = uint32_t(i);
    if (!subdivide(bounds, 0, 0)) {
        // A partial mesh is not kept: after the memory error there are no cells at all, though the
        // bucket index remains.
        cells.clear();
        cells.shrink_to_fit();
        error.memory_error("The routing mesh would need more than " + std::to_string(max_cells) + " cells.");
    }
    box_scratch_ = {};
    target_scratch_ = {};
    active_boxes_ = {};
}

// Clamps at both ends just as build_buckets does, so a box beyond the bounds sits in an edge
// bucket and a region out there looks in the same one.
int32_t RoutingMesh::bucket_coordinate(int64_t offset) const noexcept {
    if (offset < 0) return 0;
    return int32_t(std::min<int64_t>(offset / bucket_size, bucket_count - 1));
}

void RoutingMesh::build_buckets() {
    size_t total = 0;
    for (const auto& boxes : obstacle_boxes) total += boxes.size();
    bucket_count = 1;
    // For a handful of boxes an index gains nothing; a bucket count of 1 tells boxes_near to
    // return the whole layer.
    if (total <= 4) return;
    // The count is per axis and depends on the boxes of all layers together: 100 boxes give 8 by 8
    // buckets for each layer.
    bucket_count = total <= 16 ? 2 : total <= 64 ? 4 : total <= 256 ? 8 : total <= 1024 ? 16 : total <= 4096 ? 32 : 64;
    // Rounded up, so the buckets span the full width; the bounds are square, so one size serves
    // both axes. For width 1000 and 8 buckets the size is 125, and the far edge, at 1000 / 125 =
    // 8, is clamped to bucket 7.
    const Wide size = (Wide(bounds.max[0]) - bounds.min[0] + bucket_count - 1) / bucket_count;
    if (size <= 0 || !fits(size)) {
        bucket_count = 1;
        return;
    }
    bucket_size = int64_t(size);
    const size_t per_layer = size_t(bucket_count) * size_t(bucket_count);
    buckets.assign(per_layer * rules.size(), {});
    for (size_t layer = 0; layer < rules.size(); ++layer) {
        const std::vector<Bounds>& boxes = obstacle_boxes[layer];
        for (size_t j = 0; j < boxes.size(); ++j) {
            // Offsets are taken in 128 bits: a box may lie far beyond the bounds.
            auto coordinate = [&](int64_t value, int64_t origin) {
                const Wide offset = Wide(value) - origin;
                if (offset < 0) return int32_t(0);
                return int32_t(std::min<Wide>(offset / bucket_size, bucket_count - 1));
            };
            // A box is entered in every bucket it overlaps, so a query need not look at
            // neighbouring buckets.
            const int32_t c0 = coordinate(boxes[j].min[0], bounds.min[0]);
            const int32_t c1 = coordinate(boxes[j].max[0], bounds.min[0]);
            const int32_t r0 = coordinate(boxes[j].min[1], bounds.min[1]);
            const int32_t r1 = coordinate(boxes[j].max[1], bounds.min[1]);
            for (int32_t r = r0; r <= r1; ++r)
                for (int32_t c = c0; c <= c1; ++c)
                    buckets[layer * per_layer + size_t(r) * bucket_count + size_t(c)].push_back(int32_t(j));
        }
    }
}

void RoutingMesh::boxes_near(size_t layer_index, const Bounds& region, std::vector<int32_t>& out) const {
    out.clear();
    const std::vector<Bounds>& boxes = obstacle_boxes[layer_index];
    if (bucket_count <= 1) {
        for (size_t j = 0; j < boxes.size(); ++j) out.push_back(int32_t(j));
        return;
    }
    const size_t per_layer = size_t(bucket_count) * size_t(bucket_count);
    const int32_t c0 = bucket_coordinate(region.min[0] - bounds.min[0]);
    const int32_t c1 = bucket_coordinate(region.max[0] - bounds.min[0]);
    const int32_t r0 = bucket_coordinate(region.min[1] - bounds.min[1]);
    const int32_t r1 = bucket_coordinate(region.max[1] - bounds.min[1]);
    for (int32_t r = r0; r <= r1; ++r)
        for (int32_t c = c0; c <= c1; ++c) {
            const auto& bucket = buckets[layer_index * per_layer + size_t(r) * bucket_count + size_t(c)];
            out.insert(out.end(), bucket.begin(), bucket.end());
        }
    // A box spanning several buckets is collected once from each; sorting brings the repeats
    // together for unique and gives the increasing order callers are promised.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool RoutingMesh::subdivide(const Bounds& cell, int32_t cell_depth, size_t level) {
    // The parent's lists sit at `level`; this cell's go one level down, where
    // its children read them.
    const std::vector<uint32_t>& parent_boxes = box_scratch_[level];
    std::vector<uint32_t>& own_boxes = box_scratch_[level + 1];
    own_boxes.clear();
    bool crosses = false;
    for (uint32_t i : parent_boxes) {
        const Bounds& box = active_boxes_[i];
        if (!touches(box, cell)) continue;
        own_boxes.push_back(i);
        if (!covers(box, cell)) crosses = true;
    }
    const std::vector<uint32_t>& parent_targets = target_scratch_[level];
    std::vector<uint32_t>& own_targets = target_scratch_[level + 1];
    own_targets.clear();
    for (uint32_t i : parent_targets)
        if (cell.contains(targets[i])) own_targets.push_back(i);
    const bool holds_target = !own_targets.empty();

    const Wide side = Wide(cell.max[0]) - cell.min[0];
    const Wide height = Wide(cell.max[1]) - cell.min[1];
    // Without a pitch nothing bounds a target cell's splits: cells of side 1
    // are the last.
    const bool leaf = (cell_depth >= int32_t(depth) && !holds_target) || side < 2 * Wide(pitch) ||
                      (!crosses && !holds_target) || side <= 1 || height <= 1;
    // The mesh depth stops only cells without a target; the pitch stops both kinds. With pitch 15,
    // a cell of side 40 may split into cells of side 20, which are leaves because 20 is under 30.
    if (leaf) {
        // The false return passes up through every caller, so the recursion ends at once.
        if (cells.size() >= max_cells) return false;
        cells.push_back(MeshCell{cell, cell_depth, holds_target});
        return true;
    }
    // The sum is taken in 128 bits because two large coordinates can overflow 64. Children share
    // the lines mx and my, leaving no gap between them.
    const int64_t mx = int64_t((Wide(cell.min[0]) + cell.max[0]) / 2);
    const int64_t my = int64_t((Wide(cell.min[1]) + cell.max[1]) / 2);
    const Bounds children[4] = {
        {{cell.min[0], cell.min[1]}, {mx, my}},
        {{mx, cell.min[1]}, {cell.max[0], my}},
        {{cell.min[0], my}, {mx, cell.max[1]}},
        {{mx, my}, {cell.max[0], cell.max[1]}},
    };
    // Children are visited by rising y, then rising x, and this depth-first order is the order of
    // the leaves in cells.
    for (const Bounds& child : children)
        if (!subdivide(child, cell_depth + 1, level + 1)) return false;
    return true;
}

}  // namespace zelk
