#pragma once
#include <cstdint>
#include <memory>

#include "geometry/Box.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Structure.hpp"
#include "layout/LayoutImportRecords.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {
class Path;
class PathInterpolator;
}

namespace zelk::layout {

// Constant profiles the paths of one load share: most path elements have no
// offset and one of few widths, and two profiles of their own would be a
// third of a loaded path. A section copies a shared profile before changing
// it (PathSection::own_profiles).
struct SharedPathProfiles {
    std::shared_ptr<PathInterpolator> zero;
    std::shared_ptr<PathInterpolator> width;
    int64_t width_value = 0;
};

// The path of a path element: `spine` in database units, checked against the
// coordinate range and the path grid. False with an error recorded when the
// path builder refuses it. With `shared`, the path's profiles come from there.
bool make_layout_path(Contour spine, const PathForm& form, int64_t grid, std::shared_ptr<Path>& out,
                      ErrorHandler& errors, SharedPathProfiles* shared = nullptr);

// The structure of an imported shape moved to (x, y): a Path for a path key,
// a Circle for a circle key, a Rectangle for an axis-aligned box whose centre lies on a whole
// database unit, a Polygon snapped to `grid` otherwise. The structure shares
// the key's properties unless `copy_properties` asks for its own copy. False,
// with an error recorded, when a coordinate, span or area leaves the ranges
// the structures support.
// With `contour_on_grid`, the key's vertices are known to be multiples of
// `grid` with (x, y) as well, and a polygon is not snapped again.
bool shape_to_structure(const ShapeKey& shape, int64_t x, int64_t y, std::shared_ptr<Structure>& out,
                        bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid = false);
// The same, taking the contour over instead of copying it.
bool shape_to_structure(ShapeKey&& shape, int64_t x, int64_t y, std::shared_ptr<Structure>& out,
                        bool copy_properties, int64_t grid, ErrorHandler& errors, bool contour_on_grid = false);

// A filled area scaled and snapped in place, measured once for what it
// becomes: its box; whether it is a Rectangle (an axis-aligned box whose
// centre lies on a whole database unit); otherwise, when its spans stay
// within the coordinate range (`measured`), its exact signed area.
struct AreaMeasure {
    Bounds box;
    bool rectangle = false;
    bool measured = false;
    Int128 area;

    // A Polygon of this contour would enclose no area, which no Polygon may:
    // an outline that folds onto itself, or crosses itself so that its lobes
    // cancel.
    bool encloses_no_area() const noexcept { return !rectangle && measured && area.is_zero(); }
};
AreaMeasure measure_area(const Contour& contour);
// The same with the contour's box known, and its area when `area` is given.
AreaMeasure measure_area(const Contour& contour, const Bounds& box, const Int128* area = nullptr);

// The structure of a filled area already scaled and snapped to `grid`, in
// place, and measured: a Rectangle as above, otherwise a Polygon of
// `contour` (`repeats_removed` when it holds no vertex equal to the one
// before). A buffer with little room to spare becomes the polygon's, leaving
// `contour` empty; the polygon takes an exact copy of others. The structure
// shares `properties`.
bool area_to_structure(const std::shared_ptr<Properties>& properties, Contour& contour, const AreaMeasure& measure,
                       bool repeats_removed, int64_t grid, std::shared_ptr<Structure>& out, ErrorHandler& errors);

}  // namespace zelk::layout
