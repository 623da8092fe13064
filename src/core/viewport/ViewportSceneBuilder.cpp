/*
 * Turns the cells, shapes, labels and placements handed over by a layout reader into a
 * ViewportScene. Shapes arrive through the add_ calls, are scaled, meshed and appended as binary
 * records to temporary files, while cells keep record runs, bounds, counts, labels and placements
 * in memory. Outlines whose mesh needs a merge are staged unfilled and queued; fill_deferred
 * writes their meshes as new records, and replaced_ leads read_runs to them. The order is
 * set_units, begin_cell and its elements, finish to settle names, then build, which numbers the
 * cells below a top cell and copies their records or leaves them staged.
 */
#include "viewport/ViewportSceneBuilder.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>

#include "geometry/Circle.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Offset.hpp"
#include "geometry/ShapeRecognition.hpp"
#include "layout/BuilderSupport.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/LayoutImportRecords.hpp"
#include "layout/LayoutShapes.hpp"
#include "path/Path.hpp"
#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportMesh.hpp"
#include "viewport/ViewportSidecarFormat.hpp"

namespace zelk {

namespace {

constexpr const char* cycle_message = "Viewport scene component hierarchy contains a cycle.";
constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();
constexpr double coordinate_limit = 9223372036854775808.0;  // 2^63
// A staging file takes records until it holds this many bytes.
constexpr uint64_t staging_file_limit = 67108864;

// The point list relative to its first point, with its layer and kind: the
// same for every copy of an outline moved by a whole offset.
// total += count * bytes, saturating.
void add_bytes(uint64_t& total, uint64_t count, uint64_t bytes) {
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    // The division asks beforehand whether the product still fits, so neither product nor sum can
    // wrap. With 10 bytes left below the maximum, one item of 16 gives 1 > 10 / 16 = 0 and the
    // total sticks at the maximum. bytes must not be zero.
    total = count > (most - total) / bytes ? most : total + count * bytes;
}

// What the merged meshes of one open may keep beyond what a load of the
// file holds of its shapes: a few fills of outlines of some thousands of
// vertices, so that files of such outlines fill every one.
constexpr uint64_t kept_fill_floor = uint64_t{64} << 20;

// Lookup key of place_repeat for outlines that wait for a merge. Equal keys are no proof of equal
// outlines, so the coordinates are compared afterwards. Point order counts: the same outline begun
// at another vertex normally gets another key and is then filled on its own.
uint64_t ring_key(const Layer& layer, uint32_t source_type, const Contour& ring) {
    uint64_t h = ring.size() * 0x9e3779b185ebca87ULL;
    auto mix = [&](uint64_t value) { h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(layer.layer);
    mix(layer.datatype);
    mix(source_type);
    for (const Point& p : ring) {
        // The differences are unsigned, where wrapping is defined, so points at opposite ends of
        // the 64-bit range need no check. The rings (10, 20), (30, 20) and (110, 20), (130, 20)
        // both mix 0, 0, 20, 0.
        mix(static_cast<uint64_t>(p[0]) - static_cast<uint64_t>(ring[0][0]));
        mix(static_cast<uint64_t>(p[1]) - static_cast<uint64_t>(ring[0][1]));
    }
    return h;
}

std::array<int64_t, 4> widen(const std::array<int64_t, 4>& box, bool valid, const std::array<int64_t, 4>& other) {
    // A box that is not valid yet holds no real corners; merging its values would pull the result
    // towards them, so the other box is taken whole.
    if (!valid) return other;
    return {std::min(box[0], other[0]), std::min(box[1], other[1]), std::max(box[2], other[2]),
            std::max(box[3], other[3])};
}

// s × value with a 64-bit mantissa, rounded once to a double.
double scaled_double(double s, int64_t value) {
    return static_cast<double>(static_cast<long double>(s) * static_cast<long double>(value));
}

// Whether `value` is finite and rounds (halves away from zero) into the
// signed 64-bit range.
bool rounds_into_range(double value) {
    if (!std::isfinite(value)) return false;
    const double r = std::round(value);
    // The upper bound is exclusive because 2^63 is a double but no int64_t, while -2^63 is the
    // smallest int64_t and may pass. The nearest double below the limit, 9223372036854774784,
    // passes too.
    return r >= -coordinate_limit && r < coordinate_limit;
}

// The packed corner code of a rectangle meshed as 4 vertices, 2 triangles
// and 4 edges, when every entry lies on the corners of `box`; false when the
// mesh is anything else.
bool rectangle_code(const std::array<int64_t, 4>& box, const Contour& ring, const ViewportMeshTables& mesh,
                    uint64_t& code) {
    if (ring.size() != 4 || mesh.vertices.size() != 4 || mesh.triangles.size() != 2 || mesh.edges.size() != 4)
        return false;
    // stage calls this for boxes of positive width and height, so a point matches at most one
    // corner and the first hit is the right one.
    auto ring_corner = [&](const Point& p, uint64_t& corner) {
        for (corner = 0; corner < 4; ++corner)
            if (box_corner(box, corner) == std::array<int64_t, 2>{p[0], p[1]}) return true;
        return false;
    };
    // Mesh vertices must be the corners exactly, as doubles.
    auto mesh_corner = [&](const ViewportMeshVertex& p, uint64_t& corner) {
        for (corner = 0; corner < 4; ++corner) {
            const auto c = box_corner(box, corner);
            if (static_cast<double>(c[0]) == p[0] && static_cast<double>(c[1]) == p[1]) return true;
        }
        return false;
    };
    // Corner numbers 0 to 3 take two bits apiece: bits 0 to 7 hold the ring points, 8 to 15 the
    // mesh vertices, 16 to 27 the two triangles and 28 to 43 the four edges. Ring corners 0, 1, 2,
    // 3 give 0 + 4 + 32 + 192 = 228 in the lowest byte.
    code = 0;
    for (uint64_t k = 0; k < 4; ++k) {
        uint64_t corner = 0;
        if (!ring_corner(ring[k], corner)) return false;
        code |= corner << (2 * k);
        if (!mesh_corner(mesh.vertices[k], corner)) return false;
        code |= corner << (8 + 2 * k);
    }
    for (uint64_t t = 0; t < 2; ++t)
        for (uint64_t v = 0; v < 3; ++v) {
            // An index above 3 would spill into the bits of its neighbours, so such a mesh is
            // refused and stage keeps it in full.
            if (mesh.triangles[t][v] > 3) return false;
            code |= mesh.triangles[t][v] << (16 + 6 * t + 2 * v);
        }
    for (uint64_t k = 0; k < 4; ++k) {
        if (mesh.edges[k][0] > 3 || mesh.edges[k][1] > 3) return false;
        code |= mesh.edges[k][0] << (28 + 4 * k);
        code |= mesh.edges[k][1] << (30 + 4 * k);
    }
    // read_runs applies the same test and gives up on a code that fails it, so a bad one must be
    // turned away before it is staged.
    return is_valid_rectangle_code(code);
}

}  // namespace

// Keeps the scale in three forms: the exact ratio for scale_integer, a double for placement
// vectors and a whole factor for the short way through scale. The add_ methods convert with these,
// so the units must be set before elements arrive.
bool ViewportSceneBuilder::set_units(const layout::Rational& scale) {
    if (scale.numerator <= 0 || scale.denominator <= 0) {
        error_.error("Viewport scene layout scale must be positive.");
        return false;
    }
    scale_ = scale;
    scale_value_ = layout::rational_to_double(scale);
    integer_scale_ = layout::integer_scale_of(scale);
    units_set_ = true;
    // expand_repetition multiplies by the double, so a ratio that is positive on paper but comes
    // out as zero or infinity is not accepted.
    return std::isfinite(scale_value_) && scale_value_ > 0;
}

// Returns the index by which later calls name the cell. Methods here hold on to indices, not
// references, while cells_ grows.
uint64_t ViewportSceneBuilder::begin_cell(const std::string& name) {
    const uint64_t index = cells_.size();
    Cell& cell = cells_.emplace_back();
    cell.name = name;
    cell.unique_name = layout::take_unique_name(name, index, unique_names_, duplicate_counts_);
    // source_names_ keeps the first cell of a repeated name, because try_emplace leaves an
    // existing entry alone. A placement by name therefore goes to the first namesake, while build
    // can still pick a later one by its unique name.
    source_names_.try_emplace(name, index);
    return index;
}

// Adds a cell of the builder's own to hold something that is placed repeatedly. One counter
// numbers both kinds, so two helpers cannot share a name. The helper flag keeps the cell out of
// renaming and out of the choice of a top cell.
uint64_t ViewportSceneBuilder::make_helper(bool label) {
    std::string name = (label ? "_ZELPHANE_VIEWPORT_LABEL_" : "_ZELPHANE_VIEWPORT_") + std::to_string(helper_count_++);
    const uint64_t index = cells_.size();
    Cell& cell = cells_.emplace_back();
    cell.name = name;
    cell.unique_name = name;
    cell.helper = true;
    // The helper takes its name over, even from a file cell that bears it.
    unique_names_.insert_or_assign(std::move(name), index);
    return index;
}

bool ViewportSceneBuilder::cell_exists(uint64_t cell) {
    if (cell < cells_.size()) return true;
    error_.error("Viewport scene element refers to an unknown cell.");
    return false;
}

void ViewportSceneBuilder::add_layer(const Layer& layer) {
    // Shapes come in runs of one layer.
    if (layers_.empty() || layer != last_added_layer_) layers_.insert(layer);
    // Lets the next shape of the same layer skip the insertion. The emptiness test covers the
    // first call, when this still has its initial value.
    last_added_layer_ = layer;
}

// True when the work has to stop, with the message already in error_, so a caller can return at
// once. Ask::poll goes through poll() and the other request through check(); without an interrupt
// object the answer is false.
bool ViewportSceneBuilder::interrupted(Ask ask) {
    if (!interrupt_) return false;
    const bool stop = ask == Ask::poll ? interrupt_->poll() : interrupt_->check();
    if (!stop) return false;
    interrupt_->report(error_, "Opening the viewport scene");
    return true;
}

bool ViewportSceneBuilder::scale(int64_t value, int64_t& out, const char* context) {
    // Per vertex: a product instead of the exact division where that is the
    // same; anything else (overflow among it) takes the exact way.
    const layout::IntegerScale& fast = integer_scale_;
    // A factor of 0 marks a scale without this shortcut, and the limit is negated in 128 bits so
    // that the negation cannot overflow. With a factor of 10 and a limit of at least 25, 25
    // becomes 250 here. After an overflow, out holds a wrapped product, which must not be used
    // unless the exact call below succeeds.
    if (fast.factor != 0 && -__int128{fast.limit} <= value && value <= fast.limit &&
        !__builtin_mul_overflow(value, fast.factor, &out))
        return true;
    return layout::scale_integer(value, scale_, lowest, highest, out, error_, context);
}

bool ViewportSceneBuilder::scale_point(const Point& p, Point& out, const char* context) {
    return scale(p[0], out[0], context) && scale(p[1], out[1], context);
}

// Fills the placement from a position and a repetition in file units. A single instance is one
// column and one row, a list of offsets gets one column per offset, and an array keeps floating
// column and row vectors.
bool ViewportSceneBuilder::expand_repetition(int64_t x, int64_t y, const layout::detail::LayoutRepetition& repetition,
                                             Entry& entry) {
    using Repetition = layout::detail::LayoutRepetition;
    ViewportPlacement& p = entry.placement;
    int64_t origin_x = 0, origin_y = 0;
    if (!scale(x, origin_x, "layout placement coordinate") || !scale(y, origin_y, "layout placement coordinate"))
        return false;
    p.origin = {origin_x, origin_y};
    p.base_point = {scaled_double(scale_value_, x), scaled_double(scale_value_, y)};
    p.columns = p.rows = 1;
    if (repetition.kind == Repetition::single) return true;

    if (repetition.kind == Repetition::explicit_offsets) {
        // The number of offsets goes into a 32-bit field, so a longer list is refused rather than
        // cut off. An empty list leaves zero columns and so no instance.
        if (repetition.offsets.size() > std::numeric_limits<uint32_t>::max()) {
            error_.error("Viewport scene repetition has too many offsets.");
            return false;
        }
        p.explicit_offsets = true;
        p.columns = static_cast<uint32_t>(repetition.offsets.size());
        entry.offsets.reserve(repetition.offsets.size());
        // Each instance lands where its own file position scales to: the
        // offsets are differences of scaled positions, not scaled offsets.
        // A position or difference outside 64 bits fails without a message
        // of ours; the reader words it.
        for (const Point& offset : repetition.offsets) {
            int64_t position[2];
            int64_t scaled[2];
            if (__builtin_add_overflow(x, offset[0], &position[0]) ||
                __builtin_add_overflow(y, offset[1], &position[1]))
                return false;
            if (!scale(position[0], scaled[0], "layout repeated placement coordinate") ||
                !scale(position[1], scaled[1], "layout repeated placement coordinate"))
                return false;
            // Measured from the scaled origin, so that origin plus offset gives back the scaled
            // position exactly.
            int64_t dx = 0, dy = 0;
            if (__builtin_sub_overflow(scaled[0], origin_x, &dx) || __builtin_sub_overflow(scaled[1], origin_y, &dy))
                return false;
            entry.offsets.push_back({dx, dy});
        }
        p.explicit_offset_count = entry.offsets.size();
        return true;
    }

    p.columns = repetition.columns;
    p.rows = repetition.rows;
    // Floating steps keep the pitch of arrays whose step is no whole number
    // of database units. No divisor means no step (the readers give none).
    auto step = [&](int64_t value, uint32_t divisor) {
        // The step is a distance over several intervals, with their number as divisor: 1000 over 3
        // at scale 1 gives 333.33, and three steps cover 1000 again. Rounded to 333, they would
        // end one unit short.
        return divisor == 0 ? 0.0 : scaled_double(scale_value_, value) / divisor;
    };
    p.column_vector = {step(repetition.column_step[0], repetition.column_divisor),
                       step(repetition.column_step[1], repetition.column_divisor)};
    p.row_vector = {step(repetition.row_step[0], repetition.row_divisor),
                    step(repetition.row_step[1], repetition.row_divisor)};
    // Every instance must have a coordinate; an array without columns or
    // rows has no instance and so no corner.
    if (p.columns != 0 && p.rows != 0) {
        // Positions are linear in column and row, so the extremes lie at the four corners and
        // testing those covers the whole array. With base 100, 3 columns and a column vector of
        // 10, the last column lies at 100 + 2 * 10 = 120. Neither count is zero here, so the
        // subtractions cannot wrap.
        const double last_column = p.columns - 1, last_row = p.rows - 1;
        for (const auto& [i, j] : {std::pair{0.0, 0.0}, std::pair{0.0, last_row}, std::pair{last_column, 0.0},
                                   std::pair{last_column, last_row}})
            for (int axis = 0; axis < 2; ++axis)
                if (!rounds_into_range((p.base_point[axis] + i * p.column_vector[axis]) + j * p.row_vector[axis])) {
                    error_.error("layout repetition endpoint exceeds the coordinate range");
                    return false;
                }
    }
    // The reported spacing of an axis-aligned array; steps that round
    // outside 64 bits (a single column or row may have any) report 0.
    if (p.column_vector[1] == 0 && p.row_vector[0] == 0 && rounds_into_range(p.column_vector[0]) &&
        rounds_into_range(p.row_vector[1]))
        p.spacing = {static_cast<int64_t>(std::round(p.column_vector[0])),
                     static_cast<int64_t>(std::round(p.row_vector[1]))};
    return true;
}

// Common way in for areas, circles and paths once their coordinates are in database units. stage
// may move the contour out of the item, so the caller must not use it afterwards.
bool ViewportSceneBuilder::add_geometry(uint64_t cell, ViewportGeometryItem& item,
                                        const layout::detail::LayoutRepetition& repetition) {
    if (!cell_exists(cell)) return false;
    // Follows the reader's progress without stepping back. stage and fill_deferred grant the fill
    // budget from this figure, so it depends on how much of the file has been read.
    if (bytes_read) bytes_seen_ = std::max(bytes_seen_, *bytes_read);
    add_layer(item.layer);
    if (repetition.kind == layout::detail::LayoutRepetition::single) return stage(cell, item);
    // A repeated shape is staged once, in a helper cell placed as an array.
    const uint64_t helper = make_helper(false);
    const uint64_t position = item.trailing_value;
    if (!stage(helper, item)) return false;
    Entry entry;
    entry.child = helper;
    entry.placement.trailing_value = position;
    // The helper keeps the shape at its own coordinates, so the array starts at (0, 0) and moves
    // it by the repetition alone.
    if (!expand_repetition(0, 0, repetition, entry)) return false;
    cells_[cell].entries.push_back(std::move(entry));
    return true;
}

// Files made by std::tmpfile are deleted when closed, so the staged records last as long as the
// builder. Whoever needs them must read them before it is destroyed.
ViewportSceneBuilder::~ViewportSceneBuilder() {
    for (StagingFile& staging : staging_)
        if (staging.file) std::fclose(staging.file);
}

// Meshes one shape and appends it to the staging files as a record of its cell. A convex outline
// becomes a fan, lines and circles have their own meshers, and other outlines try the direct mesh.
// What needs a merge is staged as an outline and queued, and a rectangle shrinks to its corner
// code.
bool ViewportSceneBuilder::stage(uint64_t cell, ViewportGeometryItem& item) {
    const int64_t grid = settings_.grid;
    // Only the pieces of a self-cancelling outline have holes; they are
    // meshed whole, and their coordinates are the outer ring. A line's
    // coordinates are its points.
    const Polygon polygon = item.line           ? Polygon()
                            : item.holes.empty() ? Polygon(std::move(item.contour), grid, Polygon::OnGrid{})
                                                 : Polygon(std::move(item.contour), std::move(item.holes), grid);
    // Refers into the item for a line and into the polygon otherwise. In the second case the
    // contour has been moved out, so code below must read ring and not item.contour.
    const Contour& ring = item.line ? item.contour : polygon.vertices();
    if (ring.empty()) {
        add_note("layout polygon with fewer than three vertices was skipped");
        return true;
    }
    std::array<int64_t, 4> bounds;
    if (item.circle) {
        // Taken from centre and radius, since the vertices of the drawn ring need not touch the
        // circle's extremes. Centre (100, 50) and radius 30 give 70, 20, 130, 80. The sums rely on
        // the range check in add_circle.
        bounds = {item.center[0] - item.radius, item.center[1] - item.radius, item.center[0] + item.radius,
                  item.center[1] + item.radius};
    } else {
        const Bounds box = item.line ? bounding_box(ring) : polygon.bounds();
        bounds = {box.min[0], box.min[1], box.max[0], box.max[1]};
    }
    Bounds box;
    // A box without width or height is left out: corners of it coincide, and a corner code could
    // not tell them apart.
    const bool candidate = !item.circle && !item.line && polygon.holes().empty() && contour_as_box(ring, box) &&
                           box.min[0] < box.max[0] && box.min[1] < box.max[1];

    scratch_vertices_.clear();
    scratch_triangles_.clear();
    scratch_edges_.clear();
    ViewportMeshTables tables{scratch_vertices_, scratch_triangles_, scratch_edges_};
    // A convex outline is meshed as a fan over its own vertices: staged as
    // its coordinates alone, the fan is made again where it is read back.
    const int fan = item.circle || item.line || candidate || !polygon.holes().empty() ? 0 : strict_convexity(ring);
    // A shape the mesher cannot take must not cost the whole file: it is
    // drawn as its outline, and the user is told.
    ErrorHandler mesh_error;
    bool meshed = fan != 0;
    // An outline that needs the merge waits for the file's whole budget.
    bool deferred = false;
    if (fan != 0) {
    } else if (item.line) {
        append_line_mesh(ring, tables);
        meshed = true;
    } else if (item.circle) {
        // A circle element's contour is the circle drawn already.
        meshed = append_ring_mesh(polygon, tables, mesh_error);
    } else {
        const bool simple = polygon.holes().empty();
        // The lookup is skipped while no outline waits. When it finds a match, the shape becomes a
        // placement and gets no record of its own, so nothing is left to mesh.
        if (simple && !deferred_.empty()) {
            bool placed = false;
            if (!place_repeat(cell, item.layer, item.source_type, ring, item.trailing_value, placed)) return false;
            if (placed) return true;
        }
        ViewportMeshOutcome outcome = append_direct_mesh(polygon, tables, mesh_workspace_, interrupt_);
        if (outcome == ViewportMeshOutcome::merge_needed) {
            // A simple outline can be rebuilt later from the ring in its record. Holes are not in
            // the record, so a shape that has them is merged now, with the budget granted for the
            // bytes read so far.
            if (simple) {
                deferred = true;
            } else {
                fill_budget_.grant(bytes_seen_);
                keep_fills_within_load();
                outcome = append_merged_mesh(polygon, tables, grid, mesh_error, mesh_workspace_, interrupt_,
                                             &fill_budget_);
                if (outcome == ViewportMeshOutcome::filled) note_fill();
            }
        }
        // A mesh the caller stopped ends the open, not the shape alone.
        if (outcome == ViewportMeshOutcome::interrupted) {
            // The outcome says that the mesher stopped but carries no text; this call is what puts
            // the message into error_.
            interrupted(Ask::now);
            return false;
        }
        meshed = true;
    }
    for (std::string& warning : mesh_error.warnings) error_.warning(std::move(warning));
    if (deferred || !meshed || mesh_error.has_error()) {
        if (!deferred) add_note("layout polygon that cannot be triangulated is drawn as its outline");
        // What a mesher left before it gave up is thrown away and the ring is drawn instead, with
        // n vertices, n edges and no triangle. A deferred outline has the same form until its fill
        // exists. Four points give the edges 0-1, 1-2, 2-3 and 3-0.
        scratch_vertices_.clear();
        scratch_triangles_.clear();
        scratch_edges_.clear();
        const uint64_t n = ring.size();
        for (const Point& p : ring) scratch_vertices_.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
        for (uint64_t k = 0; k < n; ++k) scratch_edges_.push_back({k, k + 1 < n ? k + 1 : 0});
    }
    uint64_t code = 0;
    // A rectangle whose mesh is not its four corners keeps that mesh.
    const bool implicit = candidate && rectangle_code(bounds, ring, tables, code);

    const uint64_t n = ring.size();
    const uint64_t size = encode_record(item.layer, item.source_type, implicit, fan, code, bounds, ring,
                                        item.trailing_value);
    uint64_t file = 0, start = 0;
    if (!write_staged(size, file, start)) return false;
    // A fan is counted as what reading back makes of it: a pentagon counts 5 vertices, 3 triangles
    // and 5 edges, although its record holds just the 5 points. build reserves its tables from
    // these numbers.
    const uint64_t v = fan ? n : scratch_vertices_.size(), t = fan ? n - 2 : scratch_triangles_.size(),
                   e = fan ? n : scratch_edges_.size();
    add_staged(cell, file, start, size, item.layer, bounds, {n, v, t, e});
    if (deferred) {
        // Queued after the record is written, because the queue entry names the place where it
        // lies. The key maps to an index in deferred_, so that place_repeat can note a helper
        // there.
        deferred_keys_.emplace(ring_key(item.layer, item.source_type, ring), deferred_.size());
        deferred_.push_back({cell, file, start});
    }
    return true;
}

// Lays a record out in buffer_ and returns its size: a 96-byte header, then ring, mesh vertices,
// triangles and edges. Numbers are written low byte first whatever the machine. The mesh comes
// from the scratch vectors, which must still hold it. place_repeat, fill_deferred and read_runs
// use these offsets directly and have to change with them.
uint64_t ViewportSceneBuilder::encode_record(const Layer& layer, uint32_t source_type, bool implicit, int fan,
                                             uint64_t code, const std::array<int64_t, 4>& bounds,
                                             const Contour& ring, uint64_t trailing_value) {
    const uint64_t n = ring.size();
    const uint64_t v = fan ? n : scratch_vertices_.size(), t = fan ? n - 2 : scratch_triangles_.size(),
                   e = fan ? n : scratch_edges_.size();
    // A pentagon stored as a fan takes 96 + 80 = 176 bytes; with its mesh written out it would
    // take 96 + 80 + 80 + 72 + 80 = 408. An implicit rectangle is the header alone.
    const uint64_t size = implicit ? 96 : fan ? 96 + 16 * n : 96 + 16 * n + 16 * v + 24 * t + 16 * e;
    buffer_.resize(size);
    uint8_t* out = buffer_.data();
    auto put = [&](uint64_t value) {
        for (int k = 0; k < 8; ++k) *out++ = static_cast<uint8_t>(value >> (8 * k));
    };
    auto put32 = [&](uint32_t value) {
        for (int k = 0; k < 4; ++k) *out++ = static_cast<uint8_t>(value >> (8 * k));
    };
    // The length leaves out its own 8 bytes. read_runs takes this word separately and so finds
    // each field 8 bytes lower than place_repeat and fill_deferred do: the point count is at 48
    // there and at 56 from the start of the record.
    put(size - 8);
    put32(layer.layer);
    put32(layer.datatype);
    put32(source_type);
    put32(implicit ? staged_implicit : fan > 0 ? staged_fan : fan < 0 ? staged_clockwise_fan : 0);
    for (int64_t b : bounds) put(static_cast<uint64_t>(b));
    // An implicit rectangle has four points by definition, so its corner code can take the slot of
    // the point count.
    for (uint64_t count : {implicit ? code : n, v, t, e, trailing_value}) put(count);
    if (!implicit) {
        for (const Point& p : ring) {
            put(static_cast<uint64_t>(p[0]));
            put(static_cast<uint64_t>(p[1]));
        }
    }
    if (!implicit && !fan) {
        for (const ViewportMeshVertex& p : scratch_vertices_) {
            // Doubles are stored as their bit patterns and come back unchanged.
            put(std::bit_cast<uint64_t>(p[0]));
            put(std::bit_cast<uint64_t>(p[1]));
        }
        for (const ViewportTriangle& tri : scratch_triangles_)
            for (uint64_t index : tri) put(index);
        for (const ViewportEdge& edge : scratch_edges_)
            for (uint64_t index : edge) put(index);
    }
    return size;
}

// Appends buffer_ to the last staging file and reports where it went. A record is not split: with
// 864 bytes left, a 50-point fan of 896 bytes opens a new file. An empty file takes a record of
// whatever size. A start offset thus stays below 2^26, which the packed key in fill_deferred
// needs.
bool ViewportSceneBuilder::write_staged(uint64_t size, uint64_t& file, uint64_t& start) {
    if (staging_.empty() ||
        (staging_.back().written != 0 && staging_file_limit - std::min(staging_.back().written, staging_file_limit) < size)) {
        FILE* created = std::tmpfile();
        if (!created) {
            error_.error("Unable to create viewport geometry staging file.");
            return false;
        }
        // Large blocks: every writer pass reads the files from start to end.
        std::setvbuf(created, nullptr, _IOFBF, 1 << 20);
        staging_.push_back({created, 0});
    }
    StagingFile& staging = staging_.back();
    if (std::fwrite(buffer_.data(), 1, size, staging.file) != size) {
        error_.error("Unable to write viewport geometry staging data.");
        return false;
    }
    file = staging_.size() - 1;
    start = staging.written;
    staging.written += size;
    return true;
}

// Books a written record with its cell: run, bounds, layers and totals. entries gives the numbers
// of points, mesh vertices, triangles and edges, in the order entry_totals keeps them.
void ViewportSceneBuilder::add_staged(uint64_t cell, uint64_t file, uint64_t start, uint64_t size,
                                      const Layer& layer, const std::array<int64_t, 4>& bounds,
                                      const std::array<uint64_t, 4>& entries) {
    Cell& target = cells_[cell];
    const uint64_t end = start + size;
    // Records of one cell that follow each other in a file join into one run, so reading them
    // takes a single seek. Records of 176 and 96 bytes from offset 0 become the run 0 to 272 with
    // count 2. A record of another cell in between starts a new run.
    if (!target.runs.empty() && target.runs.back().file == file && target.runs.back().end == start) {
        target.runs.back().end = end;
        ++target.runs.back().count;
    } else {
        target.runs.push_back({file, start, end, 1});
    }
    // Counts changes of layer in staging order: layers 1, 1, 2, 1 make three layer runs but two
    // distinct layers.
    if (target.geometry_count == 0 || target.last_layer != layer) ++target.layer_runs;
    target.last_layer = layer;
    if (std::find(target.distinct_layers.begin(), target.distinct_layers.end(), layer) == target.distinct_layers.end())
        target.distinct_layers.push_back(layer);
    target.bounds = target.geometry_count == 0 ? bounds : widen(target.bounds, true, bounds);
    ++target.geometry_count;
    for (int k = 0; k < 4; ++k) target.entry_totals[k] += entries[k];
    // A loaded polygon: its points and some 160 bytes besides (measured).
    add_bytes(load_bytes_, 1, 160);
    // A pentagon adds 160 + 5 * 16 = 240 bytes in all. The sum sets how much the merged meshes may
    // keep, see keep_fills_within_load.
    add_bytes(load_bytes_, entries[0], 16);
}

// read_staged goes through the file descriptor and cannot see bytes that still sit in a FILE
// buffer, so this must run between writing a record and reading it that way.
bool ViewportSceneBuilder::flush_staging() {
    for (StagingFile& staging : staging_)
        if (std::fflush(staging.file) != 0) {
            error_.error("Unable to write viewport geometry staging data.");
            return false;
        }
    return true;
}

bool ViewportSceneBuilder::unreadable() {
    error_.error("Unable to read viewport geometry staging data.");
    return false;
}

// Reads at an offset without moving the file position, so that it can be mixed with the stream
// reads of read_runs. A range beyond what was written is refused; the offset is tested first, so
// the subtraction cannot wrap.
bool ViewportSceneBuilder::read_staged(uint64_t file, uint64_t offset, void* out, uint64_t size) const {
    if (file >= staging_.size() || !staging_[file].file || offset > staging_[file].written ||
        size > staging_[file].written - offset)
        return false;
    const int fd = ::fileno(staging_[file].file);
    auto* bytes = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, static_cast<size_t>(size), static_cast<off_t>(offset));
        // A signal can stop the read before its first byte, and a read may also return less than
        // was asked for; both go round again. End of file or another failure gives false.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<uint64_t>(got);
    }
    return true;
}

