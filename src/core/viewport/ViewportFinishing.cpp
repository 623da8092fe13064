/*
 * Derives the parts of a scene that follow from its raw records: bounds, slots, pick grids, layer
 * lists and counts. The hierarchy results come from walk_hierarchy, which finishes a child before
 * the parent's apply step reads it, unless a tolerated cycle prevents that; marks shared between
 * roots keep a cell from being worked out twice. Pick grids are built cell by cell through
 * ViewportCellGridBuilder in the order begin, add for the records, finish, with indices that refer
 * to tables shared by the whole scene. Effective counts too large for 64 bits stick at the maximum
 * instead of wrapping.
 */
#include "viewport/ViewportFinishing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "technology/LayerSpec.hpp"
#include "technology/Technology.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

namespace {

constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max();

// A product such as 2^40 · 2^40 yields the maximum. Passing that value on to saturating_sum keeps
// it there, so an overflow deep in the hierarchy still shows as the maximum further up.
uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? saturated : out;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? saturated : out;
}

// Out-of-range contributions stay at the ends of the range.
int64_t saturating_int64(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double but one above the largest int64, hence >= here and a strict <
    // below: -2^63 itself still converts. Casting a value outside the range would be undefined
    // behaviour.
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    if (value < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// A cell is in_progress while it sits on the walk's stack, so meeting one again as a child means
// the placements form a cycle.
enum Mark : uint8_t { unvisited = 0, in_progress = 1, done = 2 };

// Depth-first walk over the placements from `root`, in the order a recursive
// walk takes: for each placement of a cell in order, `descend` tells whether
// an unvisited child is walked first; then `apply` (cell, placement) runs.
// `finish` runs once a cell's placements are done. A child found in progress
// is handed to `apply` as it is unless `cycle_fails`. False when `apply`
// fails or a cycle is met with `cycle_fails`.
template <typename Descend, typename Apply, typename Finish>
bool walk_hierarchy(const ViewportScene& scene, uint64_t root, std::vector<uint8_t>& marks, bool cycle_fails,
                    Descend&& descend, Apply&& apply, Finish&& finish) {
    // One cell on the path from the root. `next` is the placement being handled, counted from the
    // start of the cell's range; `returned` says that its child has just been walked, so the
    // second visit goes on to `apply` without asking `descend` again.
    struct Frame {
        uint64_t cell;
        uint64_t next;
        bool returned;
    };
    // Callers start a walk from every cell with the same marks, so a root reached earlier costs
    // nothing.
    if (marks[root] == done) return true;
    std::vector<Frame> stack;
    stack.push_back({root, 0, false});
    marks[root] = in_progress;
    while (!stack.empty()) {
        const size_t top = stack.size() - 1;
        // The frame is read by index and the cell number copied, since push_back below may move
        // the frames and would leave a reference dangling.
        const uint64_t cell = stack[top].cell;
        const ViewportRange range = scene.cells[cell].placement_range;
        // The second member of a range is a count, not an end. A cell without placements finishes
        // on its first visit.
        if (stack[top].next >= range.second) {
            finish(cell);
            marks[cell] = done;
            stack.pop_back();
            continue;
        }
        const ViewportPlacement placement = scene.placement_record(range.first + stack[top].next);
        const uint64_t child = placement.child;
        // A child index outside the scene ends the walk with false whatever cycle_fails says,
        // before it is used to index the marks.
        if (child >= marks.size()) return false;
        if (!stack[top].returned && descend(placement)) {
            // For a parent A that places B, the first visit pushes B and leaves `next` alone. Once
            // B is popped as done, the same placement comes up again and `apply` sees B's final
            // values.
            if (marks[child] == unvisited) {
                stack[top].returned = true;
                marks[child] = in_progress;
                stack.push_back({child, 0, false});
                continue;
            }
            if (marks[child] == in_progress && cycle_fails) return false;
        }
        if (!apply(cell, placement)) return false;
        ++stack[top].next;
        stack[top].returned = false;
    }
    return true;
}

}  // namespace

ViewportLayer viewport_layer_record(const Layer& key, const std::shared_ptr<Technology>& technology) {
    ViewportLayer record;
    record.layer = key.layer;
    record.datatype = key.datatype;
    record.color = default_layer_color(key, -1);
    // Both numbers are widened before subtracting so that the difference keeps its sign. The
    // pattern lands in 2 to 15: layer 20 with datatype 3 differs by 17, and 17 % 14 + 2 = 5.
    const int64_t difference = std::llabs(static_cast<int64_t>(key.layer) - static_cast<int64_t>(key.datatype));
    record.pattern = static_cast<uint32_t>(difference % 14 + 2);
    if (!technology) return record;
    for (const auto& [name, style] : technology->layers) {
        if (!style || style->layer != key) continue;
        record.name = name;
        record.description = style->description;
        record.color = style->color;
        record.pattern = style->pattern;
        break;
    }
    return record;
}

// On [0, 100] with n = 4, the value 50 falls in bucket 2 and 100 in bucket 3, because the upper
// end belongs to the last bucket. Values outside are clamped to the end buckets. With hi equal to
// lo the division has no meaning, so callers have to exclude that case.
uint32_t grid_bin_exact(int64_t value, int64_t lo, int64_t hi, uint32_t n) {
    const long double x = (static_cast<long double>(value) - static_cast<long double>(lo)) /
                          (static_cast<long double>(hi) - static_cast<long double>(lo));
    if (x <= 0) return 0;
    if (x >= 1) return n - 1;
    const uint64_t bin = static_cast<uint64_t>(x * n);
    // Rounding of x * n can reach n even though x is below 1; without this cap the bucket would
    // lie past the end of the axis.
    return bin > n - 1 ? n - 1 : static_cast<uint32_t>(bin);
}

bool finish_bounds(ViewportScene& scene) {
    const size_t count = scene.cells.size();
    std::vector<uint8_t> marks(count, unvisited);
    std::vector<uint64_t> heights(count, 0);
    auto apply = [&](uint64_t cell, const ViewportPlacement& placement) {
        const uint64_t child = placement.child;
        // Height counts placement levels, with 0 for a cell that places nothing. It is taken
        // before the checks below, so an empty child still adds a level.
        heights[cell] = std::max(heights[cell], heights[child] + 1);
        const ViewportCell& inner = scene.cells[child];
        if (!inner.bounds_valid || placement.instance_count() == 0) return true;
        AffineTransform linear = placement_transform(placement);
        // The instances of one placement share this box and differ only by their point. The bounds
        // of the points plus the box therefore bound the whole repetition, and the base point
        // comes in through the points.
        const FloatBox box = transform_box_bounds(
            {{static_cast<double>(inner.bounds[0]), static_cast<double>(inner.bounds[1])},
             {static_cast<double>(inner.bounds[2]), static_cast<double>(inner.bounds[3])}},
            linear);
        double lo[2] = {0, 0}, hi[2] = {0, 0};
        bool first = true;
        auto widen = [&](double x, double y) {
            if (first) {
                lo[0] = hi[0] = x;
                lo[1] = hi[1] = y;
                first = false;
                return;
            }
            lo[0] = std::min(lo[0], x);
            hi[0] = std::max(hi[0], x);
            lo[1] = std::min(lo[1], y);
            hi[1] = std::max(hi[1], y);
        };
        if (placement.explicit_offsets) {
            for (uint64_t k = 0; k < placement.explicit_offset_count; ++k) {
                std::array<int64_t, 2> point;
                if (!scene.repetition_point(placement, 0, 0, k, point)) return false;
                widen(static_cast<double>(point[0]), static_cast<double>(point[1]));
            }
        } else {
            // Positions are linear in column and row, so the extremes lie at the four corners,
            // even for slanted vectors. Three columns with vector (10, 0) and two rows with vector
            // (0, 5) need only columns 0 and 2 and rows 0 and 1. Explicit offsets have no such
            // order and are visited one by one.
            const uint32_t columns[2] = {0, placement.columns - 1}, rows[2] = {0, placement.rows - 1};
            for (uint32_t c : columns)
                for (uint32_t r : rows) {
                    const double x = (c * placement.column_vector[0] + placement.base_point[0]) +
                                     r * placement.row_vector[0];
                    const double y = (c * placement.column_vector[1] + placement.base_point[1]) +
                                     r * placement.row_vector[1];
                    widen(std::round(x), std::round(y));
                }
        }
        // Rounds outwards, so the integer box still encloses a rotated or scaled child whose edges
        // fall between database units.
        const int64_t contribution[4] = {
            saturating_int64(std::floor(lo[0] + box.min[0])), saturating_int64(std::floor(lo[1] + box.min[1])),
            saturating_int64(std::ceil(hi[0] + box.max[0])), saturating_int64(std::ceil(hi[1] + box.max[1]))};
        ViewportCell& outer = scene.cells[cell];
        if (outer.bounds_valid) {
            outer.bounds[0] = std::min(outer.bounds[0], contribution[0]);
            outer.bounds[1] = std::min(outer.bounds[1], contribution[1]);
            outer.bounds[2] = std::max(outer.bounds[2], contribution[2]);
            outer.bounds[3] = std::max(outer.bounds[3], contribution[3]);
        } else {
            // Bounds that are not yet valid are replaced, not merged: their stored numbers would
            // otherwise pull the box towards a place where nothing is.
            outer.bounds = {contribution[0], contribution[1], contribution[2], contribution[3]};
            outer.bounds_valid = true;
        }
        return true;
    };
    // Starting from each cell also composes those the top cell does not reach. The marks ensure
    // that a cell's placements are applied once only.
    for (uint64_t cell = 0; cell < count; ++cell)
        if (!walk_hierarchy(
                scene, cell, marks, true, [](const ViewportPlacement&) { return true; }, apply, [](uint64_t) {}))
            return false;
    scene.hierarchy_depth = scene.top_cell < count ? heights[scene.top_cell] : 0;
    return true;
}

// Goes through the cells in order and hands out consecutive slots while the budget lasts. A cell
// that is empty, too large or too costly keeps -1, and a smaller cell after it can still get a
// slot.
void ViewportScene::assign_geometry_slots() {
    uint64_t budget = viewport_resident_budget;
    int64_t slot = 0;
    for (ViewportCell& cell : cells) {
        cell.geometry_slot = -1;
        const uint64_t n = cell.geometry_range.second;
        if (n == 0 || n > 4096) continue;
        uint64_t t = 0, e = 0, r = 0, previous_layer = 0;
        bool overflow = false;
        for (uint64_t k = 0; k < n; ++k) {
            const ViewportGeometry record = geometry_record(cell.geometry_range.first + k);
            overflow = overflow || __builtin_add_overflow(t, record.triangle_range.second, &t) ||
                       __builtin_add_overflow(e, record.edge_range.second, &e);
            // Counts runs of equal layers, not distinct layers: records on layers 3, 3, 5, 3 make
            // r = 3.
            if (k == 0 || record.layer != previous_layer) ++r;
            previous_layer = record.layer;
        }
        // The test on t has to come before the one on e: 60 · 139810 = 8388600 stays below
        // 8388608, so the subtraction cannot wrap. The division then bounds 60 · t + 40 · e
        // without computing a product that might overflow.
        if (overflow || r - 1 >= n || t > 139810 || e > (8388608 - 60 * t) / 40) continue;
        // One record with 2 triangles and 4 edges costs 120 + 160 + 16 + 68 = 364.
        const uint64_t cost = 60 * t + 40 * e + 16 * r + 68;
        if (cost > budget) continue;
        budget -= cost;
        cell.geometry_slot = slot++;
    }
}

void ViewportCellGridBuilder::begin(const std::array<int64_t, 4>& cell_bounds, uint64_t n, uint64_t first_bucket,
                                    uint64_t first_entry) {
    constexpr uint64_t bucket_limit = 131072;
    grid_ = {};
    grid_.first_bucket = first_bucket;
    grid_.first_entry = first_entry;
    heads.clear();
    bounds_ = cell_bounds;
    // A cell without records keeps a grid with no buckets, so add must not be called after such a
    // begin.
    if (n == 0) return;
    // Aims at about 64 records per bucket: 1000 records give (1000 + 63) / 64 = 16 buckets.
    const uint64_t target = n > 64 ? std::min<uint64_t>((n + 63) / 64, bucket_limit) : 1;
    const int64_t x0 = cell_bounds[0], y0 = cell_bounds[1], x1 = cell_bounds[2], y1 = cell_bounds[3];
    const long double w = std::max(static_cast<long double>(x1) - static_cast<long double>(x0), 1.0L);
    const long double h = std::max(static_cast<long double>(y1) - static_cast<long double>(y0), 1.0L);
    // Splits the target so that buckets come out roughly square. A target of 16 on a 400 × 100
    // cell gives sqrt(64) = 8 columns and 2 rows. Width and height are at least 1, which keeps a
    // flat cell from dividing by zero.
    const long double aspect = static_cast<long double>(target) * w / h;
    uint32_t columns = static_cast<uint32_t>(static_cast<int64_t>(std::ceil(std::sqrt(aspect))));
    if (columns == 0) columns = 1;
    uint32_t rows = static_cast<uint32_t>(
        static_cast<int64_t>(std::ceil(static_cast<long double>(target) / static_cast<long double>(columns))));
    if (rows == 0) rows = 1;
    // Rounding both counts up can pass the limit: a square cell with the full target gets 363 ×
    // 362 = 131406, and one step down to 362 × 362 = 131044 fits.
    while (uint64_t{columns} * rows > bucket_limit) {
        if (columns < rows)
            --rows;
        else
            --columns;
    }
    grid_.columns = columns;
    grid_.rows = rows;
    grid_.bucket_count = uint64_t{columns} * rows;
    heads.assign(grid_.bucket_count, viewport_no_index);
}

void ViewportCellGridBuilder::add(uint64_t g, const std::array<int64_t, 4>& bounds,
                                  CallRef<void(const ViewportGridEntry&)> emit) {
    // Links a new entry in front of a chain and returns its index as the new head, so a bucket
    // given records 7 and then 9 reads 9, 7. The index is right only if `emit` appends exactly one
    // entry per call to the table that first_entry was measured on.
    auto push = [&](uint64_t next) {
        emit({g, next});
        return grid_.first_entry + grid_.entry_count++;
    };
    const int64_t x0 = bounds_[0], y0 = bounds_[1], x1 = bounds_[2], y1 = bounds_[3];
    const uint32_t columns = grid_.columns, rows = grid_.rows;
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    // An axis without extent or with a single bucket stays at 0, which also keeps grid_bin_exact
    // within its precondition.
    if (x1 > x0 && columns > 1) {
        c0 = grid_bin_exact(bounds[0], x0, x1, columns);
        c1 = grid_bin_exact(bounds[2], x0, x1, columns);
    }
    if (y1 > y0 && rows > 1) {
        r0 = grid_bin_exact(bounds[1], y0, y1, rows);
        r1 = grid_bin_exact(bounds[3], y0, y1, rows);
    }
    const uint64_t spanned_columns = c1 >= c0 ? c1 - c0 + 1 : 0;
    const uint64_t spanned_rows = r1 >= r0 ? r1 - r0 + 1 : 0;
    // A record over 3 × 2 = 6 buckets gets one entry in the overflow chain, while one over 2 × 2
    // gets four entries. This caps the table at four entries per record.
    if (spanned_columns * spanned_rows > 4) {
        grid_.overflow_head = push(grid_.overflow_head);
        return;
    }
    for (uint64_t row = r0; row <= r1 && spanned_rows; ++row)
        for (uint64_t column = c0; column <= c1 && spanned_columns; ++column) {
            uint64_t& head = heads[row * columns + column];
            head = push(head);
        }
}

ViewportCellGrid ViewportCellGridBuilder::finish() { return grid_; }

void ViewportScene::build_pick_grids(InterruptCheck* interrupt) {
    cell_grids.clear();
    bucket_heads.clear();
    bucket_entries.clear();
    cell_grids.reserve(cells.size());
    ViewportCellGridBuilder grid;
    for (const ViewportCell& cell : cells) {
        const ViewportRange range = cell.geometry_range;
        // The current table sizes become this cell's offsets, so entries and heads must be
        // appended before the next begin.
        grid.begin(cell.bounds, range.second, bucket_heads.size(), bucket_entries.size());
        auto emit = [&](const ViewportGridEntry& entry) { bucket_entries.push_back(entry); };
        for (uint64_t k = 0; k < range.second; ++k) {
            // Returning here leaves the tables half built, with fewer grids than cells. The caller
            // has to ask the interrupt again and drop the scene.
            if (interrupt && interrupt->poll()) return;
            grid.add(range.first + k, geometry_record(range.first + k).bounds, emit);
        }
        bucket_heads.insert(bucket_heads.end(), grid.heads.begin(), grid.heads.end());
        cell_grids.push_back(grid.finish());
    }
}

void ViewportScene::build_distinct_layer_lists(InterruptCheck* interrupt) {
    distinct_layers.assign(cells.size(), {});
    for (size_t c = 0; c < cells.size(); ++c) {
        std::vector<uint64_t>& list = distinct_layers[c];
        const ViewportRange range = cells[c].geometry_range;
        for (uint64_t k = 0; k < range.second; ++k) {
            if (interrupt && interrupt->poll()) return;
            const uint64_t layer = geometry_record(range.first + k).layer;
            if (std::find(list.begin(), list.end(), layer) == list.end()) list.push_back(layer);
        }
        // Ascending, so an in-memory scene and its sidecar list the same.
        std::sort(list.begin(), list.end());
    }
}

void ViewportScene::summarise_hierarchy() {
    const size_t count = cells.size();
    std::vector<uint8_t> marks(count, unvisited);
    auto has_instances = [](const ViewportPlacement& placement) { return placement.instance_count() != 0; };
    // Passes only the flag upwards; the bounds themselves are not touched here. A placement with
    // zero instances is neither walked nor counted.
    for (uint64_t cell = 0; cell < count; ++cell)
        walk_hierarchy(
            *this, cell, marks, false, has_instances,
            [&](uint64_t parent, const ViewportPlacement& placement) {
                if (placement.instance_count() != 0 && cells[placement.child].bounds_valid)
                    cells[parent].bounds_valid = true;
                return true;
            },
            [](uint64_t) {});

    // The previous walk left the cells marked done. Without a reset, the next one would return at
    // once and the counts would stay at their starting values.
    marks.assign(count, unvisited);
    std::vector<uint64_t> own(count);
    for (size_t c = 0; c < count; ++c) {
        own[c] = cells[c].geometry_range.second;
        cells[c].effective_geometry_count = own[c];
        // Counts placed copies of cells that own geometry. If A owns 2 records and places B ten
        // times, and B owns 3, then A ends with 2 + 3 · 10 = 32 records and 1 + 1 · 10 = 11
        // instances.
        cells[c].effective_instance_count = own[c] > 0 ? 1 : 0;
    }
    for (uint64_t cell = 0; cell < count; ++cell)
        walk_hierarchy(
            *this, cell, marks, false, [](const ViewportPlacement&) { return true; },
            [&](uint64_t parent, const ViewportPlacement& placement) {
                const uint64_t m = placement.instance_count();
                const ViewportCell& child = cells[placement.child];
                ViewportCell& target = cells[parent];
                if (child.effective_geometry_count != 0 && m != 0)
                    target.effective_geometry_count = saturating_sum(
                        target.effective_geometry_count, saturating_product(child.effective_geometry_count, m));
                if (child.effective_instance_count != 0 && m != 0)
                    target.effective_instance_count = saturating_sum(
                        target.effective_instance_count, saturating_product(child.effective_instance_count, m));
                return true;
            },
            [](uint64_t) {});

    marks.assign(count, unvisited);
    std::vector<uint64_t> heights(count, 0);
    // Only the part below the top cell matters for the depth: a top cell placing A, which places
    // B, gets 2.
    if (top_cell < count)
        walk_hierarchy(
            *this, top_cell, marks, false, [](const ViewportPlacement&) { return true; },
            [&](uint64_t parent, const ViewportPlacement& placement) {
                heights[parent] = std::max(heights[parent], heights[placement.child] + 1);
                return true;
            },
            [](uint64_t) {});
    hierarchy_depth = top_cell < count ? heights[top_cell] : 0;
}

}  // namespace zelk
