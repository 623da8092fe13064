/*
 * Holds a polygon's contours together with what is derived from them: area, perimeter, boxes and
 * the grid the vertices are known to lie on. snap_to_grid, transform and subtract_holes call
 * clear_cache, which forgets all of that, and set the grid again afterwards. A translation by
 * whole grid steps keeps the measures and shifts the boxes instead. normalize orients the outer
 * contour and, when there are holes, rebuilds the shape through a boolean difference. A known grid
 * lets copy and to_polygon duplicate the polygon without snapping.
 */
#include "geometry/Polygon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/SvgDocument.hpp"
#include "geometry/Transform.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

constexpr const char* out_of_range_message = "Polygon coordinates exceed the representable range.";

// Appends the value's bytes as they lie in memory, so a key depends on the machine's byte order
// and suits comparison within a process rather than storage.
template <typename T>
void append_raw(std::string& key, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key.append(bytes, sizeof(T));
}

// The leading vertex count marks where this contour ends, so contours written one after another
// cannot run together into the same key as a different split.
void append_contour_key(std::string& key, const Contour& contour) {
    append_raw<int64_t>(key, static_cast<int64_t>(contour.size()));
    for (const Point& p : contour) {
        append_raw<int64_t>(key, p[0]);
        append_raw<int64_t>(key, p[1]);
    }
}

void snap_contour(Contour& contour, const GridSnapper& snap) {
    for (Point& p : contour) {
        p[0] = snap(p[0]);
        p[1] = snap(p[1]);
    }
    // Snapping can move neighbouring vertices onto the same grid point, so repeats are dropped
    // only after all vertices have moved.
    remove_repeated_vertices(contour);
}

// Wrapping sums, which vectorise; a sum overflowed where its sign differs
// from both addends', which the returned word's top bit collects.
[[gnu::always_inline]] inline uint64_t add_wrapping(Point* points, size_t count, uint64_t tx, uint64_t ty) {
    uint64_t overflow = 0;
    for (size_t i = 0; i < count; ++i) {
        Point& p = points[i];
        uint64_t x = static_cast<uint64_t>(p[0]), y = static_cast<uint64_t>(p[1]);
        uint64_t sx = x + tx, sy = y + ty;
        overflow |= ((x ^ sx) & (tx ^ sx)) | ((y ^ sy) & (ty ^ sy));
        p[0] = static_cast<int64_t>(sx);
        p[1] = static_cast<int64_t>(sy);
    }
    return overflow;
}

#if defined(__x86_64__)
// Wider vectors halve the steps of a pass that is otherwise bound by them.
[[gnu::target("avx512f")]] uint64_t add_wrapping_avx512(Point* points, size_t count, uint64_t tx, uint64_t ty) {
    return add_wrapping(points, count, tx, ty);
}
[[gnu::target("avx2")]] uint64_t add_wrapping_avx2(Point* points, size_t count, uint64_t tx, uint64_t ty) {
    return add_wrapping(points, count, tx, ty);
}

uint64_t add_wrapping_plain(Point* points, size_t count, uint64_t tx, uint64_t ty) {
    return add_wrapping(points, count, tx, ty);
}

using AddWrapping = uint64_t (*)(Point*, size_t, uint64_t, uint64_t);

// Picks the widest version the processor supports, once, on the first call. AVX-512 is asked for
// first because processors that have it support AVX2 as well.
AddWrapping widest_add_wrapping() {
    static const AddWrapping chosen = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &add_wrapping_avx512;
        if (__builtin_cpu_supports("avx2")) return &add_wrapping_avx2;
        return &add_wrapping_plain;
    }();
    return chosen;
}
#endif