// Looks for a waiting outline that equals this ring up to a shift and, if there is one, places a
// helper cell instead of staging the ring again. placed tells whether that happened; false is
// returned when staging data cannot be flushed, read or written. One merge then serves the outline
// and its repeats.
bool ViewportSceneBuilder::place_repeat(uint64_t cell, const Layer& layer, uint32_t source_type,
                                        const Contour& ring, uint64_t trailing_value, bool& placed) {
    placed = false;
    const uint64_t n = ring.size();
    const auto [first, last] = deferred_keys_.equal_range(ring_key(layer, source_type, ring));
    if (first != last && !flush_staging()) return false;
    for (auto it = first; it != last; ++it) {
        const DeferredFill& deferred = deferred_[it->second];
        // The outline's record: its header, then its coordinates, which
        // must be the ring's moved by one offset.
        buffer_.resize(96 + 16 * n);
        const uint8_t* record = buffer_.data();
        if (!read_staged(deferred.file, deferred.start, buffer_.data(), 96)) return unreadable();
        // Different outlines can share a key, so layer, type and point count are compared before
        // the longer read of the coordinates.
        if (sidecar::load_u32(record + 8) != layer.layer || sidecar::load_u32(record + 12) != layer.datatype ||
            sidecar::load_u32(record + 16) != source_type || sidecar::load_u64(record + 56) != n)
            continue;
        if (!read_staged(deferred.file, deferred.start + 96, buffer_.data() + 96, 16 * n)) return unreadable();
        const uint8_t* coordinates = record + 96;
        const __int128 dx = static_cast<__int128>(ring[0][0]) - sidecar::load_i64(coordinates);
        const __int128 dy = static_cast<__int128>(ring[0][1]) - sidecar::load_i64(coordinates + 8);
        // The shift becomes a 64-bit placement origin, so one outside that range is no match. The
        // 128-bit differences cannot wrap into a false equality. A waiting ring that starts at
        // (100, 200) and this one at (1100, 200) give a shift of (1000, 0).
        bool same = dx >= lowest && dx <= highest && dy >= lowest && dy <= highest;
        for (uint64_t k = 0; same && k < n; ++k)
            same = static_cast<__int128>(ring[k][0]) - sidecar::load_i64(coordinates + 16 * k) == dx &&
                   static_cast<__int128>(ring[k][1]) - sidecar::load_i64(coordinates + 16 * k + 8) == dy;
        if (!same) continue;
        if (deferred.helper == viewport_no_index) {
            // The helper holds a copy of the outline's record where it lies,
            // and shares its fill.
            const uint64_t size = 8 + sidecar::load_u64(record);
            std::array<int64_t, 4> bounds;
            for (int b = 0; b < 4; ++b) bounds[b] = sidecar::load_i64(record + 24 + 8 * b);
            buffer_.resize(size);
            if (!read_staged(deferred.file, deferred.start, buffer_.data(), size)) return unreadable();
            const uint64_t helper = make_helper(false);
            uint64_t file = 0, start = 0;
            if (!write_staged(size, file, start)) return false;
            // Counted as the outline it still is: n points, n mesh vertices, no triangle and n
            // edges. fill_deferred adds the difference once the mesh exists.
            add_staged(helper, file, start, size, layer, bounds, {n, n, 0, n});
            // Further repeats find this helper and add just a placement. The outline met first
            // keeps its own record in its own cell.
            deferred_[it->second].helper = helper;
        }
        Entry entry;
        entry.child = deferred_[it->second].helper;
        entry.placement.trailing_value = trailing_value;
        entry.placement.origin = {static_cast<int64_t>(dx), static_cast<int64_t>(dy)};
        entry.placement.base_point = {static_cast<double>(dx), static_cast<double>(dy)};
        entry.placement.columns = entry.placement.rows = 1;
        cells_[cell].entries.push_back(std::move(entry));
        placed = true;
        return true;
    }
    return true;
}

