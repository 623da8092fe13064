#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Box.hpp"
#include "geometry/Contour.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Structure.hpp"

namespace zelk {

class JsonTree;
class Store;
class Qlf6Stream;
class QlfStream;

// Planar structure of one outer contour and any number of holes. Once
// normalised the outer contour runs counter-clockwise and the holes clockwise,
// so the area is the sum of the signed contour areas. Measures are cached
// lazily, so a polygon is used by one thread at a time.
class Polygon : public Structure {
public:
    Polygon() noexcept : Structure(TypeId::Polygon, Kind::Polygon) {}
    // Takes the contours and cleans them: snapped to `grid`, repeated vertices
    // dropped.
    Polygon(Contour outer, std::vector<Contour> holes, int64_t grid);
    // Tag of the constructor below.
    struct OnGrid {};
    // Takes an outer contour whose vertices are multiples of `grid` already,
    // which snapping would leave as they are: only repeated vertices are
    // dropped.
    Polygon(Contour outer, int64_t grid, OnGrid);
    // Tag of the constructor below.
    struct Cleaned {};
    // Takes an outer contour on `grid` and free of repeated vertices (the
    // last one differs from the first too) as it is.
    Polygon(Contour outer, int64_t grid, Cleaned);
    // Copies keep the cached measures; the base part gets a fresh identifier.
    Polygon(const Polygon& other);
    Polygon(Polygon&& other) noexcept;
    Polygon& operator=(const Polygon& other);
    Polygon& operator=(Polygon&& other) noexcept;
    ~Polygon() override;

    const Contour& vertices() const noexcept { return outer_; }
    const std::vector<Contour>& holes() const noexcept { return extra_ ? extra_->holes : no_holes_; }
    // Whether snapping to `grid` is known to leave the contours as they are
    // (then to_polygon gives a plain copy).
    bool on_grid(int64_t grid) const noexcept;

    // Keeps `box` as the cached box: for callers that measured the outer
    // contour as it stands already, which `box` must be the box of.
    void keep_bounds(const Bounds& box) const noexcept {
        bounds_ = box;
        bounds_valid_ = true;
    }

    // Snaps every vertex to the grid, drops repeated vertices and empties
    // every cache.
    void snap_to_grid(int64_t grid);
    // Orients the outer contour counter-clockwise and rebuilds the holes as
    // clockwise contours inside it (on the grid); false for an invalid polygon
    // (zero area, zero-area hole, or holes splitting it), which is then left
    // without holes.
    bool normalize(int64_t grid);
    // normalize with the signed area of the outer contour known.
    bool normalize(int64_t grid, const Int128& outer_area);
    // Drops vertices inside straight runs; returns how many.
    uint64_t remove_collinear();
    // Rounds every corner with arcs of the given radius (database units).
    void fillet(int64_t radius, const Settings& settings, ErrorHandler& error);

    // Hole bounding boxes, in hole order.
    std::vector<Bounds> boxes_of_holes() const;
    // On a hole's boundary counts as in the hole.
    bool point_in_holes(const Point& point, ErrorHandler& error) const;
    // On the outer boundary counts as inside, on a hole's boundary as outside.
    bool contains(const Point& point, bool holes_ignored, ErrorHandler& error) const;

    // The same contours point by point from the same start, holes in order.
    bool operator==(const Polygon& other) const { return outer_ == other.outer_ && holes() == other.holes(); }

    bool append_content_key(std::string& key, ContentKeyTable& table) const override;
    std::string str(bool repr) const override;

    std::shared_ptr<Structure> copy(const Settings& settings) const override;
    Polygon to_polygon(const Settings& settings, ErrorHandler& error) const override;
    Int128 area(const Settings& settings, ErrorHandler& error) const override;
    int64_t perimeter(const Settings& settings, ErrorHandler& error) const override;
    Bounds bounds(const Settings& settings, ErrorHandler& error) const override;
    bool is_empty(const Settings& settings, ErrorHandler& error) const override;
    void transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                   const Settings& settings, ErrorHandler& error) override;
    void translate(const Point& translation, const Settings& settings, ErrorHandler& error) override;
    std::vector<Interval> slice(int axis, int64_t position, const Settings& settings, ErrorHandler& error) override;
    std::string svg(const std::string& class_name, bool fragment, const Settings& settings,
                    ErrorHandler& error) const override;

    // Measures without an error handler; none of them reports anything.
    Int128 area() const;
    int64_t perimeter() const;
    Bounds bounds() const;

private:
    // Kept small: a loaded layout holds millions of polygons, most of a few
    // vertices and without holes. Such a polygon is the base, the grid, the
    // outer contour and its cached box; the holes and the other measures go
    // to a side block made only for polygons with holes, or for those large
    // enough that recomputing their area or perimeter costs more than the
    // block.
    struct Extra {
        std::vector<Contour> holes;
        // Valid while its length equals the number of holes.
        std::vector<Bounds> hole_boxes;
        // The area in 8-byte words: an Int128 member would align the block to 16.
        uint64_t area_low = 0;
        uint64_t area_high = 0;
        int64_t perimeter = 0;
        bool area_negative = false;
        bool area_valid = false;
        bool perimeter_valid = false;

        Int128 stored_area() const noexcept {
            return Int128((Int128::Magnitude{area_high} << 64) | area_low, area_negative);
        }
        void store_area(const Int128& value) noexcept {
            area_low = static_cast<uint64_t>(value.magnitude());
            area_high = static_cast<uint64_t>(value.magnitude() >> 64);
            area_negative = value.negative();
            area_valid = true;
        }
    };

    // Outer contours of at least this many vertices keep their area and
    // perimeter once computed.
    static constexpr size_t cached_measure_vertices = 256;

    void clear_cache() noexcept;
    const std::vector<Bounds>& hole_boxes() const;
    // Replaces the validated holes by the holes of the outer region minus them.
    bool subtract_holes(std::vector<Polygon>& hole_polygons, int64_t grid);
    // The side block, made when missing.
    Extra& extra() const;
    // The side block where measures are cached; null for small polygons
    // without holes.
    Extra* measure_cache() const;
    std::vector<Contour>& mutable_holes();
    void set_grid(int64_t grid) noexcept;
    // Drops the side block once it holds nothing.
    void release_empty_extra() noexcept;

    // Right after the base's one-byte members.
    mutable bool bounds_valid_ = false;
    // Grid every vertex is known to lie on; 0 when unknown (also for grids
    // beyond 32 bits, which then snap again on copy, to the same contours).
    uint32_t grid_ = 0;
    Contour outer_;
    mutable std::unique_ptr<Extra> extra_;
    mutable Bounds bounds_{};

    static const std::vector<Contour> no_holes_;
};

// Design-file record (type 14, class version 0): the outer contour and the
// holes as delta-coded point lists. The reader cleans, but does not normalise.
bool qlf_write(QlfStream& stream, std::ostream& out, const Polygon& polygon, ErrorHandler& error);
std::shared_ptr<Polygon> qlf_read(QlfStream& stream, ErrorHandler& error, Polygon*);
// The polygon form of an older planar-structure record (after its kind
// byte), trailer included; snapped to the stream's grid. Empty, without a
// report, for a record marked empty.
std::shared_ptr<Polygon> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Polygon*);

// JSON form (type 14). The reader records a type mismatch and returns
// nothing; missing keys throw the JSON library's exceptions. The contours are
// cleaned, not normalised.
JsonTree json_write(Store& store, const Polygon& polygon, ErrorHandler& error);
std::shared_ptr<Polygon> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Polygon*);

}  // namespace zelk
