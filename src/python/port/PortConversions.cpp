// Conversions of planar ports to the simulation package: mode sources, mode
// monitors and impedance calculators.
#include <cmath>
#include <numbers>
#include <vector>

#include "geometry/ContourMetrics.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Units.hpp"
#include "port/PortModeSpecs.hpp"
#include "port/PortObject.hpp"

namespace zelk::python {

using zelk::AxisAlignedProperties;
using zelk::Port;

namespace {

// Builds keyword dictionaries from a planar port and calls the simulation package's classes with
// them, giving a mode source, a mode monitor or an impedance calculator. Each of these three entry
// points takes its port through port_for_conversion before it parses its arguments. Source and
// monitor share conversion_frequencies and orthovex_mode_spec, and the latter fills the plane from
// which center, size and direction are then read. The impedance calculator asks the port itself
// for that plane and uses PlaneMap to carry the voltage and current paths into it. A failed step
// returns null at once, so later steps can rely on the earlier ones.
bool set_borrowed(PyObject* dict, const char* key, PyObject* value) {
    // PyDict_SetItemString takes its own reference, so the caller still owns value afterwards. It
    // returns -1 with an exception set on failure, which becomes false here.
    return PyDict_SetItemString(dict, key, value) == 0;
}

// Returns a new reference. The integers are database units, and the package gets floats in user
// units.
PyObject* user_tuple(const std::array<int64_t, 3>& v) {
    return Py_BuildValue("(ddd)", to_user_units(v[0]), to_user_units(v[1]), to_user_units(v[2]));
}

PyObject* direction_text(const AxisAlignedProperties& plane) {
    // The closing 0 is needed because PyUnicode_FromString reads up to a null character.
    const char text[2] = {plane.direction, 0};
    return PyUnicode_FromString(text);
}

// A copy of the port of `self` (port_snapshot), refusing one whose spec has
// no cross-section area: modes of 1D ports cannot be solved.
std::shared_ptr<Port> port_for_conversion(PyObject* self) {
    std::shared_ptr<Port> port = port_snapshot(self);
    if (!port) return nullptr;
    // Only equality is refused: limits (0, 0) stop here, while (0, 1) pass however thin the
    // section is.
    if (port->spec->limits[0] == port->spec->limits[1]) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Port specification must have different lower and upper 'limits' to represent a 2D "
                        "cross-section. Mode solving for 1D ports is not supported.");
        return nullptr;
    }
    return port;
}

// Frequencies for a conversion: converted, not empty, finite.
bool conversion_frequencies(PyObject* value, std::vector<double>& out) {
    out = parse_double_vector(value, "frequencies", true);
    // The vector itself cannot signal a failed conversion, so the Python error state is asked.
    // This has to come before the empty test, which would otherwise replace the conversion's own
    // exception.
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    for (double f : out) {
        // Refuses NaN as well as both infinities.
        if (!std::isfinite(f)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be finite.");
            return false;
        }
    }
    return true;
}