// Merges the waiting outlines once the file has been read and bytes_seen_ has its final value;
// build calls it before it uses totals or records. A fill is written as a new record and replaced_
// maps the outline's place to it, so runs, counts and record order stay as they were.
bool ViewportSceneBuilder::fill_deferred() {
    if (deferred_.empty()) {
        // What the largest merge left in the workspace is no use to the build.
        mesh_workspace_ = ViewportMeshWorkspace();
        return true;
    }
    fill_budget_.grant(bytes_seen_);
    keep_fills_within_load();
    const int64_t grid = settings_.grid;
    // The outlines may still sit in FILE buffers. The loop reads outlines and writes fills but
    // does not read the fills back, so one flush before it and one after it are enough.
    if (!flush_staging()) return false;
    for (const DeferredFill& deferred : deferred_) {
        if (interrupted()) return false;
        uint8_t header[96];
        if (!read_staged(deferred.file, deferred.start, header, sizeof header)) return unreadable();
        const uint64_t n = sidecar::load_u64(header + 56);
        buffer_.resize(16 * n);
        if (!read_staged(deferred.file, deferred.start + 96, buffer_.data(), buffer_.size())) return unreadable();
        Contour contour(n);
        for (uint64_t k = 0; k < n; ++k)
            contour[k] = {sidecar::load_i64(buffer_.data() + 16 * k), sidecar::load_i64(buffer_.data() + 16 * k + 8)};
        const Polygon polygon(std::move(contour), grid, Polygon::OnGrid{});
        scratch_vertices_.clear();
        scratch_triangles_.clear();
        scratch_edges_.clear();
        ViewportMeshTables tables{scratch_vertices_, scratch_triangles_, scratch_edges_};
        ErrorHandler mesh_error;
        const ViewportMeshOutcome outcome =
            append_merged_mesh(polygon, tables, grid, mesh_error, mesh_workspace_, interrupt_, &fill_budget_);
        if (outcome == ViewportMeshOutcome::interrupted) {
            interrupted(Ask::now);
            return false;
        }
        for (std::string& warning : mesh_error.warnings) error_.warning(std::move(warning));
        if (mesh_error.has_error()) add_note("layout polygon that cannot be triangulated is drawn as its outline");
        // Drawn as its outline, it keeps the record it has.
        if (outcome != ViewportMeshOutcome::filled || mesh_error.has_error()) continue;
        note_fill();
        const Layer layer{sidecar::load_u32(header + 8), sidecar::load_u32(header + 12)};
        std::array<int64_t, 4> bounds;
        for (int b = 0; b < 4; ++b) bounds[b] = sidecar::load_i64(header + 24 + 8 * b);
        // The outline's header supplies what the mesh does not change: layer, source type, bounds
        // and trailing value.
        const uint64_t size = encode_record(layer, sidecar::load_u32(header + 16), false, 0, 0, bounds,
                                            polygon.vertices(), sidecar::load_u64(header + 88));
        uint64_t file = 0, start = 0;
        if (!write_staged(size, file, start)) return false;
        // The outline counted its ring twice and no triangle.
        const std::array<uint64_t, 3> more = {scratch_vertices_.size() - n, scratch_triangles_.size(),
                                              scratch_edges_.size() - n};
        auto replace = [&](uint64_t cell, uint64_t outline_file, uint64_t outline_start) {
            // The file number takes the upper 32 bits and the offset the lower ones. read_runs
            // builds the same key, so the two must change together.
            replaced_[outline_file << 32 | outline_start] = {file, start};
            for (int k = 0; k < 3; ++k) cells_[cell].entry_totals[k + 1] += more[k];
        };
        replace(deferred.cell, deferred.file, deferred.start);
        if (deferred.helper != viewport_no_index) {
            // place_repeat gave the helper a single record, so its first run starts at the copy of
            // the outline.
            const StagedRun& copy = cells_[deferred.helper].runs.front();
            replace(deferred.helper, copy.file, copy.start);
        }
        trim_scratch();
    }
    if (!flush_staging()) return false;
    deferred_.clear();
    deferred_keys_.clear();
    mesh_workspace_ = ViewportMeshWorkspace();
    return true;
}