// Adds the translation to every vertex; false when some sum had to saturate.
bool translate_contour(Contour& contour, const Point& t) {
    const uint64_t tx = static_cast<uint64_t>(t[0]), ty = static_cast<uint64_t>(t[1]);
#if defined(__x86_64__)
    const uint64_t overflow = widest_add_wrapping()(contour.data(), contour.size(), tx, ty);
#else
    const uint64_t overflow = add_wrapping(contour.data(), contour.size(), tx, ty);
#endif
    // The top bit is set if at least one coordinate overflowed. Otherwise the sums already stored
    // are the result, and one pass was enough.
    if (!(overflow >> 63)) return true;
    // Only then undo the sums and saturate one by one.
    for (Point& p : contour) {
        // Unsigned subtraction wraps just as the addition did, so it restores each old coordinate
        // exactly, including those that overflowed.
        p[0] = static_cast<int64_t>(static_cast<uint64_t>(p[0]) - tx);
        p[1] = static_cast<int64_t>(static_cast<uint64_t>(p[1]) - ty);
    }
    bool clamped = false;
    for (Point& p : contour) {
        for (int i = 0; i < 2; ++i) {
            int64_t sum;
            if (__builtin_add_overflow(p[i], t[i], &sum)) {
                clamped = true;
                // A sum can only overflow when both addends have the same sign, so the sign of the
                // translation tells which limit was passed.
                sum = t[i] > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
            }
            p[i] = sum;
        }
    }
    return !clamped;
}

// Starting from the last vertex includes the closing edge. Differences are taken in 128 bits
// because two 64-bit coordinates can lie further apart than 64 bits hold.
double contour_length(const Contour& contour) {
    double total = 0.0;
    if (contour.empty()) return total;
    const Point* prev = &contour.back();
    for (const Point& p : contour) {
        double dx = static_cast<double>(__int128(p[0]) - (*prev)[0]);
        double dy = static_cast<double>(__int128(p[1]) - (*prev)[1]);
        total += std::sqrt(dx * dx + dy * dy);
        prev = &p;
    }
    return total;
}

// In SVG path data, the coordinate pairs after the first one following M are lines, and z draws
// the closing edge, so no further commands are needed.
void write_svg_contour(std::ostream& out, const Contour& contour) {
    out << 'M';
    for (const Point& p : contour) out << ' ' << to_user_units(p[0]) << ',' << to_user_units(p[1]);
    out << " z";
}

}  // namespace

// Lets holes() return a reference for polygons that have no side block.
const std::vector<Contour> Polygon::no_holes_;

Polygon::Polygon(Contour outer, std::vector<Contour> holes, int64_t grid)
    : Structure(TypeId::Polygon, Kind::Polygon), outer_(std::move(outer)) {
    // The side block is made only when there are holes, and before the snap, so that the holes are
    // snapped along with the outer contour.
    if (!holes.empty()) extra().holes = std::move(holes);
    snap_to_grid(grid);
}

Polygon::Polygon(Contour outer, int64_t grid, OnGrid)
    : Structure(TypeId::Polygon, Kind::Polygon), outer_(std::move(outer)) {
    remove_repeated_vertices(outer_);
    set_grid(grid);
}

// Nothing is checked here: a vertex off the grid would be recorded as on it, and later copies to
// that grid would keep it unsnapped.
Polygon::Polygon(Contour outer, int64_t grid, Cleaned)
    : Structure(TypeId::Polygon, Kind::Polygon), outer_(std::move(outer)) {
    set_grid(grid);
}

Polygon::Polygon(const Polygon& other)
    : Structure(other),
      bounds_valid_(other.bounds_valid_),
      grid_(other.grid_),
      outer_(other.outer_),
      extra_(other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr),
      bounds_(other.bounds_) {}

Polygon& Polygon::operator=(const Polygon& other) {
    if (this != &other) {
        Structure::operator=(other);
        outer_ = other.outer_;
        extra_ = other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr;
        bounds_valid_ = other.bounds_valid_;
        grid_ = other.grid_;
        bounds_ = other.bounds_;
    }
    return *this;
}

Polygon::Polygon(Polygon&& other) noexcept
    : Structure(std::move(other)),
      bounds_valid_(other.bounds_valid_),
      grid_(other.grid_),
      outer_(std::move(other.outer_)),
      extra_(std::move(other.extra_)),
      bounds_(other.bounds_) {
    other.outer_.clear();
}

Polygon& Polygon::operator=(Polygon&& other) noexcept {
    if (this != &other) {
        Structure::operator=(std::move(other));
        outer_ = std::move(other.outer_);
        extra_ = std::move(other.extra_);
        bounds_valid_ = other.bounds_valid_;
        grid_ = other.grid_;
        bounds_ = other.bounds_;
        other.outer_.clear();
    }
    return *this;
}

Polygon::~Polygon() = default;

