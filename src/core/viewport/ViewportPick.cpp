/*
 * Finds the geometry under a position by descending the cell hierarchy with an explicit stack
 * instead of recursion. A frame holds the position mapped into its cell's own coordinates, so
 * boxes, arrays and triangles are tested there. start_placement narrows an array to the elements
 * that can reach the position, next_element hands them out one by one, and own_geometry tests
 * triangles once a frame's placements are used up. The search runs from the last placement and
 * element backwards, and the first hit ends it. A failed scene read ends it like a miss;
 * viewport_pick then consults the scene's status.
 */
#include "object/Units.hpp"
#include "viewport/ViewportPick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "viewport/ViewportTransform.hpp"

namespace zelk {

namespace {

// Transforms whose determinant is no larger than this in magnitude count as not invertible, and
// their occurrences are not entered.
constexpr double singular = 2.220446049250313e-16;
constexpr double infinity = std::numeric_limits<double>::infinity();

// Edges count as inside, and a NaN coordinate fails every comparison and so lies outside.
bool contains(const FloatBox& box, double u, double v) {
    return box.min[0] <= u && u <= box.max[0] && box.min[1] <= v && v <= box.max[1];
}

// The inclusive indices below n within [lo, hi], rounded inward with a small
// margin; false when there is none.
bool round_range(double lo, double hi, uint64_t n, int64_t& first, int64_t& last) {
    // The negated comparisons below also turn NaN bounds into "none". With n = 5, the interval
    // [0.4, 2.3] gives 1 to 2, while [1.2, 1.8] rounds to 2 and 1 and is empty.
    const double top = static_cast<double>(n) - 1;
    if (n == 0 || !(hi >= 0) || !(lo <= top)) return false;
    double f = std::ceil(lo - 1e-9), l = std::floor(hi + 1e-9);
    if (!(f >= 0)) f = 0;
    if (!(l <= top)) l = top;
    if (f > l) return false;
    first = static_cast<int64_t>(f);
    last = static_cast<int64_t>(l);
    return true;
}

// Indices k < n whose displacement k (sx, sy) lies in [x0, x1] × [y0, y1].
// When every element sits at the same place, the last one stands for all:
// it is the one the search meets first.
bool line_range(uint64_t n, double sx, double sy, double x0, double x1, double y0, double y1, int64_t& first,
                int64_t& last) {
    // The two axes narrow one interval of k in turn. A step of -2 with the range [-7, -3] gives
    // quotients 3.5 and 1.5, which min and max put in order, leaving k = 2 and 3 (displacements -4
    // and -6).
    double lo = -infinity, hi = infinity;
    const double steps[2] = {sx, sy}, ends[2][2] = {{x0, x1}, {y0, y1}};
    for (int axis = 0; axis < 2; ++axis) {
        const double s = steps[axis], a = ends[axis][0], b = ends[axis][1];
        if (s == 0) {
            // Without a step on this axis the displacement stays 0, so the range either admits all
            // indices or none.
            if (!(a <= 0 && 0 <= b)) return false;
            continue;
        }
        const double p = a / s, q = b / s;
        lo = std::max(lo, std::min(p, q));
        hi = std::min(hi, std::max(p, q));
    }
    if (lo == -infinity && hi == infinity) {
        if (n == 0) return false;
        first = last = static_cast<int64_t>(n - 1);
        return true;
    }
    return round_range(lo, hi, n, first, last);
}

// How the elements of a placement are enumerated. "none" means that the frame is between
// placements; "grid" computes indices per axis, "lattice" finds a column range for one row at a
// time, and "elements" and "offsets" try the elements singly.
enum class Walk : uint8_t { none, grid, lattice, elements, offsets };

// One entered cell occurrence. The state of the array walk lives here so that the search can
// descend into an element's child and later resume with the next element.
struct Frame {
    uint64_t cell = 0;
    AffineTransform transform;
    uint64_t depth = 0;
    uint64_t node = 0;
    // The position in this cell's coordinates, in user units.
    double u = 0, v = 0;
    uint64_t remaining = 0;  // placements left, taken from the last