void ViewportSceneBuilder::keep_fills_within_load() {
    // With 100 MiB of loaded shapes the merged meshes may keep 164 MiB. The comparison comes first
    // so that the sum cannot wrap.
    fill_budget_.kept_limit = load_bytes_ > std::numeric_limits<uint64_t>::max() - kept_fill_floor
                                  ? std::numeric_limits<uint64_t>::max()
                                  : kept_fill_floor + load_bytes_;
}

// Runs after a fill, so that one huge outline does not hold its memory through the rest. clear()
// would keep the capacity, hence the swap with empty vectors. Up to 4 MiB stays in place and
// spares smaller fills new allocations.
void ViewportSceneBuilder::trim_scratch() {
    constexpr uint64_t keep = uint64_t{4} << 20;
    const uint64_t held = 16 * scratch_vertices_.capacity() + 24 * scratch_triangles_.capacity() +
                          16 * scratch_edges_.capacity() + buffer_.capacity();
    if (held <= keep) return;
    std::vector<ViewportMeshVertex>().swap(scratch_vertices_);
    std::vector<ViewportTriangle>().swap(scratch_triangles_);
    std::vector<ViewportEdge>().swap(scratch_edges_);
    std::vector<uint8_t>().swap(buffer_);
    mesh_workspace_ = ViewportMeshWorkspace();
}

