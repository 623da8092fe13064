#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"
#include "object/PyRef.hpp"
#include "object/Units.hpp"

namespace zelk::python {

// Converters between Python values and planar coordinates. Unless a result
// says otherwise, callers detect failure by a pending Python error; messages
// take the argument name where they show '%s'.

// A 2-vector argument (complex number or sequence of two numbers) in user
// units. None or null: (0, 0), with TypeError when `required`.
Vec2 vector_from_python(PyObject* object, const char* name, bool required);

// As vector_from_python, but a single number stands for both components.
Vec2 scalar_or_vector_from_python(PyObject* object, const char* name, bool required);

// The integer twins of the two above, for per-side counts: items read with
// PyLong_AsLongLong, so a float is refused. None or null: (0, 0), with
// TypeError when `required`.
std::array<int64_t, 2> int_vector_from_python(PyObject* object, const char* name, bool required);
std::array<int64_t, 2> int_scalar_or_vector_from_python(PyObject* object, const char* name, bool required);

// A user-unit value as database units, llround(value * 100000). Values that
// are not finite or beyond the coordinate range raise ValueError naming the
// argument, so no conversion can overflow.
bool to_database_units(double value, const char* name, int64_t& out);
// Both components of a user-unit vector; false with ValueError.
bool to_database_units(const Vec2& value, const char* name, Point& out);

// vector_from_python followed by the conversion to database units.
bool point_from_python(PyObject* object, const char* name, bool required, Point& out);
// scalar_or_vector_from_python followed by the conversion to database units.
bool scalar_or_point_from_python(PyObject* object, const char* name, bool required, Point& out);

// A Python number in database units, for the number-valued attributes: the
// number check raises TypeError "'<name>' must be a number." (also for a
// deleted attribute, value null).
bool coordinate_from_python(PyObject* value, const char* name, int64_t& out);

// A list of user-unit points: a 2-D numeric NumPy array with two columns is
// read directly; any other sequence item by item with vector_from_python.
std::vector<Vec2> parse_point_vector(PyObject* object, const char* name, bool required);

// parse_point_vector followed by the range-checked conversion to database
// units; false with a Python error.
bool contour_from_python(PyObject* object, const char* name, bool required, Contour& out);

// A sequence of point lists, each converted with contour_from_python; None
// gives no contours (TypeError when `required`).
bool contour_list_from_python(PyObject* object, const char* name, bool required, std::vector<Contour>& out);

// New float64 array [x, y].
PyObject* vector2_to_numpy(const Vec2& point);
// New float64 array of a database-unit point in user units.
PyObject* point_to_numpy(const Point& point);
// New 1-D float64 array holding a copy of the values.
PyObject* double_vector_to_array(const std::vector<double>& values);
// New (n, 2) float64 array of user-unit points.
PyObject* vectors_to_numpy(const std::vector<Vec2>& points);
// New (n, 2) float64 array of a database-unit contour in user units.
PyObject* contour_to_numpy(const Contour& contour);
// Tuple of the minimum and maximum corners as two new float64 arrays.
PyObject* box_to_python(const Box<double, 2>& box);
// Bounds in database units as box_to_python returns them.
PyObject* bounds_to_python(const Bounds& bounds);

}  // namespace zelk::python