PyObject* port_to_source(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The port is tested before the arguments, so a 1D port reports its limits even when the
    // arguments are wrong too.
    const std::shared_ptr<Port> port = port_for_conversion(self);
    if (!port) return nullptr;
    static const char* keywords[] = {"frequencies", "mode_index", "name", "use_angle_rotation", "technology",
                                     nullptr};
    // The object pointers filled by the parser are borrowed from args and kwargs and must not be
    // released here.
    PyObject* frequencies_arg = nullptr;
    int mode_index = 0;
    PyObject* name = Py_None;
    // The "p" format writes a C int, so this cannot be a bool.
    int use_angle_rotation = 0;
    // Stays null when the argument is omitted, which differs from an explicit None.
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iOpO:to_orthovex_source", const_cast<char**>(keywords),
                                     &frequencies_arg, &mode_index, &name, &use_angle_rotation, &technology))
        return nullptr;
    std::vector<double> frequencies;
    if (!conversion_frequencies(frequencies_arg, frequencies)) return nullptr;
    // Negative values are caught before the cast to unsigned, where -1 would become 4294967295.
    // With num_modes 3 the indices 0 to 2 pass, and 3 raises "out of range 0 - 2".
    if (mode_index < 0 || static_cast<uint32_t>(mode_index) >= port->spec->num_modes) {
        PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %ld.",
                     static_cast<long>(port->spec->num_modes) - 1);
        return nullptr;
    }
    // An output of the next call: its center, size and direction hold usable values only once the
    // mode spec has been made.
    AxisAlignedProperties plane;
    // The literal false sits where the mode solver passes its group_index flag, so sources ask for
    // no group indices.
    PyRef mode_spec = PyRef::steal(orthovex_mode_spec(*port, frequencies, technology, false, use_angle_rotation, plane));
    if (!mode_spec) return nullptr;
    // Filled by orthovex_source_time and passed on below as num_freqs, so the two calls must keep
    // this order.
    int64_t count = 0;
    PyRef source_time = PyRef::steal(orthovex_source_time(frequencies, count));
    if (!source_time) return nullptr;
    PyRef call = PyRef::steal(PyDict_New());
    // The chain stops at the first entry that fails. Objects still held by a PyRef or by the
    // arguments go in through set_borrowed, freshly made ones through set_owned_item.
    if (!call || !set_borrowed(call.get(), "mode_spec", mode_spec.get()) ||
        !set_borrowed(call.get(), "source_time", source_time.get()) ||
        !set_owned_item(call.get(), "center", user_tuple(plane.center)) ||
        !set_owned_item(call.get(), "size", user_tuple(plane.size)) ||
        !set_owned_item(call.get(), "direction", direction_text(plane)) ||
        !set_owned_item(call.get(), "mode_index", PyLong_FromLong(mode_index)) ||
        !set_owned_item(call.get(), "num_freqs", PyLong_FromLongLong(count)) || !set_borrowed(call.get(), "name", name))
        return nullptr;
    PyRef result = PyRef::steal(call_with_keywords(orthovex_classes().mode_source.get(), call.get()));
    // A result together with a pending exception must not reach the interpreter, which treats that
    // as a SystemError. The PyRef drops the object in that case.
    if (!result || PyErr_Occurred()) return nullptr;
    return result.release();
}

// Works like port_to_source, but needs no mode index or source time, and the name is a required
// argument.
PyObject* port_to_monitor(PyObject* self, PyObject* args, PyObject* kwargs) {
    const std::shared_ptr<Port> port = port_for_conversion(self);
    if (!port) return nullptr;
    static const char* keywords[] = {"frequencies", "name", "use_angle_rotation", "technology", nullptr};
    PyObject* frequencies_arg = nullptr;
    PyObject* name = nullptr;
    int use_angle_rotation = 0;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:to_orthovex_monitor", const_cast<char**>(keywords),
                                     &frequencies_arg, &name, &use_angle_rotation, &technology))
        return nullptr;
    std::vector<double> frequencies;
    // The converted vector serves the checks and the mode spec; the monitor itself receives the
    // caller's object.
    if (!conversion_frequencies(frequencies_arg, frequencies)) return nullptr;
    AxisAlignedProperties plane;
    PyRef mode_spec = PyRef::steal(orthovex_mode_spec(*port, frequencies, technology, false, use_angle_rotation, plane));
    if (!mode_spec) return nullptr;
    PyRef call = PyRef::steal(PyDict_New());
    // The dictionary takes its own reference to frequencies_arg, so the borrowed argument stays
    // with the caller.
    if (!call || !set_borrowed(call.get(), "freqs", frequencies_arg) ||
        !set_borrowed(call.get(), "mode_spec", mode_spec.get()) ||
        !set_owned_item(call.get(), "store_fields_direction", direction_text(plane)) ||
        !set_owned_item(call.get(), "center", user_tuple(plane.center)) ||
        !set_owned_item(call.get(), "size", user_tuple(plane.size)) || !set_borrowed(call.get(), "name", name))
        return nullptr;
    PyRef result = PyRef::steal(call_with_keywords(orthovex_classes().mode_monitor.get(), call.get()));
    if (!result || PyErr_Occurred()) return nullptr;
    return result.release();
}

