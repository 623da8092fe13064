#pragma once
#include <cstdint>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/PyRef.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk::python {

// Converters between Python values and the vertices and triangles of solids.
// Callers detect failure by a pending Python error (or a false result);
// messages take the argument name where they show '%s'.

using Vec3 = Vector<double, 3>;

// A sequence of exactly three numbers (user units). None or null: (0, 0, 0),
// with TypeError "'%s' cannot be 'None'." when `required`.
Vec3 vector3_from_python(PyObject* object, const char* name, bool required);

// A triangle: a sequence of exactly three integers (anything with __index__)
// that fit unsigned 64 bits. None or null: (0, 0, 0), with TypeError when
// `required`.
Triangle index3_from_python(PyObject* object, const char* name, bool required);

// Vertices as database units: a 2-D numeric NumPy array with three columns is
// read as a whole (float64 arrays in row order without a copy), anything else
// item by item with vector3_from_python ("Error parsing item '%s[%zd]'."). A
// coordinate that is not finite or beyond the coordinate range raises
// ValueError. None gives no vertices (TypeError when `required`).
bool vertex3_list_from_python(PyObject* object, const char* name, bool required, std::vector<Point3>& out);

// Triangles: a 2-D integer NumPy array with three columns is read as a whole
// (signed arrays must hold no negative index), anything else item by item
// with index3_from_python, with the messages of vertex3_list_from_python.
bool index3_list_from_python(PyObject* object, const char* name, bool required, std::vector<Triangle>& out);

// ValueError naming the first triangle with an index beyond `vertex_count`
// vertices; true when there is none.
bool indices_within(const std::vector<Triangle>& triangles, size_t vertex_count, const char* name);

// New (n, 3) float64 array of database-unit points in user units, or null
// with MemoryError "Unable to create return array.".
PyObject* points3_to_numpy(const std::vector<Point3>& points);
// New (m, 3) uint64 array of the triangles, or null as above.
PyObject* triangles_to_numpy(const std::vector<Triangle>& triangles);

}  // namespace zelk::python