// Keeps a maximum and not a sum, as the scratch vectors hold one fill at a time. A mesh of 1000
// vertices, 1200 triangles and 1000 edges counts 16000 + 28800 + 16000 = 60800 bytes. It has to
// run before trim_scratch empties the vectors.
void ViewportSceneBuilder::note_fill() {
    largest_fill_ = std::max(largest_fill_, 16 * scratch_vertices_.size() + 24 * scratch_triangles_.size() +
                                                16 * scratch_edges_.size());
}

// Sums over the cells read, whether or not the chosen top cell reaches them. Waiting outlines
// count without triangles until fill_deferred has run, so a call before that leaves their fills
// out.
ViewportSceneBuilder::MemoryEstimate ViewportSceneBuilder::memory_estimate() const {
    // Per shape: the scene's geometry record and ring end.
    constexpr uint64_t scene_record = sizeof(ViewportGeometry) + 8;
    MemoryEstimate estimate;
    estimate.largest_fill = largest_fill_;
    estimate.load = load_bytes_;
    for (const Cell& cell : cells_) {
        add_bytes(estimate.scene, cell.geometry_count, scene_record);
        add_bytes(estimate.scene, cell.entry_totals[0], 16);
        add_bytes(estimate.scene, cell.entry_totals[1], 16);
        add_bytes(estimate.scene, cell.entry_totals[2], 24);
        add_bytes(estimate.scene, cell.entry_totals[3], 16);
    }
    return estimate;
}

// Decodes the records of some runs and hands them to consume in staging order. The pointers in
// StagedGeometry lead into buffer_, which the next record overwrites, so consume must copy what it
// wants to keep. False means a failed read, a malformed record or a consumer that stopped.
bool ViewportSceneBuilder::read_runs(const std::vector<StagedRun>& runs, StagedConsumer consume) {
    for (const StagedRun& run : runs) {
        if (run.file >= staging_.size() || !staging_[run.file].file) return false;
        FILE* file = staging_[run.file].file;
        // The stream may last have been written to, and C streams need a flush or a seek between
        // writing and reading.
        if (std::fflush(file) != 0 || ::fseeko(file, static_cast<off_t>(run.start), SEEK_SET) != 0) return false;
        uint64_t at = run.start;
        for (uint64_t k = 0; k < run.count; ++k) {
            uint8_t word[8];
            if (std::fread(word, 1, 8, file) != 8) return false;
            uint64_t payload = 0;
            for (int b = 0; b < 8; ++b) payload |= uint64_t{word[b]} << (8 * b);
            // 88 is the header without its length word. A payload longer than the whole run is
            // refused before buffer_ grows to it.
            if (payload < 88 || payload > run.end - run.start) return false;
            const auto fill = replaced_.empty() ? replaced_.end() : replaced_.find(run.file << 32 | at);
            at += 8 + payload;
            if (fill != replaced_.end()) {
                // An outline filled once the file was read: the fill's
                // record stands in its place.
                const auto [fill_file, fill_start] = fill->second;
                // The stream still has to step over the outline's payload, or the next length word
                // would be read from the middle of it.
                if (::fseeko(file, static_cast<off_t>(payload), SEEK_CUR) != 0 ||
                    !read_staged(fill_file, fill_start, word, 8))
                    return false;
                payload = sidecar::load_u64(word);
                if (payload < 88) return false;
                buffer_.resize(static_cast<size_t>(payload));
                if (!read_staged(fill_file, fill_start + 8, buffer_.data(), payload)) return false;
            } else {
                buffer_.resize(static_cast<size_t>(payload));
                if (std::fread(buffer_.data(), 1, payload, file) != payload) return false;
            }
            const uint8_t* p = buffer_.data();
            auto get = [&](size_t at) {
                uint64_t value = 0;
                for (int b = 0; b < 8; ++b) value |= uint64_t{p[at + b]} << (8 * b);
                return value;
            };
            auto get32 = [&](size_t at) { return static_cast<uint32_t>(get(at) & 0xffffffffu); };
            StagedGeometry g;
            g.layer = {get32(0), get32(4)};
            g.source_type = get32(8);
            const uint32_t form = get32(12);
            if (g.source_type > 3 || form > staged_clockwise_fan) return false;
            g.implicit = form == staged_implicit;
            g.fan = form == staged_fan ? 1 : form == staged_clockwise_fan ? -1 : 0;
            for (int b = 0; b < 4; ++b) g.bounds[b] = static_cast<int64_t>(get(16 + 8 * b));
            g.coordinate_count = get(48);
            g.mesh_vertex_count = get(56);
            g.triangle_count = get(64);
            g.edge_count = get(72);
            g.trailing_value = get(80);
            if (g.implicit) {
                g.code = g.coordinate_count;
                g.coordinate_count = 4;
                if (payload != 88 || g.mesh_vertex_count != 4 || g.triangle_count != 2 || g.edge_count != 4 ||
                    !is_valid_rectangle_code(g.code))
                    return false;
                if (!consume(g)) return false;
                continue;
            }
            if (g.fan) {
                const uint64_t n = g.coordinate_count;
                // n is held against payload / 16 first, so 16 * n cannot wrap. A pentagon fan has
                // a payload of 88 + 80 = 168 bytes and must name 5 vertices, 3 triangles and 5
                // edges.
                if (n < 3 || n > payload / 16 || payload - 88 != 16 * n || g.mesh_vertex_count != n ||
                    g.triangle_count != n - 2 || g.edge_count != n)
                    return false;
                g.coordinates = p + 88;
                if (!consume(g)) return false;
                continue;
            }
            // Counts bounded by the payload, so the sum below cannot wrap.
            if (g.coordinate_count > payload || g.mesh_vertex_count > payload || g.triangle_count > payload ||
                g.edge_count > payload ||
                payload - 88 != 16 * g.coordinate_count + 16 * g.mesh_vertex_count + 24 * g.triangle_count +
                                    16 * g.edge_count)
                return false;
            // The four tables follow the header without gaps. With 5 points, 5 mesh vertices, 3
            // triangles and 5 edges they start at 88, 168, 248 and 320, and the payload ends at
            // 400.
            g.coordinates = p + 88;
            g.mesh_vertices = g.coordinates + 16 * g.coordinate_count;
            g.triangles = g.mesh_vertices + 16 * g.mesh_vertex_count;
            g.edges = g.triangles + 24 * g.triangle_count;
            if (!consume(g)) return false;
        }
        // Stopping anywhere but at the end of the run means that its count and its extent
        // disagree, and then the records cannot be relied on.
        if (::ftello(file) != static_cast<off_t>(run.end)) return false;
    }
    return true;
}

