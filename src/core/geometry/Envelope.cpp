/*
 * Finds the convex hull of integer points, and joins the outer contours of several polygons into
 * one hull polygon. convex_hull returns tiny inputs as they are, halves lists beyond the library's
 * limit and passes the rest to library_hull. That converts the points to user units, runs Qhull
 * and rounds the hull vertices back to integers. Input that Qhull reports as singular goes to
 * singular_hull instead.
 */
#include "geometry/Envelope.hpp"

#include <cmath>
#include <cstdio>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include "object/Units.hpp"

namespace zelk {

namespace {

// The hull library counts points in a signed 32-bit integer and needs a little
// headroom; longer lists are split.
constexpr size_t max_library_points = 2147483631;

// The hull library takes user units as products by the inverse factor, as it
// always has: its input rounded otherwise could change the hulls it finds.
constexpr double hull_scale = 1.0 / user_to_database;

// Needs at least one point. The ends of a sloping line are opposite corners of its bounding box,
// so only the diagonal has to be chosen: a point on lo or hi means the rising one. For (0,3),
// (1,2), (3,0) the box is (0,0) to (3,3), no point sits on either corner, and the result is (0,3),
// (3,0).
std::vector<Point> singular_hull(const Point* first, const Point* last) {
    Point lo = *first, hi = *first;
    for (const Point* p = first; p != last; ++p) {
        lo = Point{std::min(lo[0], (*p)[0]), std::min(lo[1], (*p)[1])};
        hi = Point{std::max(hi[0], (*p)[0]), std::max(hi[1], (*p)[1])};
    }
    for (const Point* p = first; p != last; ++p)
        if (*p == lo || *p == hi) return {lo, hi};
    return {Point{lo[0], hi[1]}, Point{hi[0], lo[1]}};
}

std::vector<Point> library_hull(const Point* first, const Point* last) {
    size_t n = static_cast<size_t>(last - first);
    std::vector<coordT> coordinates(2 * n);
    for (size_t i = 0; i < n; ++i) {
        coordinates[2 * i] = static_cast<coordT>(first[i][0]) * hull_scale;
        coordinates[2 * i + 1] = static_cast<coordT>(first[i][1]) * hull_scale;
    }

    qhT state;
    qhT* qh = &state;
    QHULL_LIB_CHECK
    qh_zero(qh, stderr);
    char command[] = "qhull";
    // False leaves the coordinate buffer owned by the vector, which must outlive the walk below
    // because vertex->point refers into it.
    int exit_code = qh_new_qhull(qh, 2, static_cast<int>(n), coordinates.data(), False, command, nullptr, stderr);

    std::vector<Point> result;
    if (exit_code == 0) {
        // In two dimensions the facets are the hull edges; walking from each to
        // its neighbour past the leading vertex goes round counter-clockwise.
        int edges = qh->num_facets;
        result.reserve(static_cast<size_t>(edges));
        facetT* facet = qh->facet_list;
        for (int i = 0; i < edges; ++i) {
            vertexT* vertex;
            // A neighbour is stored at the index of the vertex it lies opposite, so the next edge
            // shares the vertex not taken here and no corner is repeated.
            if (facet->toporient ^ qh_ORIENTclock) {
                vertex = SETfirstt_(facet->vertices, vertexT);
                facet = SETfirstt_(facet->neighbors, facetT);
            } else {
                vertex = SETsecondt_(facet->vertices, vertexT);
                facet = SETsecondt_(facet->neighbors, facetT);
            }
            // Rounding to nearest absorbs the error of the two scalings; truncation would turn
            // 6.9999999 into 6.
            result.push_back(Point{std::llround(vertex->point[0] * user_to_database), std::llround(vertex->point[1] * user_to_database)});
        }
    } else if (exit_code == qh_ERRsingular) {
        result = singular_hull(first, last);
    } else {
        result.assign(first, last);
    }

    // Frees the library's memory on success and failure alike, and only after the walk, since the
    // facets and vertices live in it.
    qh_freeqhull(qh, !qh_ALL);
    int pieces = 0, bytes = 0;
    qh_memfreeshort(qh, &pieces, &bytes);
    if (pieces || bytes)
        std::fprintf(stderr, "Qhull internal warning: did not free %d bytes of long memory (%d pieces)\n", bytes,
                     pieces);
    return result;
}

}  // namespace

std::vector<Point> convex_hull(const Point* first, const Point* last) {
    size_t n = static_cast<size_t>(last - first);
    // This also keeps empty input away from singular_hull, which reads the first point
    // unconditionally.
    if (n <= 3) return std::vector<Point>(first, last);
    if (n > max_library_points) {
        // A point inside the hull of its own half cannot be a corner of the whole, so the hull of
        // both partial hulls is the full hull.
        std::vector<Point> joined = convex_hull(first, first + n / 2);
        std::vector<Point> second = convex_hull(first + n / 2, last);
        joined.insert(joined.end(), second.begin(), second.end());
        return convex_hull(joined.data(), joined.data() + joined.size());
    }
    return library_hull(first, last);
}

std::vector<Point> convex_hull(const std::vector<Point>& points) {
    return convex_hull(points.data(), points.data() + points.size());
}

Polygon envelope(const std::vector<std::shared_ptr<Polygon>>& polygons, int64_t grid) {
    size_t count = 0;
    for (const auto& p : polygons) count += p->vertices().size();
    std::vector<Point> points;
    points.reserve(count);
    for (const auto& p : polygons) points.insert(points.end(), p->vertices().begin(), p->vertices().end());
    return Polygon(convex_hull(points), {}, grid);
}

}  // namespace zelk