// Callable on a const polygon because the pointer is mutable: caching a measure may have to create
// the block.
Polygon::Extra& Polygon::extra() const {
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
}

// An existing block is used whatever the polygon's size. Without one, an outer contour of 255
// vertices gets null and its measures are recomputed on each call, while one of 256 gets a new
// block.
Polygon::Extra* Polygon::measure_cache() const {
    if (extra_) return extra_.get();
    return outer_.size() >= cached_measure_vertices ? &extra() : nullptr;
}

std::vector<Contour>& Polygon::mutable_holes() { return extra().holes; }

void Polygon::set_grid(int64_t grid) noexcept {
    // Grids outside 1 to 4294967295 are stored as unknown. A plain cast would turn 4294967301 into
    // 5 and claim a grid the vertices need not lie on.
    grid_ = grid > 0 && grid <= int64_t{std::numeric_limits<uint32_t>::max()} ? static_cast<uint32_t>(grid) : 0;
}

void Polygon::release_empty_extra() noexcept {
    // Large outer contours keep the block even without holes, as the next area or perimeter call
    // would only make it again.
    if (extra_ && extra_->holes.empty() && outer_.size() < cached_measure_vertices) extra_.reset();
}

// Forgets the grid as well as the measures, so a caller that knows the grid must set it
// afterwards. It may also free the side block, which ends the life of references into it, such as
// one to the holes.
void Polygon::clear_cache() noexcept {
    bounds_ = Bounds{};
    bounds_valid_ = false;
    grid_ = 0;
    if (!extra_) return;
    extra_->store_area(Int128());
    extra_->perimeter = 0;
    // Must come after store_area, which marks the area as valid.
    extra_->area_valid = extra_->perimeter_valid = false;
    extra_->hole_boxes.clear();
    release_empty_extra();
}

void Polygon::snap_to_grid(int64_t grid) {
    clear_cache();
    GridSnapper snap(grid);
    snap_contour(outer_, snap);
    if (extra_)
        for (Contour& hole : extra_->holes) snap_contour(hole, snap);
    // Comes last because clear_cache has set the grid to 0; the value is the one the snapper
    // reports.
    set_grid(snap.grid());
}

// An unknown grid matches nothing, not even a request for grid 0. The comparison is made in 64
// bits, so large requests are not cut down to a match.
bool Polygon::on_grid(int64_t grid) const noexcept { return grid_ != 0 && grid_ == grid; }

bool Polygon::normalize(int64_t grid) { return normalize(grid, polygon_area(outer_)); }

bool Polygon::normalize(int64_t grid, const Int128& outer_area) {
    if (outer_area.is_zero()) return false;
    if (outer_area.negative()) {
        std::reverse(outer_.begin(), outer_.end());
        // Reversing the outer contour flips the sign of its share of the cached sum. The box and
        // the perimeter do not depend on direction and stay valid.
        if (extra_) extra_->area_valid = false;
    }
    if (holes().empty()) {
        // Without holes the total area is that of the outer contour, now positive, so the value
        // passed in saves a later pass. It has to be the true area of outer_ for this to hold.
        if (Extra* cache = measure_cache()) cache->store_area(outer_area.abs());
        return true;
    }

    std::vector<Contour>& holes = extra_->holes;
    std::vector<Polygon> hole_polygons;
    hole_polygons.reserve(holes.size());
    for (Contour& hole : holes) {
        // Each hole becomes a polygon of its own, snapped and then turned counter-clockwise as a
        // solid region to subtract. These have no holes, so the recursion ends after one level.
        hole_polygons.emplace_back(std::move(hole), std::vector<Contour>{}, grid);
        if (!hole_polygons.back().normalize(grid)) {
            // The contours moved out so far are gone from the list, so a failure drops all holes
            // rather than leaving a partial set.
            holes.clear();
            clear_cache();
            return false;
        }
    }
    holes.clear();
    // This may free the block that `holes` refers to, so the reference must not be used from here
    // on.
    clear_cache();
    return subtract_holes(hole_polygons, grid);
}