// A binary search in layer_keys_, which must be sorted and already filled by build. For a key that
// is not in the list it would give the place of the next one; add_geometry and add_label register
// their layers, so staged shapes and labels find theirs.
uint64_t ViewportSceneBuilder::layer_index(const Layer& key) const {
    return static_cast<uint64_t>(std::lower_bound(layer_keys_.begin(), layer_keys_.end(), key) - layer_keys_.begin());
}

// Scales, snaps and classifies an outline before it is staged. Properties are not kept. The
// contour is in database units from the scaling on, and a coordinate that cannot be scaled ends
// the reading.
bool ViewportSceneBuilder::add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                    const layout::detail::LayoutRepetition& repetition,
                                    const std::shared_ptr<Properties>&, uint64_t position) {
    if (interrupted()) return false;
    ViewportGeometryItem item;
    item.layer = layer;
    item.trailing_value = position;
    Contour& contour = item.contour;
    contour.resize(points.size());
    for (size_t k = 0; k < points.size(); ++k)
        if (!scale_point(points[k], contour[k], "layout area coordinate")) return false;
    // Snapped as load_layout snaps, so that both draw the same outline.
    if (!layout::snap_area_contour(contour, settings_.grid, error_)) return false;
    if (!is_box) {
        // Scaling and snapping can bring neighbouring points together, so repeated ones are
        // dropped after both and the count is tested after that. A box skips this step.
        remove_repeated_vertices(contour);
        if (contour.size() <= 2) {
            add_note("layout polygon with fewer than three vertices was skipped");
            return true;
        }
    }
    // The shapes load_layout gives: an outline is a polygon, never a circle
    // fitted to it; an axis-aligned box centred on a whole unit is a
    // rectangle; an outline whose lobes cancel is the ground it winds
    // around, in pieces, or nothing.
    const layout::AreaMeasure measure = layout::measure_area(contour);
    if (contour.size() >= 3 && measure.encloses_no_area()) {
        std::vector<Polygon> pieces = wound_region(contour, settings_.grid > 0 ? settings_.grid : 1);
        if (pieces.empty()) {
            add_note("layout polygon without area was skipped");
            return true;
        }
        // The pieces go through add_geometry one by one. Under a repetition each becomes a helper
        // with an array of its own, and they share the position of the element they came from.
        for (Polygon& piece : pieces) {
            ViewportGeometryItem part;
            part.layer = layer;
            part.trailing_value = position;
            part.contour = piece.vertices();
            part.holes = piece.holes();
            if (!add_geometry(cell, part, repetition)) return false;
        }
        return true;
    }
    if (measure.rectangle) item.source_type = static_cast<uint32_t>(ViewportSourceType::rectangle);
    return add_geometry(cell, item, repetition);
}

// Stages a circle as the polygon drawn for it but marks the item, so that stage meshes the ring
// directly and takes the bounds from centre and radius.
bool ViewportSceneBuilder::add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                                      const layout::detail::LayoutRepetition& repetition,
                                      const std::shared_ptr<Properties>&, uint64_t position) {
    if (interrupted()) return false;
    ViewportGeometryItem item;
    if (!scale_point(center, item.center, "OASIS circle center")) return false;
    if (radius < 0) {
        error_.error("OASIS circle radius exceeds the supported range");
        return false;
    }
    // The sums of centre and radius are checked here, after scaling, because stage adds and
    // subtracts them in 64 bits without a test.
    if (!scale(radius, item.radius, "OASIS circle radius") ||
        !layout::checked_range_fits(item.center[0], item.center[1], item.radius, error_))
        return false;
    const Circle circle(item.center, {item.radius, item.radius}, {0, 0}, {0.0, 0.0}, 0.0, 0);
    Polygon polygon = circle.to_polygon(settings_, error_);
    if (error_.has_error()) return false;
    item.layer = layer;
    item.source_type = static_cast<uint32_t>(ViewportSourceType::circle);
    item.contour = polygon.vertices();
    item.circle = true;
    item.trailing_value = position;
    return add_geometry(cell, item, repetition);
}

// Builds the path as an outline, or as a bare centre line when it has no width, and stages the
// result. The width goes through scale in either case; width_scales is just handed on in the form.
bool ViewportSceneBuilder::add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width,
                                    bool width_scales, uint32_t path_type, int64_t begin_extension,
                                    int64_t end_extension, const layout::detail::LayoutRepetition& repetition,
                                    const std::shared_ptr<Properties>&, uint64_t position) {
    if (interrupted()) return false;
    layout::PathForm form;
    form.width_scales = width_scales;
    form.path_type = path_type;
    if (!scale(width, form.width, "layout path width")) return false;
    Contour spine(points.size());
    for (size_t k = 0; k < points.size(); ++k)
        if (!scale_point(points[k], spine[k], "layout path coordinate")) return false;
    if (spine.empty()) {
        error_.error("layout path has no coordinates");
        return false;
    }
    // Path type 4 brings its own end extensions. For other types the two extension arguments are
    // neither scaled nor stored in the form.
    const bool explicit_ends = path_type == 4;
    if (explicit_ends && (!scale(begin_extension, form.begin_extension, "layout path begin extension") ||
                          !scale(end_extension, form.end_extension, "layout path end extension")))
        return false;
    // The outline reaches no farther from the spine than the width and the
    // longer end extension, shortening ones included.
    __int128 reach = form.width;
    if (explicit_ends) {
        // Taken in 128 bits, because the lowest 64-bit value has no negation in 64. Width 10 with
        // extensions -3 and 7 gives a reach of 10 + 7 = 17.
        const __int128 b = form.begin_extension, e = form.end_extension;
        reach += std::max(b < 0 ? -b : b, e < 0 ? -e : e);
    }
    if (!layout::path_span_fits(spine, reach, "layout", error_) ||
        !layout::path_on_grid(spine, form.width, explicit_ends, form.begin_extension, form.end_extension,
                              settings_.grid, "layout", error_))
        return false;
    std::shared_ptr<Path> path;
    // The spine is moved into the path, so the range and grid checks that read it have to come
    // first.
    if (!layout::make_layout_path(std::move(spine), form, settings_.grid, path, error_)) return false;
    ViewportGeometryItem item;
    item.layer = layer;
    item.source_type = static_cast<uint32_t>(ViewportSourceType::path);
    item.trailing_value = position;
    if (path->has_zero_width()) {
        // No outline (markers, guides, the edges of DRC results): drawn
        // along the centre line load_layout's path has.
        path->side_vertices(item.contour, true, settings_, error_, 0.0, 1.0);
        // Tells stage to treat the contour as a run of points for append_line_mesh and to build no
        // polygon from it.
        item.line = true;
    } else {
        item.contour = path->to_polygon(settings_, error_).vertices();
    }
    if (error_.has_error()) return false;
    // A path of no length with flush ends has width but no outline.
    if (item.contour.empty() || (!item.line && item.contour.size() < 3)) {
        add_note("layout path without an outline was skipped");
        return true;
    }
    return add_geometry(cell, item, repetition);
}

