// Minimal bodies of the outline, transform and text members so that the path
// model links; the outline, transform and text work replaces this file.
#include <string>

#include "geometry/Transform.hpp"
#include "path/Path.hpp"

namespace zelk {

void Path::side_vertices(Contour&, bool, ErrorHandler&, double, double) const {}

Polygon Path::to_polygon(ErrorHandler&) const { return polygon_cache_; }

Int128 Path::area(ErrorHandler& error) const { return to_polygon(error).area(); }

int64_t Path::perimeter(ErrorHandler& error) const { return to_polygon(error).perimeter(); }

Bounds Path::bounds(ErrorHandler& error) const { return to_polygon(error).bounds(); }

std::vector<Interval> Path::slice(int axis, int64_t position, ErrorHandler& error) {
    Polygon outline = to_polygon(error);
    return outline.slice(axis, position, error);
}

std::string Path::svg(const std::string& class_name, bool fragment, ErrorHandler& error) const {
    return to_polygon(error).svg(class_name, fragment, error);
}

void Path::transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                     ErrorHandler&) {
    clear_caches();
    for (auto& section : path_sections_) section->transform(translation, x_reflection, rotation, scaling);
    end_position_ = transform_point(end_position_, translation, rotation, scaling, x_reflection);
}

void Path::translate(const Point& translation, ErrorHandler& error) { transform(translation, 0.0, 1.0, false, error); }

std::string Path::str(bool) const { return "Path"; }

}  // namespace zelk
