// Module functions of the ready-made planar shapes: cross, linear_taper,
// ruler, vernier_scale and mmi. Each converts its arguments to database
// units, calls its core generator and returns the free structures it built.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "component/ElementConverters.hpp"
#include "generators/Cross.hpp"
#include "generators/LinearTaper.hpp"
#include "generators/Mmi.hpp"
#include "generators/Ruler.hpp"
#include "generators/VernierScale.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/PolygonObject.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

namespace {

// A null polygon is a valid answer and becomes None, not an exception. Callers must therefore
// return on a failed core call before coming here, or the failure would be passed off as None with
// an error still pending.
PyObject* polygon_or_none(std::shared_ptr<Polygon>&& polygon) {
    if (!polygon) Py_RETURN_NONE;
    return polygon_to_python(polygon);
}

// The core reports through its result alone and takes no error handler, so guarded is enough and
// run_core is not needed.
PyObject* cross_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arm_length", "arm_width", nullptr};
    double arm_length = 0, arm_width = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:cross", const_cast<char**>(keywords), &arm_length, &arm_width))
        return nullptr;
    int64_t length = 0, width = 0;
    // Stops at the first value that fails, so arm_length is reported before arm_width.
    if (!to_database_units(arm_length, "arm_length", length) || !to_database_units(arm_width, "arm_width", width))
        return nullptr;
    const Settings settings = current_settings();
    std::shared_ptr<Polygon> result;
    if (!guarded([&] { result = cross(length, width, settings); })) return nullptr;
    return polygon_or_none(std::move(result));
}

PyObject* linear_taper_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"length", "widths", nullptr};
    double length_arg = 0;
    PyObject* widths_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dO:linear_taper", const_cast<char**>(keywords), &length_arg,
                                     &widths_arg))
        return nullptr;
    // The pair is read as user-unit doubles first and converted further down. The converter
    // returns the pair itself, so a pending Python error is what shows failure.
    Vec2 widths = scalar_or_vector_from_python(widths_arg, "widths", true);
    if (PyErr_Occurred()) return nullptr;
    int64_t length = 0;
    Point width;
    // The second call is the overload for pairs, which fills both entries of width at once.
    if (!to_database_units(length_arg, "length", length) || !to_database_units(widths, "widths", width))
        return nullptr;
    const Settings settings = current_settings();
    std::shared_ptr<Polygon> result;
    // The order of the pair is kept: widths=(2, 5) passes the converted 2 as the first width and
    // the converted 5 as the second.
    if (!guarded([&] { result = linear_taper(length, width[0], width[1], settings); })) return nullptr;
    return polygon_or_none(std::move(result));
}

PyObject* ruler_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"unit",
                                     "minor_marker_length",
                                     "marker_width",
                                     "num_markers",
                                     "medium_marker_steps",
                                     "medium_marker_length",
                                     "major_marker_steps",
                                     "major_marker_length",
                                     "triangular_marker",
                                     nullptr};
    // The initial values here and on the next line are the Python defaults for omitted arguments
    // and must stay in step with the docstring's signature.
    double unit_arg = 0, minor_arg = 0, width_arg = 0, medium_arg = 0, major_arg = 0;
    int num_markers = 11, medium_steps = 5, major_steps = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|iididp:ruler",
                                     const_cast<char**>(keywords), &unit_arg, &minor_arg, &width_arg, &num_markers,
                                     &medium_steps, &medium_arg, &major_steps, &major_arg, &triangular))
        return nullptr;
    // Zero lengths stand for the usual proportions of the minor marker.
    if (medium_arg == 0) medium_arg = 1.5 * minor_arg;
    // Done in user units before conversion, so a derived length gets the same checks as a given
    // one. With a minor marker of 10, the medium one becomes 15 and the major one 20. An explicit
    // 0 acts like an omitted argument.
    if (major_arg == 0) major_arg = 2 * minor_arg;
    int64_t unit = 0, minor = 0, width = 0, medium = 0, major = 0;
    // The derived medium and major lengths come last, so a bad minor length is reported under its
    // own name first.
    if (!to_database_units(unit_arg, "unit", unit) || !to_database_units(minor_arg, "minor_marker_length", minor) ||
        !to_database_units(width_arg, "marker_width", width) ||
        !to_database_units(medium_arg, "medium_marker_length", medium) ||
        !to_database_units(major_arg, "major_marker_length", major))
        return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> markers;
    if (!run_core([&](ErrorHandler& error) {
            // The core's order differs from the Python signature: major comes before medium, for
            // the steps and for the lengths. The neighbouring arguments share a type, so a swap
            // would compile without complaint.
            markers = ruler(unit, num_markers, major_steps, medium_steps, major, medium, minor, width, triangular != 0,
                            settings, error);
        }))
        return nullptr;
    return structure_list_to_python(std::move(markers));
}