// Maps the electrical paths (u across the port, z vertical) into the plane.
struct PlaneMap {
    // Index of the plane's normal, 0 for x. Any other value is handled as y, so the plane has to
    // be vertical.
    int axis = 0;
    double q = 1.0;       // across-scale: 1 / cos(theta), negated when flipped
    bool flipped = false;
    double t = 0.0;       // plane center across the normal axis, µm
    double p = 0.0;       // plane center along the normal axis, µm

    explicit PlaneMap(const AxisAlignedProperties& plane) : axis(static_cast<int>(plane.axis)) {
        // Unflipped, u points 90 degrees counterclockwise from the port direction, seen from
        // above. For +x that is +y and for -y it is +x, both along the positive axis. For -x it is
        // -y and for +y it is -x, so u has to be mirrored.
        flipped = (plane.axis == 0 && plane.direction == '-') || (plane.axis == 1 && plane.direction == '+');
        // theta is in degrees. A tilted port is cut by an axis-aligned plane, which stretches
        // lengths across it: at 60 degrees q is 2, so 1 µm of the path covers 2 µm in the plane.
        q = 1.0 / std::cos(plane.theta / 180.0 * std::numbers::pi);
        if (flipped) q = -q;
        // Picks the horizontal axis that is not the normal: y for axis 0, x otherwise.
        t = to_user_units(plane.center[axis == 0 ? 1 : 0]);
        p = to_user_units(plane.center[axis]);
    }

    // ((x, y, z) center, (x, y, z) size) of the path's box.
    bool box(const Contour& path, PyRef& center, PyRef& size) const {
        const Bounds b = bounding_box(path);
        const double a = q * to_user_units(b.min[0]);
        const double c = q * to_user_units(b.max[0]);
        // A negative q swaps the ends, so they are put in order again. With q = -1 and u from 1 to
        // 3, a is -1 and c is -3, giving lo = -3 and hi = -1.
        const double lo = std::min(a, c), hi = std::max(a, c);
        const double zlo = to_user_units(b.min[1]);
        const double zhi = to_user_units(b.max[1]);
        // Continuing with t = 10, the ends lie at 7 and 9, so across is 8 and the width is 2. The
        // vertical values are neither scaled nor shifted.
        const double across = ((lo + t) + (t + hi)) * 0.5, vertical = (zhi + zlo) * 0.5;
        const double width = (t + hi) - (lo + t), height = zhi - zlo;
        // The box is flat: its size along the normal axis is exactly 0 and its center there is p.
        if (axis == 0) {
            center = PyRef::steal(Py_BuildValue("(ddd)", p, across, vertical));
            size = PyRef::steal(Py_BuildValue("(ddd)", 0.0, width, height));
        } else {
            center = PyRef::steal(Py_BuildValue("(ddd)", across, p, vertical));
            size = PyRef::steal(Py_BuildValue("(ddd)", width, 0.0, height));
        }
        // Either tuple may have failed to build, so both are tested. The caller's PyRefs release
        // whichever one exists.
        return center && size;
    }

    // The path's mapped points, closed with the first when asked.
    PyObject* vertices(const Contour& path, bool close) const {
        std::vector<Vec2> points;
        // One extra place for the closing point.
        points.reserve(path.size() + 1);
        for (const Point& v : path)
            points.push_back({q * to_user_units(v[0]) + t, to_user_units(v[1])});
        // Ends are compared as integer path points, so rounding in the mapping cannot hide an
        // already closed path. front() needs a path that is not empty, which callers ensure by
        // asking for at least 2 or 3 vertices.
        if (close && path.front() != path.back()) points.push_back(points.front());
        return vectors_to_numpy(points);
    }

    // A custom integral along the mapped points.
    PyObject* custom(PyObject* callable, const Contour& path, bool close) const {
        // The package gets the normal axis, the position on it and the 2D vertices, so the points
        // themselves carry no normal coordinate.
        PyRef call = PyRef::steal(PyDict_New());
        if (!call || !set_owned_item(call.get(), "axis", PyLong_FromLong(axis)) ||
            !set_owned_item(call.get(), "position", PyFloat_FromDouble(p)) ||
            !set_owned_item(call.get(), "vertices", vertices(path, close)))
            return nullptr;
        return call_with_keywords(callable, call.get());
    }
};