    // The placement being searched and where its elements stand.
    Walk walk = Walk::none;
    uint64_t placement_id = 0;
    uint64_t child_node = 0;
    ViewportPlacement placement;
    AffineTransform linear;
    // Box of the child relative to an element's origin, with the placement's linear part already
    // applied.
    FloatBox extent;
    int64_t row = 0, row_first = 0, column = 0, column_first = 0, column_last = 0;
    // Explicit offsets still to try, counted down to 0.
    uint64_t k = 0;
    // Displacements from the array origin that can reach (u, v).
    double dx0 = 0, dx1 = 0, dy0 = 0, dy1 = 0;
};

// Performs a single search. While it runs, the two paths in the result have one entry less than
// there are frames, because the top cell is not reached through a placement.
class PickSearch {
public:
    PickSearch(const ViewportScene& scene, uint64_t max_depth, const std::vector<bool>& hidden_layers,
               const ViewportVisibility& visibility, double x, double y, ViewportPickResult& result)
        : scene_(scene),
          max_depth_(max_depth),
          hidden_layers_(hidden_layers),
          visibility_(visibility),
          x_(x),
          y_(y),
          result_(result) {}

    // Children are tried before the cell's own geometry. On a hit the stack is not unwound, so the
    // paths in the result still lead to the cell that was hit.
    bool run() {
        if (!enter(scene_.top_cell, AffineTransform{}, 0, 0)) return false;
        while (!frames_.empty()) {
            Frame& f = frames_.back();
            if (f.walk == Walk::none) {
                if (f.remaining == 0) {
                    if (own_geometry(f)) return true;
                    if (!scene_.ok()) return false;
                    leave();
                    continue;
                }
                // Counts down: a range that starts at 10 with 3 placements yields 12, 11 and 10.
                const uint64_t g = scene_.cells[f.cell].placement_range.first + --f.remaining;
                const ViewportPlacement placement = scene_.placement_record(g);
                if (!scene_.ok()) return false;
                if (placement.child >= scene_.cells.size()) {
                    leave();
                    continue;
                }
                // When nothing in the placement can be hit the walk stays "none", and the next
                // turn of the loop takes the next placement.
                start_placement(f, g, placement);
                continue;
            }
            double ox = 0, oy = 0;
            uint64_t index = 0;
            if (!next_element(f, ox, oy, index)) {
                // next_element returns false both when the elements run out and when a read fails,
                // so the scene is asked afterwards.
                f.walk = Walk::none;
                if (!scene_.ok()) return false;
                continue;
            }
            // The path grows before the child is entered, and leave() shrinks it again. If enter
            // refuses, there is no frame to leave, so the entries are removed here.
            result_.placement_path.push_back(f.placement_id);
            result_.repetition_path.push_back(index);
            const AffineTransform& m = f.linear;
            // Taken as a local value because enter grows the frame stack, which can move the
            // frames; f and m must not be used after that call.
            const AffineTransform t = compose_transform(f.transform, {m.m00, m.m01, m.m10, m.m11}, {ox, oy});
            if (!enter(f.placement.child, t, f.depth + 1, f.child_node)) {
                result_.placement_path.pop_back();
                result_.repetition_path.pop_back();
            }
        }
        return false;
    }

private:
    // Pushes a frame for the cell occurrence when the position can lie in it.
    bool enter(uint64_t cell, const AffineTransform& t, uint64_t depth, uint64_t node) {
        if (!scene_.ok() || cell >= scene_.cells.size() || visibility_.is_cell_hidden(cell)) return false;
        const ViewportCell& record = scene_.cells[cell];
        if (!record.bounds_valid) return false;
        // A collapsed transform cannot be inverted, and the negated test also rejects a NaN
        // determinant.
        const double det = t.m00 * t.m11 - t.m01 * t.m10;
        if (!(std::fabs(det) > singular)) return false;
        // Inverse of the transform applied to the position. With scale 2, translation (10, 0) and
        // position (14, 6), det is 4, u is 2 * 4 / 4 = 2 and v is 2 * 6 / 4 = 3.
        const double u = (t.m11 * (x_ - t.tx) - t.m01 * (y_ - t.ty)) / det;
        const double v = (t.m00 * (y_ - t.ty) - t.m10 * (x_ - t.tx)) / det;
        // A miss drops the whole occurrence, placements included, so the cell's box has to enclose
        // its children as well as its own geometry.
        if (!contains(box_from_grid(record.bounds), u, v)) return false;
        if (max_depth_ != 0 && depth >= max_depth_ && cell != scene_.top_cell) return false;
        Frame& f = frames_.emplace_back();
        f.cell = cell;
        f.transform = t;
        f.depth = depth;
        f.node = node;
        f.u = u;
        f.v = v;
        // A limit of 0 means none. With a limit of 2, the top cell at depth 0 searches its
        // placements, while a cell at depth 1 gets 0 and tests its own geometry only.
        f.remaining = max_depth_ == 0 || depth + 1 < max_depth_ ? record.placement_range.second : 0;
        return true;
    }

