/*
 * Defines the Python type for polygons and the conversions that wrap C++ polygons for Python.
 * Construction and both contour setters follow one path: convert the Python input to contours,
 * build a polygon on the configured grid, then normalise it and raise RuntimeError if it is
 * invalid. Methods and getters first fetch the core from the Python object and then work on it
 * directly. A static registration object ties the type to its preparation function, which
 * assembles the method and attribute tables and must run before the type is used.
 */
#include "geometry/PolygonObject.hpp"

#include <utility>
#include <vector>

#include "geometry/GeometryConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Polygon;

namespace {

constexpr const char* created_invalid_message =
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes "
    "are inside the exterior boundary.";
constexpr const char* invalid_message =
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that all holes are "
    "inside the exterior boundary.";

// Only the contours count: two polygons with different properties still compare equal.
bool polygon_equal(const Polygon& a, const Polygon& b) { return a.vertices() == b.vertices() && a.holes() == b.holes(); }

int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"vertices", "holes", nullptr};
    PyObject* vertices_arg = nullptr;
    // Stays null when the argument is omitted, and is passed on like that.
    PyObject* holes_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Polygon", const_cast<char**>(keywords), &vertices_arg,
                                     &holes_arg))
        return -1;
    Contour outer;
    std::vector<Contour> holes;
    // All arguments are converted before the core is installed, so a bad argument leaves self as
    // it was.
    if (!contour_from_python(vertices_arg, "vertices", true, outer)) return -1;
    if (!contour_list_from_python(holes_arg, "holes", false, holes)) return -1;
    const Settings settings = current_settings();
    std::shared_ptr<Polygon> polygon;
    if (!guarded([&] { polygon = std::make_shared<Polygon>(std::move(outer), std::move(holes), settings.grid); }))
        return -1;
    install_core<Polygon>(self, polygon);
    // An invalid polygon stays installed, so its contours can be inspected.
    bool valid = false;
    // Failure has two forms: an exception is turned into a Python error by guarded, while an
    // invalid shape only shows in the result and gets its message below.
    if (!guarded([&] { valid = polygon->normalize(settings.grid); })) return -1;
    if (!valid) {
        PyErr_SetString(PyExc_RuntimeError, created_invalid_message);
        return -1;
    }
    return 0;
}

// New contours snapped, cleaned and normalised in place; the polygon keeps
// its properties, identifier and Python object.
int replace_contours(Polygon& polygon, Contour outer, std::vector<Contour> holes) {
    const Settings settings = current_settings();
    bool valid = false;
    if (!guarded([&] {
            // The assignment below replaces the whole polygon, properties included, so they are
            // copied out first and put back after it. A reference instead of a copy would be
            // overwritten by the assignment.
            auto properties = polygon.properties();
            polygon = Polygon(std::move(outer), std::move(holes), settings.grid);
            polygon.set_properties(std::move(properties));
            valid = polygon.normalize(settings.grid);
        }))
        return -1;
    // By now the new contours are already in the polygon, so after this error the object shows
    // them and not the previous ones.
    if (!valid) {
        PyErr_SetString(PyExc_RuntimeError, invalid_message);
        return -1;
    }
    return 0;
}

PyObject* polygon_get_vertices(PyObject* self, void*) {
    const auto polygon = core_of<Polygon>(self);
    return polygon ? contour_to_numpy(polygon->vertices()) : nullptr;
}

int polygon_set_vertices(PyObject* self, PyObject* value, void*) {
    Contour outer;
    if (!contour_from_python(value, "vertices", true, outer)) return -1;
    // Fetched after the conversion, which may run Python code for a user-defined sequence; the
    // holes read below are then the current ones.
    const auto polygon = core_of<Polygon>(self);
    if (!polygon) return -1;
    // replace_contours takes its contours by value, so the holes passed here are a copy that
    // outlives the assignment over the polygon they came from.
    return replace_contours(*polygon, std::move(outer), polygon->holes());
}

PyObject* polygon_get_holes(PyObject* self, void*) {
    const auto polygon = core_of<Polygon>(self);
    if (!polygon) return nullptr;
    // The arrays first: NumPy arrays are not tracked by the collector, so
    // making them runs no Python code, and every hole is read before the
    // tuple's allocation may start a finaliser that changes the polygon.
    std::vector<PyRef> arrays;
    // Reserving inside guarded turns an allocation failure into a Python error and leaves the
    // push_back calls below, which are outside it, with nothing to allocate.
    if (!guarded([&] { arrays.reserve(polygon->holes().size()); })) return nullptr;
    for (const Contour& hole : polygon->holes()) {
        arrays.push_back(PyRef::steal(contour_to_numpy(hole)));
        // The arrays made so far are released by the vector on this return.
        if (!arrays.back()) return nullptr;
    }
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(arrays.size())));
    if (!tuple) return nullptr;
    // The tuple takes over each reference, so release gives it up from the vector and nothing is
    // counted twice. No step in this loop can fail. A polygon without holes gives an empty tuple.
    for (size_t i = 0; i < arrays.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), arrays[i].release());
    return tuple.release();
}