PyObject* voltage_integral(const PlaneMap& map, const Contour& path, PyObject* extrapolate, PyObject* snap) {
    const OrthovexClasses& c = orthovex_classes();
    const Bounds b = bounding_box(path);
    // A box with extent in both u and z means a slanted or bent path, which needs the general
    // integral. A straight path along u or z has a box of zero width or height and goes on to the
    // simpler class.
    if (b.min[0] != b.max[0] && b.min[1] != b.max[1]) return map.custom(c.voltage_integral_2d.get(), path, false);
    const int64_t mu = (b.min[0] + b.max[0]) / 2, mz = (b.min[1] + b.max[1]) / 2;
    // Tells at which end the path begins. For u from 0 to 10, mu is 5: starting at 0 gives true,
    // starting at 10 false. On a vertical path u equals mu, so z decides.
    const bool starts_low = path[0][0] < mu || (path[0][0] == mu && path[0][1] < mz);
    PyRef center, size;
    if (!map.box(path, center, size)) return nullptr;
    PyRef call = PyRef::steal(PyDict_New());
    if (!call || !set_borrowed(call.get(), "center", center.get()) || !set_borrowed(call.get(), "size", size.get()) ||
        !set_owned_item(call.get(), "sign", PyUnicode_FromString(starts_low != map.flipped ? "+" : "-")) ||
        !set_borrowed(call.get(), "extrapolate_to_endpoints", extrapolate) ||
        !set_borrowed(call.get(), "snap_path_to_grid", snap))
        return nullptr;
    return call_with_keywords(c.voltage_integral.get(), call.get());
}

PyObject* current_integral(const PlaneMap& map, const AxisAlignedProperties& plane, const Contour& path,
                           PyObject* snap) {
    const OrthovexClasses& c = orthovex_classes();
    const Bounds b = bounding_box(path);
    // Kept in 128 bits, since a product of two 64-bit lengths can overflow 64. A 10 by 4 rectangle
    // has area 40 like its box and takes the simple class. An L shape filling 75 of a 10 by 10 box
    // differs from 100 and takes the custom one.
    const Int128 area = polygon_area(path);
    // An axis-parallel rectangle (or a path without area) has exactly its
    // box's area.
    if (!(area.abs() == Int128::product(b.max[0] - b.min[0], b.max[1] - b.min[1])))
        return map.custom(c.current_integral_2d.get(), path, true);
    PyRef center, size;
    if (!map.box(path, center, size)) return nullptr;
    // The map's flipped flag is not needed here. On each of the four directions u cross z points
    // along the port direction, so the loop's orientation and the direction's sign are enough: a
    // positive area gives "+" for direction '+' and "-" for '-'.
    const bool positive = area.sign() > 0;
    PyRef call = PyRef::steal(PyDict_New());
    if (!call || !set_borrowed(call.get(), "center", center.get()) || !set_borrowed(call.get(), "size", size.get()) ||
        !set_owned_item(call.get(), "sign", PyUnicode_FromString((plane.direction == '+') == positive ? "+" : "-")) ||
        !set_borrowed(call.get(), "snap_contour_to_grid", snap))
        return nullptr;
    return call_with_keywords(c.current_integral.get(), call.get());
}

