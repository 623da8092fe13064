/*
 * Strips repeated neighbours from contours in place, converts points between scaled coordinates
 * and the integer grid, and prints them. Both printers use one bracketed layout; the user-unit one
 * first converts the whole list through points_from_grid.
 */
#include "geometry/Contour.hpp"

#include <ostream>

#include "geometry/Transform.hpp"
#include "object/Units.hpp"

namespace zelk {

void remove_repeated_vertices(Contour& contour) {
    if (contour.size() < 2) return;
    // Most contours have no repeats: find the first before moving anything.
    size_t i = 1;
    while (i < contour.size() && contour[i] != contour[i - 1]) ++i;
    size_t kept = i;
    // Compares with the last point kept, since slots from kept on hold stale input: A, A, B, B
    // stops the search at 1 and ends with kept at 2.
    for (; i < contour.size(); ++i)
        if (contour[i] != contour[kept - 1]) contour[kept++] = contour[i];
    contour.resize(kept);
    // Neighbours differ by now, so one pop is enough: A, B, A becomes A, B. A lone point stays.
    if (contour.size() >= 2 && contour.back() == contour.front()) contour.pop_back();
}

Contour points_to_grid(std::span<const Vector<double, 2>> points, double factor) {
    Contour result;
    result.reserve(points.size());
    for (const Vector<double, 2>& p : points) result.push_back({round_to_int64(p[0] * factor), round_to_int64(p[1] * factor)});
    return result;
}

std::vector<Vector<double, 2>> points_from_grid(std::span<const Point> points) {
    std::vector<Vector<double, 2>> result;
    result.reserve(points.size());
    for (const Point& p : points) result.push_back({to_user_units(p[0]), to_user_units(p[1])});
    return result;
}

void write_user_points(std::ostream& out, std::span<const Point> points) {
    out << '[';
    bool first = true;
    for (const Vector<double, 2>& p : points_from_grid(points)) {
        if (!first) out << ", ";
        first = false;
        out << p;
    }
    out << ']';
}

std::ostream& operator<<(std::ostream& out, const Contour& points) {
    out << '[';
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) out << ", ";
        out << points[i];
    }
    return out << ']';
}

}  // namespace zelk