    void leave() {
        frames_.pop_back();
        // The top frame has no path entry, so there is nothing to pop once the stack is empty.
        if (!frames_.empty()) {
            result_.placement_path.pop_back();
            result_.repetition_path.pop_back();
        }
    }

    // Chooses the walk for a placement and sets its limits. An early return leaves the walk at
    // "none", which skips the placement.
    void start_placement(Frame& f, uint64_t g, const ViewportPlacement& placement) {
        const uint64_t child_node = visibility_.descend(f.node, g);
        // A hidden path node removes this placement with everything below it, whatever the child
        // cell's own visibility.
        if (visibility_.node_hidden(child_node)) return;
        if (!scene_.cells[placement.child].bounds_valid || placement.instance_count() == 0) return;
        f.placement_id = g;
        f.child_node = child_node;
        f.placement = placement;
        f.linear = placement_transform(placement);
        f.extent = transform_box_bounds(box_from_grid(scene_.cells[placement.child].bounds), f.linear);
        const FloatBox& e = f.extent;
        if (placement.explicit_offsets) {
            f.k = placement.explicit_offset_count;
            f.walk = Walk::offsets;
            return;
        }
        const double ox = placement.base_point[0] / user_to_database, oy = placement.base_point[1] / user_to_database;
        const double cx = placement.column_vector[0] / user_to_database;
        const double cy = placement.column_vector[1] / user_to_database;
        const double rx = placement.row_vector[0] / user_to_database, ry = placement.row_vector[1] / user_to_database;
        // This branch uses the x step of the columns and the y step of the rows and ignores the
        // other two components, so it depends on the predicate accepting only arrays without them.
        if (placement_is_integral_grid(placement)) {
            auto columns = repetition_index_range(placement.columns, f.u, f.u, ox, e.min[0], e.max[0], cx);
            auto rows = repetition_index_range(placement.rows, f.v, f.v, oy, e.min[1], e.max[1], ry);
            if (cx == 0 && columns.second >= columns.first) columns = {0, 0};
            if (ry == 0 && rows.second >= rows.first) rows = {0, 0};
            if (rows.second < rows.first || columns.second < columns.first) return;
            f.row = rows.second;
            f.row_first = rows.first;
            // The walk starts at the highest row and column and goes down; column_last is kept to
            // restart each lower row.
            f.column = f.column_last = columns.second;
            f.column_first = columns.first;
            f.walk = Walk::grid;
            return;
        }
        // Element origins are rounded to whole database units: one unit of
        // slack keeps every element that can contain the position.
        const double slack = 1 / user_to_database;
        // An element displaced by d covers u when d lies between u - max - ox and u - min - ox.
        // For u = 10, an extent of 0 to 2 and ox = 5 that is 3 to 5, before the slack.
        f.dx0 = f.u - e.max[0] - ox - slack;
        f.dx1 = f.u - e.min[0] - ox + slack;
        f.dy0 = f.v - e.max[1] - oy - slack;
        f.dy1 = f.v - e.min[1] - oy + slack;
        int64_t first = 0, last = -1;
        if (placement.rows == 1) {
            first = last = 0;
        } else if (placement.columns == 1) {
            if (!line_range(placement.rows, rx, ry, f.dx0, f.dx1, f.dy0, f.dy1, first, last)) return;
        } else {
            const double det = cx * ry - cy * rx;
            const double s = std::max({1.0, std::fabs(cx), std::fabs(cy), std::fabs(rx), std::fabs(ry)});
            // The determinant is compared with the squared size of the steps, so nearly parallel
            // vectors are caught at any scale. Dividing by such a determinant would give useless
            // row bounds, so the elements are tried singly, up to a limit on their number.
            if (!(std::fabs(det) > 0x1p-52 * s * s)) {
                if (placement.instance_count() > viewport_pick_degenerate_limit) return;
                f.row = placement.rows - 1;
                f.column = f.column_last = placement.columns - 1;
                f.walk = Walk::elements;
                return;
            }
            double lo = infinity, hi = -infinity;
            for (double x : {f.dx0, f.dx1})
                for (double y : {f.dy0, f.dy1}) {
                    // Solves displacement = column * (cx, cy) + row * (rx, ry) for the row. It is
                    // linear in x and y, so its extremes lie at the corners. With steps (4, 0) and
                    // (1, 3) and y from 2 to 7, the row runs from 0.67 to 2.33, giving rows 1 and
                    // 2.
                    const double r = (y * cx - x * cy) / det;
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
            if (!round_range(lo, hi, placement.rows, first, last)) return;
        }
        f.row = last + 1;  // the first call moves to row `last`
        f.row_first = first;
        f.column = 0;
        f.column_first = 1;  // no columns left in that row
        f.walk = Walk::lattice;
    }

    // Final test against the element's stored origin, since the index ranges carry slack. Also
    // hands back that origin in user units for the child's transform.
    bool element_meets(const Frame& f, const std::array<int64_t, 2>& origin, double& ox, double& oy) const {
        ox = origin[0] / user_to_database;
        oy = origin[1] / user_to_database;
        return f.extent.min[0] + ox <= f.u && f.u <= f.extent.max[0] + ox && f.extent.min[1] + oy <= f.v &&
               f.v <= f.extent.max[1] + oy;
    }

    // The next element of the current placement that can contain the
    // position, in descending order; false when there is none left.
    bool next_element(Frame& f, double& ox, double& oy, uint64_t& index) {
        const ViewportPlacement& p = f.placement;
        std::array<int64_t, 2> origin{};
        switch (f.walk) {
            case Walk::grid: {
                if (f.row < f.row_first) return false;
                // The position is advanced before returning, so the next call continues with the
                // following element.
                const int64_t row = f.row, column = f.column;
                if (--f.column < f.column_first) {
                    f.column = f.column_last;
                    --f.row;
                }
                ox = p.base_point[0] / user_to_database + column * (p.column_vector[0] / user_to_database);
                oy = p.base_point[1] / user_to_database + row * (p.row_vector[1] / user_to_database);
                // Row-major index: row 2, column 1 of an array with 4 columns is 9. Widening the
                // row first keeps the product in 64 bits.
                index = static_cast<uint64_t>(row) * p.columns + static_cast<uint64_t>(column);
                return true;
            }
            case Walk::lattice:
                for (;;) {
                    // Steps down until a row has candidate columns. When line_range finds none,
                    // column stays below column_first and the loop moves on to the next lower row.
                    while (f.column < f.column_first) {
                        if (--f.row < f.row_first) return false;
                        const double rx = p.row_vector[0] / user_to_database, ry = p.row_vector[1] / user_to_database;
                        // The row's own displacement is subtracted from the reachable range, which
                        // leaves what the columns have to cover.
                        const double shift_x = f.row * rx, shift_y = f.row * ry;
                        int64_t first = 0, last = -1;
                        if (line_range(p.columns, p.column_vector[0] / user_to_database,
                                       p.column_vector[1] / user_to_database, f.dx0 - shift_x, f.dx1 - shift_x,
                                       f.dy0 - shift_y, f.dy1 - shift_y, first, last)) {
                            f.column = last;
                            f.column_first = first;
                        }
                    }
                    // Decremented before the test, so a rejected element is not tried again.
                    const int64_t column = f.column--;
                    if (!scene_.repetition_point(p, static_cast<uint32_t>(column), static_cast<uint32_t>(f.row), 0,
                                                 origin))
                        return false;
                    if (element_meets(f, origin, ox, oy)) {
                        index = static_cast<uint64_t>(f.row) * p.columns + static_cast<uint64_t>(column);
                        return true;
                    }
                }
            case Walk::elements:
                while (f.row >= 0) {
                    const int64_t row = f.row, column = f.column;
                    // Past column 0 the walk wraps to the last column of the row below; a negative
                    // row ends it.
                    if (--f.column < 0) {
                        f.column = f.column_last;
                        --f.row;
                    }
                    if (!scene_.repetition_point(p, static_cast<uint32_t>(column), static_cast<uint32_t>(row), 0,
                                                 origin)) {
                        f.row = -1;
                        return false;
                    }
                    if (element_meets(f, origin, ox, oy)) {
                        index = static_cast<uint64_t>(row) * p.columns + static_cast<uint64_t>(column);
                        return true;
                    }
                }
                return false;
            case Walk::offsets:
                while (f.k > 0) {
                    const uint64_t k = --f.k;
                    if (!scene_.repetition_point(p, 0, 0, k, origin)) {
                        f.k = 0;
                        return false;
                    }
                    if (element_meets(f, origin, ox, oy)) {
                        // Explicit offsets have no rows or columns, so the path records the
                        // offset's own number.
                        index = k;
                        return true;
                    }
                }
                return false;
            case Walk::none:
                break;
        }
        return false;
    }

    // Follows one chain of the pick grid; false when the scene fails or the
    // chain runs longer than the grid's entries.
    bool take_chain(uint64_t head, uint64_t limit) {
        uint64_t steps = 0;
        for (uint64_t e = head; e != viewport_no_index;) {
            // A chain without repeats cannot have more links than the grid has entries. Exceeding
            // that means a loop, which would never end, so the scene is marked as failed.
            if (++steps > limit) {
                scene_.mark_failed();
                return false;
            }
            const ViewportGridEntry entry = scene_.grid_bucket_entry(e);
            if (!scene_.ok()) return false;
            candidates_.push_back(entry.geometry);
            e = entry.next;
        }
        return true;
    }

    // The bins that a position within half a database unit of `value` falls in.
    static std::pair<uint64_t, uint64_t> bins(uint32_t n, double value, int64_t lo, int64_t hi) {
        // A single bin or an empty span puts everything in bin 0 and avoids dividing by zero.
        if (n <= 1 || !(lo < hi)) return {0, 0};
        auto bin = [&](long double x) -> uint64_t {
            // Both ends are converted before subtracting, so a wide span cannot overflow 64-bit
            // integers. With 4 bins over 0 to 100 and a value at 50 database units, 49.5 falls in
            // bin 1 and 50.5 in bin 2, so both are searched.
            const long double t = (x - static_cast<long double>(lo)) /
                                  (static_cast<long double>(hi) - static_cast<long double>(lo));
            if (!(t > 0)) return 0;
            if (t >= 1) return n - 1;
            return std::min<uint64_t>(static_cast<uint64_t>(t * n), n - 1);
        };
        const long double x = static_cast<long double>(value) * user_to_database;
        return {bin(x - 0.5L), bin(x + 0.5L)};
    }

    // Tests the cell's own triangles and fills in the result on a hit. False can also mean a
    // failed read, which run() checks before it leaves the frame.
    bool own_geometry(const Frame& f) {
        const ViewportCell& cell = scene_.cells[f.cell];
        const ViewportRange range = cell.geometry_range;
        if (range.second == 0) return false;
        const ViewportCellGrid grid = scene_.cell_grid(f.cell);
        if (!scene_.ok()) return false;
        candidates_.clear();
        if (grid.bucket_count != 0) {
            // The overflow chain does not depend on the position, so it is read in addition to the
            // bins.
            if (!take_chain(grid.overflow_head, grid.entry_count)) return false;
            const auto [c0, c1] = bins(grid.columns, f.u, cell.bounds[0], cell.bounds[2]);
            const auto [r0, r1] = bins(grid.rows, f.v, cell.bounds[1], cell.bounds[3]);
            for (uint64_t r = r0; r <= r1; ++r)
                for (uint64_t c = c0; c <= c1; ++c) {
                    const uint64_t head = scene_.grid_bucket_head(grid.first_bucket + r * grid.columns + c);
                    if (!scene_.ok() || !take_chain(head, grid.entry_count)) return false;
                }
            // An entry can be collected from several chains. Sorting removes the repeats and
            // restores ascending order, so the lowest matching geometry wins, as it does without a
            // grid.
            std::sort(candidates_.begin(), candidates_.end());
            candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
        } else {
            candidates_.resize(range.second);
            for (uint64_t k = 0; k < range.second; ++k) candidates_[k] = range.first + k;
        }
        const Vec2 point{f.u, f.v};
        for (uint64_t g : candidates_) {
            const ViewportGeometry record = scene_.geometry_record(g);
            if (!scene_.ok()) return false;
            if (record.layer >= hidden_layers_.size()) return false;
            if (hidden_layers_[record.layer]) continue;
            const FloatBox bounds = box_from_grid(record.bounds);
            // The box test comes first so that triangles and vertices are read only for geometry
            // that can contain the position.
            if (!contains(bounds, f.u, f.v)) continue;
            for (uint64_t t = 0; t < record.triangle_range.second; ++t) {
                const ViewportTriangle triangle = scene_.triangle(record.triangle_range.first + t);
                if (!scene_.ok()) return false;
                Vec2 w[3];
                for (int i = 0; i < 3; ++i) {
                    const ViewportMeshVertex vertex = scene_.mesh_vertex(triangle[i]);
                    if (!scene_.ok()) return false;
                    w[i] = Vec2{vertex[0] / user_to_database, vertex[1] / user_to_database};
                }
                const int32_t s1 = segment_side(point, w[0], w[1]);
                const int32_t s2 = segment_side(point, w[1], w[2]);
                const int32_t s3 = segment_side(point, w[2], w[0]);
                // Inside means that no two sides disagree, whichever way the triangle winds. Sides
                // 1, 1, 0 pass, so edges count as hits, while 1, -1, 1 fails both halves.
                if ((s1 != -1 && s2 != -1 && s3 != -1) || (s1 != 1 && s2 != 1 && s3 != 1)) {
                    result_.cell_id = f.cell;
                    result_.geometry_id = g;
                    result_.layer_id = record.layer;
                    result_.depth = f.depth;
                    // The reported box encloses the transformed bounds of the whole geometry, not
                    // just the triangle that was hit; under a rotation it can be larger than the
                    // shape.
                    const FloatBox world = transform_box_bounds(bounds, f.transform);
                    result_.aabb = {world.min[0], world.min[1], world.max[0], world.max[1]};
                    return true;
                }
            }
        }
        return false;
    }

    const ViewportScene& scene_;
    uint64_t max_depth_;
    const std::vector<bool>& hidden_layers_;
    const ViewportVisibility& visibility_;
    double x_, y_;
    // Written during the search, so after a miss or a failure its contents are not a usable
    // answer.
    ViewportPickResult& result_;
    std::vector<Frame> frames_;
    // Scratch list shared by the frames and refilled by own_geometry, which keeps its capacity
    // from cell to cell.
    std::vector<uint64_t> candidates_;
};

}  // namespace

// Returns true on a hit only. A miss and a failure both return false.
bool viewport_pick(const ViewportScene& scene, uint64_t max_depth, const std::vector<Layer>& hidden_layers,
                   ViewportPickResult& result, const ViewportVisibilityRequest& request, ErrorHandler& error,
                   double x, double y) {
    if (!scene.status(error)) return false;
    ViewportVisibility visibility;
    if (!scene.resolve_visibility(request, visibility, error)) return false;
    const std::vector<bool> hidden = scene.hidden_layer_mask(hidden_layers);
    // The search works on a local result, so the caller's stays untouched unless there is a hit.
    ViewportPickResult found;
    const bool hit = PickSearch(scene, max_depth, hidden, visibility, x, y, found).run();
    // The status is asked again because reads during the search can fail; a hit does not count if
    // the scene has failed.
    if (!scene.status(error) || !hit) return false;
    result = std::move(found);
    return true;
}

}  // namespace zelk