PyObject* port_to_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    const std::shared_ptr<Port> port = port_for_conversion(self);
    if (!port) return nullptr;
    // Must come before electrical_spec is read, because the paths below are reached through it.
    if (!port->is_electrical()) {
        PyErr_SetString(PyExc_TypeError, "Only electrical ports can export an impedance calculator.");
        return nullptr;
    }
    static const char* keywords[] = {"extrapolate_to_endpoints", "snap_to_grid", nullptr};
    // Both options are handed on as Python objects, without conversion to a bool here.
    PyObject* extrapolate = Py_True;
    PyObject* snap = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:to_orthovex_impedance_calculator",
                                     const_cast<char**>(keywords), &extrapolate, &snap))
        return nullptr;
    // Held: the package calls below run Python code, which could change the
    // port's spec.
    const std::shared_ptr<zelk::ElectricalSpec> electrical = port->spec->electrical_spec;
    const AxisAlignedProperties plane = port->axis_aligned_properties();
    const PlaneMap map(plane);
    // These are references into the spec, not copies, and stay valid as long as electrical is
    // held.
    const Contour& voltage = electrical->voltage_path;
    const Contour& current = electrical->current_path;

    PyRef v;
    if (voltage.size() >= 2) {
        v = PyRef::steal(voltage_integral(map, voltage, extrapolate, snap));
        if (!v) return nullptr;
    } else {
        // Without a usable voltage path the current path has to be usable, so a calculator with
        // two None integrals is never requested.
        if (current.size() < 3) {
            PyErr_SetString(PyExc_RuntimeError,
                            "At least one of 'voltage_path' or 'current_path' must be specified in the electrical "
                            "PortSpec to export an impedance calculator. Fully automatic impedance calculation will "
                            "be available in a future release.");
            return nullptr;
        }
        // Only a single leftover vertex is worth a warning; an empty path just means that none was
        // given. PyErr_WarnEx returns nonzero when the warning filter turns the warning into an
        // exception, and that has to be passed on.
        if (voltage.size() == 1 &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Voltage integral path must have at least 2 vertices to be valid.", 1))
            return nullptr;
        v = PyRef::borrow(Py_None);
    }
    PyRef i;
    if (current.size() >= 3) {
        i = PyRef::steal(current_integral(map, plane, current, snap));
        if (!i) return nullptr;
    } else {
        // Reached only with a valid voltage integral, since the branch above has already refused a
        // port with neither path. One or two vertices warn, none stays silent.
        if (!current.empty() &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Current integral path must have at least 3 vertices to be valid.", 1))
            return nullptr;
        i = PyRef::borrow(Py_None);
    }
    PyRef call = PyRef::steal(PyDict_New());
    if (!call || !set_borrowed(call.get(), "voltage_integral", v.get()) ||
        !set_borrowed(call.get(), "current_integral", i.get()))
        return nullptr;
    PyRef result = PyRef::steal(call_with_keywords(orthovex_classes().impedance_calculator.get(), call.get()));
    if (!result || PyErr_Occurred()) return nullptr;
    return result.release();
}

}  // namespace

// The cast is needed because keyword functions take three arguments while PyMethodDef stores a
// two-argument type. CPython reads the part of each docstring before the "--" line as the
// signature, so it must match the parser's keywords and defaults.
std::vector<PyMethodDef> port_conversion_methods() {
    return {
        {"to_orthovex_source", method_cast(port_to_source), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_source(self, frequencies, mode_index=0, name=None, use_angle_rotation=False, "
         "technology=None)\n--\n\n"
         "Mode source of the simulation package at this port.\n\n"
         "Args:\n"
         "    frequencies (Sequence[float]): Frequencies (Hz) the source covers.\n"
         "    mode_index (int): Index of the launched mode.\n"
         "    name (str | None): Name of the source.\n"
         "    use_angle_rotation (bool): Solve tilted ports in a rotated frame.\n"
         "    technology (Technology | None): Technology for the target index;\n"
         "      None uses the default technology."},
        {"to_orthovex_monitor", method_cast(port_to_monitor), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_monitor(self, frequencies, name, use_angle_rotation=False, technology=None)\n--\n\n"
         "Mode monitor of the simulation package at this port.\n\n"
         "Args:\n"
         "    frequencies (Sequence[float]): Monitored frequencies (Hz), passed on\n"
         "      as given.\n"
         "    name (str): Name of the monitor.\n"
         "    use_angle_rotation (bool): Solve tilted ports in a rotated frame.\n"
         "    technology (Technology | None): Technology for the target index."},
        {"to_orthovex_impedance_calculator", method_cast(port_to_impedance_calculator),
         METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_impedance_calculator(self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"
         "Impedance calculator of the simulation package for an electrical port,\n"
         "from the voltage and current paths of its specification."},
    };
}

}  // namespace zelk::python
