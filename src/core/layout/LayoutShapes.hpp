#pragma once
#include <cstdint>
#include <memory>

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

// Whether a filled area, scaled and snapped, that would become a Polygon (not
// a Rectangle) encloses no area, which a Polygon cannot have: a contour that
// folds onto itself, or crosses itself so that its lobes cancel. False too
// for spans or areas beyond the supported ranges, which building the
// structure reports.
bool encloses_no_area(const Contour& contour);

// The structure of a filled area already scaled and snapped to `grid`, in
// place: a Rectangle as above, otherwise a Polygon of an exact copy of
// `contour`, which the caller keeps. The structure shares `properties`.
bool area_to_structure(const std::shared_ptr<Properties>& properties, const Contour& contour, int64_t grid,
                       std::shared_ptr<Structure>& out, ErrorHandler& errors);

}  // namespace zelk::layout