// Differs from the other functions here in returning two lists, as a tuple with the main scale
// first and the secondary scale second.
PyObject* vernier_scale_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"unit", "marker_length", "marker_width", "divider", "gap", "triangular_marker",
                                     nullptr};
    double unit_arg = 0, length_arg = 0, width_arg = 0, gap_arg = 0;
    // The "p" format stores the truth value in an int, not a bool, hence the int type here and the
    // comparison with 0 at the core call.
    int divider = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddd|idp:vernier_scale", const_cast<char**>(keywords), &unit_arg,
                                     &length_arg, &width_arg, &divider, &gap_arg, &triangular))
        return nullptr;
    int64_t unit = 0, length = 0, width = 0, gap = 0;
    if (!to_database_units(unit_arg, "unit", unit) || !to_database_units(length_arg, "marker_length", length) ||
        !to_database_units(width_arg, "marker_width", width) || !to_database_units(gap_arg, "gap", gap))
        return nullptr;
    const Settings settings = current_settings();
    // Declared outside the lambda so that both lists outlive the core call and can be moved out
    // one after the other.
    std::pair<std::vector<std::shared_ptr<Structure>>, std::vector<std::shared_ptr<Structure>>> scales;
    if (!run_core([&](ErrorHandler& error) {
            scales = vernier_scale(unit, divider, length, width, gap, triangular != 0, settings, error);
        }))
        return nullptr;
    // The PyRef owns the new list, so if building the second one fails, the early return releases
    // the first.
    PyRef main_scale = PyRef::steal(structure_list_to_python(std::move(scales.first)));
    if (!main_scale) return nullptr;
    PyRef secondary_scale = PyRef::steal(structure_list_to_python(std::move(scales.second)));
    if (!secondary_scale) return nullptr;
    // PyTuple_Pack takes its own references to both lists, so the PyRefs can drop theirs on
    // return. If it fails it returns null with an error set, which is passed on.
    return PyTuple_Pack(2, main_scale.get(), secondary_scale.get());
}

// A per-side length pair in database units; false with a Python error.
bool side_lengths(PyObject* value, const char* name, bool required, SidePair& out) {
    // Read into a local first, so out is written only on success and keeps its earlier value when
    // the conversion fails.
    Point lengths;
    if (!scalar_or_point_from_python(value, name, required, lengths)) return false;
    out = {lengths[0], lengths[1]};
    return true;
}

PyObject* mmi_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"length",     "width",         "num_ports",       "port_length",
                                     "port_width", "tapered_width", "port_separation", nullptr};
    double length_arg = 0, width_arg = 0;
    PyObject *num_ports_arg = nullptr, *port_length_arg = nullptr, *port_width_arg = nullptr;
    // Starting from Py_None makes an omitted tapered_width the same as an explicit None, and one
    // comparison below covers both. The reference is borrowed and never released here.
    PyObject *tapered_width_arg = Py_None, *port_separation_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddOOO|OO:mmi", const_cast<char**>(keywords), &length_arg,
                                     &width_arg, &num_ports_arg, &port_length_arg, &port_width_arg,
                                     &tapered_width_arg, &port_separation_arg))
        return nullptr;
    // The port counts are plain integers, one per side, and skip the database-unit conversion. The
    // array is returned directly, so failure shows only as a pending error.
    std::array<int64_t, 2> num_ports = int_scalar_or_vector_from_python(num_ports_arg, "num_ports", true);
    if (PyErr_Occurred()) return nullptr;
    SidePair port_length, port_width, tapered_width, port_separation;
    if (!side_lengths(port_length_arg, "port_length", true, port_length) ||
        !side_lengths(port_width_arg, "port_width", true, port_width))
        return nullptr;
    // Must come after port_width is converted, since the fallback copies the finished pair. With
    // port_width=(0.5, 0.8) and no tapered_width, each side gets a tapered width equal to its own
    // port width.
    if (tapered_width_arg == Py_None)
        tapered_width = port_width;
    else if (!side_lengths(tapered_width_arg, "tapered_width", true, tapered_width))
        return nullptr;
    // The only side pair read as optional, so leaving it out is not an error.
    if (!side_lengths(port_separation_arg, "port_separation", false, port_separation)) return nullptr;
    int64_t length = 0, width = 0;
    // The width is converted before the length, so it is named first when both are bad, although
    // the signature has them the other way round.
    if (!to_database_units(width_arg, "width", width) || !to_database_units(length_arg, "length", length))
        return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Structure>> structures;
    // Results are written to a vector outside the lambda and read only when run_core succeeds, so
    // a failed call returns no partial list.
    if (!run_core([&](ErrorHandler& error) {
            structures = mmi(length, width, num_ports, port_length, port_width, tapered_width, port_separation,
                             settings, error);
        }))
        return nullptr;
    return structure_list_to_python(std::move(structures));
}

// The METH_KEYWORDS flag tells CPython to call these with a third argument, the keyword
// dictionary, which is why each entry goes through method_cast to fit the table's function type.
// The null entry marks the end.
PyMethodDef shape_generator_methods[] = {
    {"cross", method_cast(cross_function), METH_VARARGS | METH_KEYWORDS,
     "cross(arm_length, arm_width)\n--\n\n"
     "Cross-shaped polygon centred on the origin, or None when no cross fits the values."},
    {"linear_taper", method_cast(linear_taper_function), METH_VARARGS | METH_KEYWORDS,
     "linear_taper(length, widths)\n--\n\n"
     "Linear taper polygon along the x axis, or None when the values describe no taper."},
    {"ruler", method_cast(ruler_function), METH_VARARGS | METH_KEYWORDS,
     "ruler(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, "
     "medium_marker_length=0, major_marker_steps=10, major_marker_length=0, triangular_marker=False)\n--\n\n"
     "Markers of a ruler along the x axis."},
    {"vernier_scale", method_cast(vernier_scale_function), METH_VARARGS | METH_KEYWORDS,
     "vernier_scale(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)\n--\n\n"
     "Main and secondary scales of a vernier along the x axis."},
    {"mmi", method_cast(mmi_function), METH_VARARGS | METH_KEYWORDS,
     "mmi(length, width, num_ports, port_length, port_width, tapered_width=None, port_separation=None)\n--\n\n"
     "Body and port sections of a multimode interferometer."},
    {nullptr, nullptr, 0, nullptr},
};

// Registers the table as a side effect of being constructed at load time; nothing else refers to
// this object. It has to follow the table it takes.
RegisterFunctions shape_generator_registration(shape_generator_methods);

}  // namespace

}  // namespace zelk::python