// Expects the hole list to be empty already. With a 10 by 10 outer square, a 2 by 2 hole well
// inside gives one piece with one hole, while a strip from edge to edge gives two pieces and
// false, leaving outer_ as it was.
bool Polygon::subtract_holes(std::vector<Polygon>& hole_polygons, int64_t grid) {
    // The outer region minus the holes must stay one piece; the holes of that
    // piece are the overlapping holes joined and cut back to the outer contour.
    Polygon outer(outer_, {}, grid);
    std::vector<Polygon> pieces = boolean_polygons({std::move(outer)}, hole_polygons, boolean_difference, grid);
    if (pieces.size() != 1) return false;
    Polygon& piece = pieces.front();
    outer_.swap(piece.outer_);
    if (!piece.holes().empty()) mutable_holes().swap(piece.extra_->holes);
    clear_cache();
    // Set after clear_cache, which would otherwise reset it to 0.
    grid_ = piece.grid_;
    return true;
}

// Contours count with their sign: a counter-clockwise square of 100 with a clockwise hole of 4
// gives 96. Before normalize, a clockwise outer contour makes its share negative.
Int128 Polygon::area() const {
    Extra* cache = measure_cache();
    if (cache && cache->area_valid) return cache->stored_area();
    Int128 sum = polygon_area(outer_);
    for (const Contour& hole : holes()) sum += polygon_area(hole);
    if (cache) cache->store_area(sum);
    return sum;
}

int64_t Polygon::perimeter() const {
    Extra* cache = measure_cache();
    if (cache && cache->perimeter_valid) return cache->perimeter;
    double total = contour_length(outer_);
    for (const Contour& hole : holes()) total += contour_length(hole);
    // Adding a half makes the truncating cast round to nearest: 12.4 becomes 12 and 12.5 becomes
    // 13. Totals of 2^63 or more would be undefined in the cast and give the maximum instead.
    total += 0.5;
    const int64_t result =
        total < 9223372036854775808.0 ? static_cast<int64_t>(total) : std::numeric_limits<int64_t>::max();
    if (cache) {
        cache->perimeter = result;
        cache->perimeter_valid = true;
    }
    return result;
}

Bounds Polygon::bounds() const {
    if (!bounds_valid_) {
        // Only the outer contour is measured, as the holes of a normalised polygon lie inside it.
        bounds_ = bounding_box(outer_);
        bounds_valid_ = true;
    }
    return bounds_;
}

Int128 Polygon::area(const Settings&, ErrorHandler&) const { return area(); }
int64_t Polygon::perimeter(const Settings&, ErrorHandler&) const { return perimeter(); }
Bounds Polygon::bounds(const Settings&, ErrorHandler&) const { return bounds(); }

bool Polygon::is_empty(const Settings&, ErrorHandler&) const { return outer_.empty() || area().is_zero(); }

void Polygon::transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                        const Settings& settings, ErrorHandler& error) {
    // Quarter turns and moves by whole grid steps keep vertices on the grid
    // and distinct, so there is nothing to snap afterwards.
    const bool stays_on_grid = on_grid(settings.grid) && transform_is_exact(rotation, scaling) &&
                               translation[0] % grid_ == 0 && translation[1] % grid_ == 0;
    const GridSnapper snap(stays_on_grid ? 1 : settings.grid);
    // The grid is kept in a local because clear_cache sets grid_ to 0 before set_grid needs it.
    // on_grid comes first in the test above, so the remainders are never taken by zero.
    const int64_t grid = stays_on_grid ? grid_ : settings.grid;
    // Rounding may make neighbours equal; the placement says where.
    bool repeats = false;
    // `repeats` gathers over all contours, and `&=` evaluates its right side even after a failure,
    // so every hole is transformed along with the outer contour.
    bool fits = transform_points_in_place(outer_, translation, rotation, scaling, x_reflection, snap, repeats);
    if (extra_)
        for (Contour& hole : extra_->holes)
            fits &= transform_points_in_place(hole, translation, rotation, scaling, x_reflection, snap, repeats);
    if (!fits) error.error(out_of_range_message);
    // A reflection flips the orientation; a negative scaling is a half turn and does not.
    if (x_reflection) {
        std::reverse(outer_.begin(), outer_.end());
        if (extra_)
            for (Contour& hole : extra_->holes) std::reverse(hole.begin(), hole.end());
    }
    // Saturated coordinates still need their snap.
    if (!fits && stays_on_grid) {
        snap_to_grid(settings.grid);
        return;
    }
    clear_cache();
    if (repeats) {
        remove_repeated_vertices(outer_);
        if (extra_)
            for (Contour& hole : extra_->holes) remove_repeated_vertices(hole);
    }
    set_grid(grid);
}

