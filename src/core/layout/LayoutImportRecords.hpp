#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"
#include "layout/EventSink.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

// A placement as the reader delivered it, kept until components are built:
// the placed cell's name and any repetition are indices into the builder's
// tables, so that the record of a single placement stays small.
struct PlacementRecord {
    static constexpr uint32_t single = UINT32_MAX;

    // Handle of the containing cell.
    uint64_t cell = 0;
    Point origin{{0, 0}};
    double rotation = 0.0;
    double magnification = 1.0;
    std::shared_ptr<Properties> properties;
    uint32_t name = 0;
    // Index into the builder's repetitions; `single` for none.
    uint32_t repetition = single;
    uint32_t source_kind = detail::PlacementEvent::gdsii_single;
    bool x_reflection = false;
};

// Where a placement came from; it only chooses the wording of coordinate
// errors.
enum class CoordinateSource : uint32_t { gdsii_sref = 0, gdsii_aref = 1, oasis_placement = 2 };

// What a path element is beside its spine, in database units: the full
// width, whether it scales, the path type (0 flush, 1 round, 2 half-width
// extensions, 4 explicit extensions) and, for type 4, the extensions.
struct PathForm {
    int64_t width = 0;
    bool width_scales = true;
    uint32_t path_type = 0;
    int64_t begin_extension = 0;
    int64_t end_extension = 0;

    bool operator==(const PathForm&) const = default;
};

// One filled shape relative to an origin, in database units. A circle (only
// a circle record of the file is one) keeps a single contour entry: the
// radius and a minimum vertex count, 0. A path keeps its spine as the contour, from
// its first point, which is the origin.
struct ShapeKey {
    bool is_rectangle = false;
    bool is_circle = false;
    Layer layer;
    Contour contour;
    std::shared_ptr<Properties> properties;
    std::optional<PathForm> path;
};

// Everything of a placement but its origin.
struct PlacementKey {
    std::string name;
    double rotation = 0;
    double magnification = 1;
    bool x_reflection = false;
    std::shared_ptr<Properties> properties;
};

// Repeated shapes or placements of one cell that differ only in their origin.
struct CompactionGroup {
    std::variant<ShapeKey, PlacementKey> key;
    // Placement origins in file units, shape origins in database units.
    std::vector<Point> origins;
};

// A regular array of origins, laid out like a reference's repetition: instance
// i lies at (x + (i mod columns) * spacing_x, y + (i div columns) * spacing_y).
struct Lattice {
    int64_t x = 0;
    int64_t y = 0;
    uint32_t columns = 1;
    uint32_t rows = 1;
    int64_t spacing_x = 0;
    int64_t spacing_y = 0;
};

// Origins of one compaction group on a lattice, kept by their generators
// instead of one by one, in database units: instance (i, j) lies at
// origin + i * column_step + j * row_step. Instance (0, 0) went in as an
// ordinary origin before; the lattice holds the others.
struct OriginLattice {
    uint64_t group = 0;
    Point origin{0, 0};
    Point column_step{0, 0};
    Point row_step{0, 0};
    uint32_t columns = 1;
    uint32_t rows = 1;

    uint64_t count() const noexcept { return uint64_t{columns} * rows - 1; }
};

}  // namespace zelk::layout