// Adds a label at each of the points. Without a repetition the labels go straight into the cell;
// with one, a helper holds a single label and each point becomes a placement of it.
bool ViewportSceneBuilder::add_label(uint64_t cell, Layer layer, const std::vector<Point>& points,
                                     const std::string& text, uint32_t anchor, double rotation,
                                     double magnification, bool x_reflection,
                                     const layout::detail::LayoutRepetition& repetition,
                                     const std::shared_ptr<Properties>&, uint64_t position) {
    if (interrupted() || !cell_exists(cell)) return false;
    add_layer(layer);
    // Takes the owner as an index, since make_helper adds to cells_. The layer is kept as a key
    // because its number in the scene is not settled until build has the full list.
    auto make_label = [&](uint64_t owner, int64_t x, int64_t y) {
        LabelEntry entry{layer, {}};
        ViewportLabel& label = entry.label;
        label.cell = owner;
        label.text = text;
        label.origin = {x, y};
        label.rotation = rotation;
        label.magnification = magnification;
        label.anchor = anchor;
        label.x_reflection = x_reflection;
        label.trailing_value = position;
        cells_[owner].labels.push_back(std::move(entry));
    };
    if (points.empty()) return true;
    if (repetition.kind == layout::detail::LayoutRepetition::single) {
        for (const Point& point : points) {
            Point origin;
            if (!scale_point(point, origin, "layout label coordinate")) return false;
            make_label(cell, origin[0], origin[1]);
        }
        return true;
    }
    // One helper holds the label at its origin; each position places it with
    // the repetition.
    const uint64_t helper = make_helper(true);
    make_label(helper, 0, 0);
    for (const Point& point : points) {
        Entry entry;
        entry.child = helper;
        entry.placement.trailing_value = position;
        // The label lies at (0, 0) in the helper, so the placement's origin is the point itself.
        if (!expand_repetition(point[0], point[1], repetition, entry)) return false;
        cells_[cell].entries.push_back(std::move(entry));
    }
    return true;
}

// Keeps the child by name, as the cell it names may come later in the file. resolve turns the name
// into an index when the hierarchy is walked.
bool ViewportSceneBuilder::add_placement(layout::detail::PlacementEvent& event) {
    if (interrupted() || !cell_exists(event.cell)) return false;
    Entry entry;
    entry.child_name = std::move(event.name);
    entry.placement.rotation = event.rotation;
    entry.placement.magnification = event.magnification;
    entry.placement.x_reflection = event.x_reflection;
    entry.placement.trailing_value = event.position;
    if (!expand_repetition(event.origin[0], event.origin[1], event.repetition, entry)) return false;
    cells_[event.cell].entries.push_back(std::move(entry));
    return true;
}

void ViewportSceneBuilder::set_cell_properties(uint64_t, std::shared_ptr<Properties>&) {}

// Applies the reader's final names and rebuilds the name tables from them. It belongs between the
// last element and build, which finds children and the top cell through these tables. Each string
// is replaced at most once: a new name is not looked up again.
void ViewportSceneBuilder::finish(const std::unordered_map<std::string, std::string>& renames) {
    auto rename = [&](std::string& name) {
        const auto found = renames.find(name);
        if (found != renames.end()) name = found->second;
    };
    if (!renames.empty())
        for (Cell& cell : cells_) {
            if (!cell.helper) rename(cell.name);
            for (LabelEntry& entry : cell.labels) rename(entry.label.text);
            // An entry that already has a child index points to a helper and carries no name to
            // change.
            for (Entry& entry : cell.entries)
                if (entry.child == viewport_no_index) rename(entry.child_name);
        }
    // Named again in cell order with the final names; helpers made while
    // reading keep their names and take part in the uniqueness of later
    // cells.
    source_names_.clear();
    unique_names_.clear();
    duplicate_counts_.clear();
    for (uint64_t i = 0; i < cells_.size(); ++i) {
        Cell& cell = cells_[i];
        if (cell.helper) {
            unique_names_.insert_or_assign(cell.unique_name, i);
            continue;
        }
        // Runs in cell order, so the first of several namesakes claims its name before the later
        // ones, and source_names_ again leads placements to that first cell.
        cell.unique_name = layout::take_unique_name(cell.name, i, unique_names_, duplicate_counts_);
        source_names_.try_emplace(cell.name, i);
    }
}

// Gives the cell an entry places: by index for helpers, by name for cells of the file.
// viewport_no_index comes back for a name that no cell has, and callers test for it by comparing
// with the number of cells.
uint64_t ViewportSceneBuilder::resolve(const Entry& entry) const {
    if (entry.child < cells_.size()) return entry.child;
    const auto found = source_names_.find(entry.child_name);
    return found == source_names_.end() ? viewport_no_index : found->second;
}

// Walks the placements of all cells, whether or not a top cell reaches them. It has to run before
// build, which empties the entries of the cells it puts into the scene.
bool ViewportSceneBuilder::has_reference_cycle() {
    // Depth first with an explicit stack: hierarchies of files can be as deep
    // as they have cells.
    const uint64_t n = cells_.size();
    std::vector<uint8_t> state(n, 0);  // 0 unseen, 1 on the path, 2 done
    struct Frame {
        uint64_t cell;
        size_t next;
    };
    std::vector<Frame> path;
    for (uint64_t start = 0; start < n; ++start) {
        if (state[start] != 0) continue;
        state[start] = 1;
        path.push_back({start, 0});
        while (!path.empty()) {
            const uint64_t cell = path.back().cell;
            const std::vector<Entry>& entries = cells_[cell].entries;
            if (path.back().next == entries.size()) {
                state[cell] = 2;
                path.pop_back();
                continue;
            }
            // The counter moves on before the child is pushed, since push_back may move the
            // frames. On return to this cell the next entry is due.
            const uint64_t child = resolve(entries[path.back().next++]);
            // A finished child is passed over, so a cell shared by two parents is walked once and
            // is no cycle. A child still on the path is one: in A to B to A, B finds A in state 1.
            if (child >= n || state[child] == 2) continue;
            if (state[child] == 1) return true;
            state[child] = 1;
            path.push_back({child, 0});
        }
    }
    return false;
}