void Polygon::translate(const Point& translation, const Settings& settings, ErrorHandler& error) {
    // With a grid of 5, a move by (10, -15) leaves no remainder and stays on the grid; a move by
    // (12, 0) leaves 2 and has to snap.
    const bool stays_on_grid =
        on_grid(settings.grid) && translation[0] % grid_ == 0 && translation[1] % grid_ == 0;
    bool fits = translate_contour(outer_, translation);
    if (extra_)
        for (Contour& hole : extra_->holes) fits &= translate_contour(hole, translation);
    if (!fits) error.error(out_of_range_message);
    if (fits && stays_on_grid) {
        // Area and perimeter do not change with the position and the boxes
        // move along; no sum overflows, as no vertex did. The grid stays.
        if (bounds_valid_ && !outer_.empty()) bounds_ = {bounds_.min + translation, bounds_.max + translation};
        // Differing lengths mean that the hole boxes have not been computed; they are then left
        // for hole_boxes to build from the moved contours.
        if (extra_ && extra_->hole_boxes.size() == extra_->holes.size())
            for (size_t i = 0; i < extra_->holes.size(); ++i) {
                Bounds& box = extra_->hole_boxes[i];
                if (!extra_->holes[i].empty()) box = {box.min + translation, box.max + translation};
            }
        return;
    }
    snap_to_grid(settings.grid);
}

// A polygon already on the settings' grid copies as it is: snapping it again
// would change nothing.
std::shared_ptr<Structure> Polygon::copy(const Settings& settings) const {
    if (on_grid(settings.grid)) return std::make_shared<Polygon>(*this);
    auto result = std::make_shared<Polygon>(outer_, holes(), settings.grid);
    // A polygon built from contours starts with a new base part, so the properties are brought
    // over by hand; the plain copy above takes the base part along.
    result->copy_properties(*this);
    return result;
}

Polygon Polygon::to_polygon(const Settings& settings, ErrorHandler&) const {
    if (on_grid(settings.grid)) return *this;
    Polygon result(outer_, holes(), settings.grid);
    result.copy_properties(*this);
    return result;
}

// Vertices are written in stored order, so, as with operator==, the same shape started from
// another vertex gives a different key. The grid and cached measures are left out, as they are not
// part of the shape.
bool Polygon::append_content_key(std::string& key, ContentKeyTable&) const {
    append_raw<int32_t>(key, static_cast<int32_t>(kind()));
    append_contour_key(key, outer_);
    append_raw<int64_t>(key, static_cast<int64_t>(holes().size()));
    for (const Contour& hole : holes()) append_contour_key(key, hole);
    return true;
}

std::string Polygon::str(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "Polygon with " << outer_.size() << " vertices and " << holes().size() << " holes";
        return out.str();
    }
    out << "Polygon(vertices=";
    write_user_points(out, outer_);
    out << ", holes=[";
    for (size_t i = 0; i < holes().size(); ++i) {
        if (i > 0) out << ", ";
        write_user_points(out, holes()[i]);
    }
    out << "])";
    return out.str();
}

std::string Polygon::svg(const std::string& class_name, bool fragment, const Settings& settings,
                         ErrorHandler& error) const {
    TextStream out;
    // In fixed notation the precision counts decimals; in the default one it counts significant
    // digits, and 1234.5678 would shrink to 1234.57.
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(6);
    out << "<path class=\"" << class_name << "\" d=\"";
    if (!outer_.empty()) write_svg_contour(out, outer_);
    // Holes go into the same path as the outer contour. Under SVG's default non-zero fill rule,
    // their opposite direction leaves them unpainted.
    for (const Contour& hole : holes()) {
        if (hole.empty()) continue;
        out << ' ';
        write_svg_contour(out, hole);
    }
    out << "\" />";
    if (fragment) return out.str();
    Bounds b = bounds(settings, error);
    Box<double, 2> user{{to_user_units(b.min[0]), to_user_units(b.min[1])},
                        {to_user_units(b.max[0]), to_user_units(b.max[1])}};
    return svg_document(out.str(), user, "", "", 1.0);
}

}  // namespace zelk
