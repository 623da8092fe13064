// The module function _manhatan_path: the corner points of an axis-aligned
// polyline between two points, shaped by waypoints and by the axes along
// which it leaves its first point and reaches its last.
#include <algorithm>
#include <cmath>
#include <vector>

#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Registry.hpp"
#include "object/TextStream.hpp"

namespace zelk::python {

namespace {

// Turns two points, two optional end axes and a waypoint list into the corner points of an
// axis-aligned path. The waypoints, given as coordinates or as points, first become one list of
// corners in integer database units; `walk` then links these with horizontal and vertical legs and
// merges collinear ones. When the end axis alone is fixed, the path is built backwards from the
// second point and reversed at the end.
int sign_of(int64_t v) { return (v > 0) - (v < 0); }

// Issues the skip warning for `vertex`; false when it became an exception.
bool warn_skipped(const Point& vertex) {
    TextStream text;
    text << "Skipped point " << Vec2{to_user_units(vertex[0]), to_user_units(vertex[1])} << " from route";
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 2) == 0;
}

// Walks the corner points from `start` along `axis` first, merging
// collinear moves; false with a Python error.
bool walk(const Point& start, int axis, const std::vector<Point>& points, std::vector<Point>& vertices) {
    vertices.assign(1, start);
    Point cur = start;
    // Sign of the last segment, which runs along `axis`; 0 before the first move. A sum of 0 with
    // the next move's sign therefore means turning straight back.
    int dir = 0;
    for (const Point& p : points) {
        const int other = 1 - axis;
        if (cur[axis] != p[axis]) {
            const int s = p[axis] > cur[axis] ? 1 : -1;
            if (dir + s == 0) {
                if (cur[other] == p[other]) {
                    // A reversal on the same line drops the corner: from (0,0) through (10,0) to
                    // (4,0), the vertex (10,0) is reported and overwritten with (4,0).
                    if (!warn_skipped(vertices.back())) return false;
                    cur[axis] = p[axis];
                    vertices.back() = cur;
                    // The shortened segment may point either way or have no length, so its sign is
                    // taken again from the vertex before it: ending at (-3,0) instead of (4,0)
                    // gives -1.
                    dir = vertices.size() > 1 ? sign_of(cur[axis] - vertices[vertices.size() - 2][axis]) : 0;
                } else {
                    // Running back along the last segment: step aside first.
                    cur[other] = p[other];
                    // With a last segment from (0,0) to (10,0) and the target (4,5), this adds
                    // (10,5) and then (4,5). The last segment runs along `axis` again, so `axis`
                    // stays.
                    vertices.push_back(cur);
                    cur[axis] = p[axis];
                    vertices.push_back(cur);
                    dir = s;
                }
            } else {
                cur[axis] = p[axis];
                // The start vertex must survive, so the first move appends; a later one in the
                // same direction stretches the last segment.
                if (vertices.size() == 1)
                    vertices.push_back(cur);
                else
                    vertices.back() = cur;
                dir = s;
            }
        }
        // The rest of the offset is covered across `axis`, which then becomes the current axis. A
        // target equal to `cur` adds no vertex.
        if (cur[other] != p[other]) {
            dir = sign_of(p[other] - cur[other]);
            cur[other] = p[other];
            axis = other;
            vertices.push_back(cur);
        }
    }
    return true;
}

PyObject* manhatan_path_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 5) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 5 arguments.");
        return nullptr;
    }
    Point c1, c2;
    if (!point_from_python(PyTuple_GET_ITEM(args, 0), "center1", true, c1) ||
        !point_from_python(PyTuple_GET_ITEM(args, 1), "center2", true, c2))
        return nullptr;
    // -1 is a valid value for a free axis as well as the error result of PyLong_AsLong, so the
    // exception state decides.
    const long start_axis = PyLong_AsLong(PyTuple_GET_ITEM(args, 2));
    if (start_axis == -1 && PyErr_Occurred()) return nullptr;
    const long end_axis = PyLong_AsLong(PyTuple_GET_ITEM(args, 3));
    if (end_axis == -1 && PyErr_Occurred()) return nullptr;
    // Values above 1 count as 1, the y axis. Negative ones are kept, so k1 and k2 may index a
    // point only where their axis is fixed.
    const int k1 = static_cast<int>(std::min(start_axis, 1L));
    const int k2 = static_cast<int>(std::min(end_axis, 1L));

    // A flat list of coordinates, else a list of points.
    PyObject* waypoints = PyTuple_GET_ITEM(args, 4);
    std::vector<int64_t> values;
    std::vector<Point> corners;
    bool coordinate_form = true;
    {
        std::vector<double> numbers = parse_double_vector(waypoints, "waypoints", true);
        if (PyErr_Occurred()) {
            if (conversion_is_final() || !clear_conversion_failure()) return nullptr;
            coordinate_form = false;
            if (!contour_from_python(waypoints, "waypoints", true, corners)) return nullptr;
        } else {
            if (!reserve_items(values, static_cast<Py_ssize_t>(numbers.size()), "waypoints")) return nullptr;
            for (double v : numbers) {
                int64_t dbu;
                // Integer units make the equality tests in `walk` exact.
                if (!to_database_units(v, "waypoints", dbu)) return nullptr;
                values.push_back(dbu);
            }
        }
    }

    const bool end_anchored = start_axis < 0 && end_axis >= 0;
    int walk_axis = k1;
    std::vector<Point> vertices;
    if (!guarded([&] {
            if (coordinate_form) {
                // Each value is the coordinate reached along the current
                // axis; the axis alternates.
                if (end_anchored) {
                    // From c2 = (10,10) with end axis 0, values {4} and c1 = (0,0), this yields
                    // (4,10) and (4,0); the finished path is (0,0), (4,0), (4,10), (10,10).
                    Point cur = c2;
                    int axis = k2;
                    for (auto it = values.rbegin(); it != values.rend(); ++it) {
                        cur[axis] = *it;
                        corners.push_back(cur);
                        axis = 1 - axis;
                    }
                    cur[axis] = c1[axis];
                    corners.push_back(cur);
                    std::reverse(corners.begin(), corners.end());
                } else {
                    int axis = k1;
                    // With both ends free, a first value equal to the start's y is read as that y,
                    // a move of no length, so the next value is an x.
                    if (start_axis < 0)
                        axis = values.empty() ? (c1[0] == c2[0] ? 1 : 0) : (values.front() == c1[1] ? 1 : 0);
                    walk_axis = axis;
                    Point cur = c1;
                    for (int64_t v : values) {
                        cur[axis] = v;
                        corners.push_back(cur);
                        axis = 1 - axis;
                    }
                    // Taking c2's coordinate on the next axis leaves one straight leg to c2.
                    cur[axis] = c2[axis];
                    corners.push_back(cur);
                }
            }
            std::vector<Point> q;
            Point start = c1;
            if (end_anchored) {
                q.assign(corners.rbegin(), corners.rend());
                q.push_back(c1);
                start = c2;
                walk_axis = k2;
            } else {
                q = corners;
                if (end_axis >= 0) {
                    const Point& r = corners.empty() ? c1 : corners.back();
                    Point m = c2;
                    // This point differs from c2 along k2 at most, so the leg between them arrives
                    // on that axis: from (4,0) to (10,10) with k2 = 0 it is (7,10).
                    m[k2] = (r[k2] + c2[k2]) / 2;
                    q.push_back(m);
                }
                q.push_back(c2);
                if (!coordinate_form && start_axis < 0) walk_axis = q.front()[0] == c1[0] ? 1 : 0;
            }
            if (!walk(start, walk_axis, q, vertices)) return false;
            if (end_anchored) std::reverse(vertices.begin(), vertices.end());
            return true;
        }))
        return nullptr;
    std::vector<Vec2> points;
    points.reserve(vertices.size());
    for (const Point& v : vertices) points.push_back({to_user_units(v[0]), to_user_units(v[1])});
    PyObject* result = vectors_to_numpy(points);
    if (!result) {
        // Whatever error the conversion left is replaced by a MemoryError.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return result;
}

PyMethodDef manhatan_path_methods[] = {
    {"_manhatan_path", manhatan_path_function, METH_VARARGS,
     "_manhatan_path(center1, center2, start_axis, end_axis, waypoints)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions manhatan_path_registration(manhatan_path_methods);

}  // namespace

}  // namespace zelk::python