// Makes the scene from what was read. With in_memory the records are copied into the scene's
// tables; otherwise the scene gets ranges and summaries, and the shapes stay in the staging files.
// Entries are emptied and labels moved out on the way, so a builder builds once. Null means an
// error, an interrupt or no cell to show.
std::shared_ptr<ViewportScene> ViewportSceneBuilder::build(const std::shared_ptr<Technology>& technology,
                                                           const std::optional<std::string>& top_cell,
                                                           bool in_memory) {
    if (!error_.has_error() && !fill_deferred()) return nullptr;
    flush_notes(error_);
    if (error_.has_error() || cells_.empty()) return nullptr;
    uint64_t top = cells_.size();
    if (top_cell) {
        // The name is looked up among the unique names, so a later cell of a repeated name can be
        // chosen as well. Helpers are in the same table and are turned away.
        const auto found = unique_names_.find(*top_cell);
        if (found == unique_names_.end() || cells_[found->second].helper) {
            error_.error("Viewport top cell '" + *top_cell + "' was not found in the layout.");
            return nullptr;
        }
        top = found->second;
    } else {
        // The unplaced real cell of smallest name; in a cycle, where every
        // cell is placed, the real cell of smallest name.
        std::vector<uint8_t> placed(cells_.size(), 0);
        for (const Cell& cell : cells_)
            for (const Entry& entry : cell.entries) {
                const uint64_t child = resolve(entry);
                if (child < cells_.size()) placed[child] = 1;
            }
        // top equal to the number of cells means that nothing is chosen yet. The first pass takes
        // unplaced cells; the second runs if that found none and takes placed ones too. Of
        // unplaced cells B and A, A becomes the top.
        for (int pass = 0; pass < 2 && top == cells_.size(); ++pass)
            for (uint64_t c = 0; c < cells_.size(); ++c)
                if (!cells_[c].helper && (pass == 1 || !placed[c]) &&
                    (top == cells_.size() || cells_[c].unique_name < cells_[top].unique_name))
                    top = c;
        if (top == cells_.size()) return nullptr;
    }

    // Breadth first from the top cell.
    std::vector<uint64_t> selection{top};
    // Maps a builder index to the place in selection, which is the cell's index in the scene. With
    // top 4 placing 2 and 7, and 2 placing 7, selection is 4, 2, 7; the second meeting with 7 adds
    // nothing, because emplace finds it there.
    std::unordered_map<uint64_t, uint64_t> scene_index{{top, 0}};
    std::set<std::string> missing;
    for (size_t k = 0; k < selection.size(); ++k)
        for (const Entry& entry : cells_[selection[k]].entries) {
            const uint64_t child = resolve(entry);
            if (child >= cells_.size()) {
                if (missing.insert(entry.child_name).second)
                    error_.warning("cell '" + entry.child_name + "' missing in layout");
                continue;
            }
            if (scene_index.emplace(child, selection.size()).second) selection.push_back(child);
        }

    auto scene = std::make_shared<ViewportScene>();
    // layer_index searches this list by halving, so it relies on layers_ giving its keys in
    // ascending order. It must be filled before a layer number is asked for.
    layer_keys_.assign(layers_.begin(), layers_.end());
    auto layer_id = [&](const Layer& key) { return layer_index(key); };
    for (const Layer& key : layer_keys_) scene->layers.push_back(viewport_layer_record(key, technology));

    scene->cells.resize(selection.size());
    if (in_memory) {
        // The tables at their final size at once: growing them record by
        // record costs more than filling them.
        uint64_t totals[5] = {0, 0, 0, 0, 0};
        for (uint64_t c : selection) {
            totals[4] += cells_[c].geometry_count;
            for (int k = 0; k < 4; ++k) totals[k] += cells_[c].entry_totals[k];
        }
        scene->coordinate_table().reserve(totals[0]);
        scene->mesh_vertex_table().reserve(totals[1]);
        scene->triangle_table().reserve(totals[2]);
        scene->edge_table().reserve(totals[3]);
        scene->ring_end_table().reserve(totals[4]);
        scene->geometry.reserve(totals[4]);
    }
    uint64_t geometry_total = 0;
    for (uint64_t i = 0; i < selection.size(); ++i) {
        Cell& source = cells_[selection[i]];
        ViewportCell& cell = scene->cells[i];
        cell.name = source.unique_name;
        // Ranges are a start and a count. They are set in both modes, so records must be written
        // in the order of selection and, within a cell, in staging order for them to fit.
        cell.geometry_range = {geometry_total, source.geometry_count};
        geometry_total += source.geometry_count;
        if (source.geometry_count != 0) {
            cell.bounds = source.bounds;
            cell.bounds_valid = true;
        }
        if (in_memory) {
            auto append = [&](const StagedGeometry& g) {
                if (interrupted()) return false;
                ViewportGeometry record;
                record.cell = i;
                record.layer = layer_id(g.layer);
                record.source_type = g.source_type;
                record.bounds = g.bounds;
                record.trailing_value = g.trailing_value;
                record.implicit = g.implicit;
                record.packed_corner_code = g.code;
                // Staged mesh indices count from the shape's own first vertex, while the scene has
                // one table for all shapes. With 40 vertices already there, triangle 0, 2, 3 is
                // stored as 40, 42, 43. The starts must be noted before the loops below push
                // entries.
                const uint64_t base = scene->mesh_vertex_count();
                record.coordinate_range = {scene->coordinate_count(), g.coordinate_count};
                record.ring_range = {scene->ring_end_count(), g.coordinate_count > 0 ? 1 : 0};
                record.mesh_vertex_range = {base, g.mesh_vertex_count};
                record.triangle_range = {scene->triangle_count(), g.triangle_count};
                record.edge_range = {scene->edge_count(), g.edge_count};
                // An implicit rectangle's entries come from its code; in
                // memory they are stored like any other.
                for (uint64_t k = 0; k < g.coordinate_count; ++k)
                    scene->coordinate_table().push_back(
                        g.implicit ? rectangle_coordinate(g.bounds, g.code, k)
                                   : ViewportCoordinate{sidecar::load_i64(g.coordinates + 16 * k),
                                                        sidecar::load_i64(g.coordinates + 16 * k + 8)});
                // The end of a ring is the coordinate count after its last point, so this has to
                // follow the coordinate loop.
                if (g.coordinate_count > 0) scene->ring_end_table().push_back(scene->coordinate_count());
                for (uint64_t k = 0; k < g.mesh_vertex_count; ++k) {
                    if (g.implicit) {
                        const auto corner = rectangle_mesh_corner(g.bounds, g.code, k);
                        scene->mesh_vertex_table().push_back(
                            {static_cast<double>(corner[0]), static_cast<double>(corner[1])});
                    } else if (g.fan) {
                        scene->mesh_vertex_table().push_back(
                            {static_cast<double>(sidecar::load_i64(g.coordinates + 16 * k)),
                             static_cast<double>(sidecar::load_i64(g.coordinates + 16 * k + 8))});
                    } else {
                        scene->mesh_vertex_table().push_back({sidecar::load_f64(g.mesh_vertices + 16 * k),
                                                              sidecar::load_f64(g.mesh_vertices + 16 * k + 8)});
                    }
                }
                for (uint64_t k = 0; k < g.triangle_count; ++k) {
                    ViewportTriangle triangle;
                    const auto fan_corners = fan_triangle(k, g.fan > 0);
                    for (uint64_t v = 0; v < 3; ++v)
                        triangle[v] = base + (g.implicit ? rectangle_triangle_vertex(g.code, k, v)
                                              : g.fan    ? fan_corners[v]
                                                         : sidecar::load_u64(g.triangles + 24 * k + 8 * v));
                    scene->triangle_table().push_back(triangle);
                }
                for (uint64_t k = 0; k < g.edge_count; ++k) {
                    const std::array<uint64_t, 2> ends =
                        g.implicit ? rectangle_edge(g.code, k)
                        : g.fan    ? fan_edge(k, g.edge_count, g.fan > 0)
                                   : std::array<uint64_t, 2>{sidecar::load_u64(g.edges + 16 * k),
                                                             sidecar::load_u64(g.edges + 16 * k + 8)};
                    scene->edge_table().push_back({base + ends[0], base + ends[1]});
                }
                scene->geometry.push_back(record);
                return true;
            };
            if (!read_runs(source.runs, StagedConsumer(append))) {
                error_.error("Unable to read viewport geometry staging data.");
                return nullptr;
            }
        }

        cell.placement_range.first = scene->placement_count();
        for (Entry& entry : source.entries) {
            if (interrupted()) return nullptr;
            const uint64_t child = resolve(entry);
            // A placement of a cell the file does not have was warned about above and is left out;
            // scene_index has no entry for it.
            if (child >= cells_.size()) continue;
            ViewportPlacement placement = entry.placement;
            placement.parent = i;
            placement.child = scene_index.at(child);
            // Every placement names where its offsets start, so that the
            // offsets of the placements run on without gaps.
            placement.first_explicit_offset = scene->repetition_offsets.size();
            if (placement.explicit_offsets) {
                scene->repetition_offsets.insert(scene->repetition_offsets.end(), entry.offsets.begin(),
                                                 entry.offsets.end());
            }
            // Instance counts can pass 64 bits, so the total stops at the maximum instead of
            // wrapping.
            if (__builtin_add_overflow(scene->instance_count, placement.instance_count(), &scene->instance_count))
                scene->instance_count = std::numeric_limits<uint64_t>::max();
            scene->placement_table().push_back(placement);
        }
        source.entries = {};
        cell.placement_range.second = scene->placement_count() - cell.placement_range.first;

        cell.label_range.first = scene->labels.size();
        for (LabelEntry& entry : source.labels) {
            entry.label.cell = i;
            entry.label.layer = layer_id(entry.layer);
            const int64_t x = entry.label.origin[0], y = entry.label.origin[1];
            // A label widens the bounds by its origin alone; the extent of its text is not
            // counted. In a cell without shapes the first label starts the box.
            cell.bounds = widen(cell.bounds, cell.bounds_valid, {x, y, x, y});
            cell.bounds_valid = true;
            scene->labels.push_back(std::move(entry.label));
        }
        source.labels = {};
        cell.label_range.second = scene->labels.size() - cell.label_range.first;
    }

    if (interrupted(Ask::now)) return nullptr;
    if (!finish_bounds(*scene)) {
        error_.error(cycle_message);
        return nullptr;
    }
    // Position i holds the builder's index of scene cell i, which leads from a cell of the scene
    // back to its staged runs. selection is empty from here on.
    output_cells_ = std::move(selection);
    if (in_memory) {
        scene->assign_geometry_slots();
        scene->build_pick_grids(interrupt_);
        if (interrupted(Ask::now)) return nullptr;
        scene->build_distinct_layer_lists(interrupt_);
    } else {
        // What the sidecar writer cannot find in the scene's records.
        scene->distinct_layers.resize(output_cells_.size());
        for (uint64_t i = 0; i < output_cells_.size(); ++i) {
            // These layers come from staged shapes, so a layer that has labels alone in this cell
            // is not in its list.
            for (const Layer& key : cells_[output_cells_[i]].distinct_layers)
                scene->distinct_layers[i].push_back(layer_id(key));
            std::sort(scene->distinct_layers[i].begin(), scene->distinct_layers[i].end());
        }
    }
    if (interrupted(Ask::now)) return nullptr;
    // The depth is put back after the call, so the value the scene had before it stands whatever
    // summarise_hierarchy writes there.
    const uint64_t depth = scene->hierarchy_depth;
    scene->summarise_hierarchy();
    scene->hierarchy_depth = depth;
    // An interrupt during the last step must not hand out a half-summarised scene, so it is asked
    // about once more.
    return interrupted(Ask::now) ? nullptr : scene;
}

}  // namespace zelk