int polygon_set_holes(PyObject* self, PyObject* value, void*) {
    std::vector<Contour> holes;
    if (!contour_list_from_python(value, "holes", false, holes)) return -1;
    const auto polygon = core_of<Polygon>(self);
    if (!polygon) return -1;
    // Mirror of the vertices setter: the current exterior is copied in and only the holes change,
    // but the exterior is normalised again along with them.
    return replace_contours(*polygon, polygon->vertices(), std::move(holes));
}

PyObject* polygon_fillet(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"radius", nullptr};
    double radius_arg = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d:fillet", const_cast<char**>(keywords), &radius_arg))
        return nullptr;
    // Left unset until to_database_units succeeds, so it must not be read on the failure path.
    int64_t radius;
    if (!to_database_units(radius_arg, "radius", radius)) return nullptr;
    const auto polygon = core_of<Polygon>(self);
    if (!polygon) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) { polygon->fillet(radius, settings, error); });
}

PyObject* polygon_remove_collinear(PyObject* self, PyObject*) {
    const auto polygon = core_of<Polygon>(self);
    if (!polygon) return nullptr;
    if (!guarded([&] { polygon->remove_collinear(); })) return nullptr;
    // Python expects an owned reference from a method, so self is counted once more before it is
    // returned; this also allows chained calls.
    return Py_NewRef(self);
}

constexpr const char* polygon_doc =
    "Polygon(vertices, holes=None)\n--\n\n"
    "Polygonal geometric object.\n\n"
    "Args:\n"
    "    vertices (Sequence[Sequence[float]]): Vertices of the exterior boundary.\n"
    "    holes (Sequence[Sequence[Sequence[float]]]): Vertices of each hole.\n\n"
    "Vertices are snapped to the configured grid; repeated vertices are\n"
    "removed.\n\n"
    "Example:\n"
    "    >>> polygon = Polygon([(0, 0), (4, 0), (4, 4), (0, 4)],\n"
    "    ...                   holes=[[(1, 1), (1, 3), (3, 3), (3, 1)]])\n"
    "    >>> polygon.area()\n"
    "    12.0";

int prepare_polygon() {
    // polygon_equal is a template argument here, so the comparison is fixed at compile time for
    // this type.
    CoreTypeSpec spec = core_type_spec<Polygon, polygon_equal>("zelphane.Polygon", polygon_doc, polygon_init);
    spec.methods = {
        {"fillet", method_cast(polygon_fillet), METH_VARARGS | METH_KEYWORDS,
         "fillet(self, radius)\n--\n\nRound all corners of this polygon with circular arcs.\n\n"
         "Args:\n    radius (float): Fillet radius.\n\nReturns:\n    This polygon."},
        {"remove_collinear", polygon_remove_collinear, METH_NOARGS,
         "remove_collinear(self)\n--\n\n"
         "Remove internal vertices from straight segments in the polygon contours.\n\n"
         "Returns:\n    This polygon."},
        add_gds_property_method<Polygon>(),
    };
    // Entries shared by structures are appended after the type's own. The tables carry no null
    // entry at this point, so the appended ones are not hidden behind an end marker.
    for (const PyMethodDef& method : structure_methods()) spec.methods.push_back(method);
    spec.getset = {
        {"vertices", polygon_get_vertices, polygon_set_vertices,
         "ndarray: Vertices of the exterior boundary of the polygon (read-only).", nullptr},
        {"holes", polygon_get_holes, polygon_set_holes, "list[ndarray]: List of polygon holes (read-only).",
         nullptr},
        properties_getset<Polygon>(),
        id_getset<Polygon>(),
    };
    for (const PyGetSetDef& entry : structure_bounds_getset()) spec.getset.push_back(entry);
    for (const PyGetSetDef& entry : structure_mid_getset()) spec.getset.push_back(entry);
    // The spec is moved away, so all its tables must be complete before this call.
    fill_core_type(polygon_type, std::move(spec));
    return 0;
}

// Only the address of polygon_type is used here, so it does not matter that the type is defined
// further down and is still blank at this point. prepare_polygon is likewise passed on as a
// pointer, not called.
RegisterType register_polygon(core_binding_taking<Polygon, polygon_to_python, core_take_to_python<Polygon, &polygon_type>>(
    &polygon_type, "Polygon", prepare_polygon, TypeId::Polygon));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set; the remaining slots are zero until prepare_polygon has filled
// them. The initialiser is constant, so the object exists before any static constructor runs.
PyTypeObject polygon_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* polygon_to_python(const std::shared_ptr<Polygon>& polygon) {
    return core_to_python<Polygon>(&polygon_type, polygon);
}

PyObject* polygon_list_to_python(std::vector<Polygon>& polygons) {
    // Created at full length with null slots; if a later step fails, the list is dropped with the
    // items it already holds.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(polygons.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < polygons.size(); ++i) {
        std::shared_ptr<Polygon> polygon;
        // Each polygon is moved out of the caller's vector, which is why the parameter is not
        // const. The vector keeps its length, but its elements should not be read afterwards, even
        // if this function fails half way.
        if (!guarded([&] { polygon = std::make_shared<Polygon>(std::move(polygons[i])); })) return nullptr;
        PyObject* item = polygon_to_python(polygon);
        if (!item) return nullptr;
        // The list takes over the new reference in item.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace zelk::python
