#pragma once
// The quadtree over which the electrical router lays its tracks: the square
// routing area split where obstacle edges cross it (down to the mesh depth)
// and around targets (past it), never into cells narrower than twice the
// pitch; with the obstacles, their boxes grown by the spacing and a bucket
// index of those boxes.
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// One routing layer; its position in the rule list is the layer index every
// later stage uses.
struct RoutingRule {
    Layer layer;
    int64_t width = 0;
    int64_t spacing = 0;

    friend bool operator==(const RoutingRule&, const RoutingRule&) = default;
};

// A leaf of the subdivision: a closed box (neighbours share edges), its
// number of splits from the root, and whether a target lies in it.
struct MeshCell {
    Bounds bounds;
    int32_t depth = 0;
    bool target = false;
};

class RoutingMesh {
public:
    // More leaves than this give a memory error instead of a mesh that
    // cannot be held (a deep mesh over long obstacle edges at a fine pitch).
    static constexpr size_t max_cells = size_t(1) << 22;

    // Validates the rules, bounds and depth and squares the bounds; on
    // failure records the error and the object must only be destroyed.
    RoutingMesh(std::vector<RoutingRule> rules, const Bounds& bounds, uint32_t depth, ErrorHandler& error);

    // Copies the polygons as obstacles of the rule on `layer`; those whose
    // box grown by the spacing misses the bounds are dropped.
    void add_obstacles(const Layer& layer, const std::vector<Polygon>& polygons, ErrorHandler& error);
    void add_target(int64_t x, int64_t y, ErrorHandler& error);
    // Builds the bucket index and the cells; the mesh is read-only after.
    void build(ErrorHandler& error);

    // Obstacle box indices of `layer_index` that may touch `region` (every
    // box of the layer without buckets), each once, in increasing order.
    void boxes_near(size_t layer_index, const Bounds& region, std::vector<int32_t>& out) const;
    // The bucket coordinate of an offset from the bounds' minimum.
    int32_t bucket_coordinate(int64_t offset) const noexcept;

    std::vector<RoutingRule> rules;
    Bounds bounds{};
    uint32_t depth = 0;
    int64_t pitch = 0;
    std::vector<std::vector<Polygon>> obstacles;
    std::vector<std::vector<Bounds>> obstacle_boxes;
    std::vector<Point> targets;
    std::vector<MeshCell> cells;
    int32_t bucket_count = 1;
    int64_t bucket_size = 1;
    // Layer L, row r (y), column c (x): L * bucket_count² + r * bucket_count + c.
    std::vector<std::vector<int32_t>> buckets;
    bool built = false;

private:
    const char* refusal() const;
    void build_buckets();
    // Depth-first subdivision of `cell`; `level` indexes the scratch lists
    // that hold the boxes and targets touching each cell on the way down.
    // False once the cell limit is passed.
    bool subdivide(const Bounds& cell, int32_t cell_depth, size_t level);

    // Boxes of the refining layers (width not 0), flattened, and per level of
    // the recursion the indices into them and into `targets` that touch the
    // cell of that level.
    std::vector<Bounds> active_boxes_;
    std::vector<std::vector<uint32_t>> box_scratch_;
    std::vector<std::vector<uint32_t>> target_scratch_;
};

}  // namespace zelk
