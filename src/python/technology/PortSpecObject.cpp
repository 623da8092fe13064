/*
 * Implements the Python type of port specifications: its constructor, attributes, methods and
 * registration. The converters at the top turn Python values into core values, such as lengths in
 * database units, profile maps, contours and impedances, and serve both the constructor and the
 * setters. They write their result only on success or into a local of the caller, and the core
 * object is changed last, because a conversion can fail or run Python code. The setters here can
 * change the electrical part of a specification but never create one. prepare_port_spec gathers
 * the tables and fills the type object.
 */
#include "technology/PortSpecObject.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/CopiedItems.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/InterpolatorObject.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "technology/TechnologyAccess.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::ElectricalSpec;
using zelk::Interpolator;
using zelk::PathProfile;
using zelk::PathProfileMap;
using zelk::PortSpec;

namespace {

constexpr char port_spec_copy_failure[] = "Error copying port specification.";
constexpr const char* port_spec_profiles_name = "path_profiles";
constexpr const char* port_spec_polarization_message = "Argument 'polarization' must be 'TE', 'TM', or None.";
constexpr const char* port_spec_impedance_modes_message =
    "'impedance' interpolator must have a single value or one value per mode.";
// An impedance holds one value set per mode; beyond this many it would take
// more memory than any port needs.
constexpr uint32_t port_spec_max_impedance_modes = 1 << 16;

// Widths and radii: value × user_to_database + 0.5, cut toward zero.
bool port_spec_rounded_length(double value, const char* name, int64_t& out) {
    // Adding 0.5 before the cut rounds to the nearest unit, as the callers have refused negative
    // values. A scaled 2.4 becomes 2.9 and is cut to 2; a scaled 2.6 becomes 3.1 and is cut to 3.
    const double scaled = value * user_to_database + 0.5;
    // Tested while still a double: converting a NaN, an infinity or a value beyond the range of
    // int64_t to an integer is undefined.
    if (!std::isfinite(scaled) || std::fabs(scaled) > static_cast<double>(PortSpec::max_length)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite and within the coordinate range.", name);
        return false;
    }
    out = static_cast<int64_t>(scaled);
    return true;
}

bool port_spec_width(double value, int64_t& out) {
    // Written as a negated comparison so that NaN, for which each comparison is false, is refused
    // too.
    if (!(value > 0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'width' must be positive.");
        return false;
    }
    return port_spec_rounded_length(value, "width", out);
}

bool port_spec_radius(double value, int64_t& out) {
    // Zero is allowed. NaN passes this test and is refused by the finiteness check of
    // port_spec_rounded_length.
    if (value < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'default_radius' cannot be negative.");
        return false;
    }
    return port_spec_rounded_length(value, "default_radius", out);
}

bool port_spec_limits(PyObject* value, std::array<int64_t, 2>& out) {
    Point limits;
    if (!point_from_python(value, "limits", true, limits)) return false;
    // Keeps the rule that the lower limit comes first: (0.75, -0.5) is stored as -0.5 and 0.75.
    // Equal limits are allowed and make _is_1D true.
    out = limits[0] <= limits[1] ? std::array{limits[0], limits[1]} : std::array{limits[1], limits[0]};
    return true;
}

bool port_spec_number(PyObject* value, double& out) {
    out = PyFloat_AsDouble(value);
    // -1.0 is both the error mark and a legal number, so only a pending exception tells a failure.
    return !(out == -1.0 && PyErr_Occurred());
}

// None (or 0) clears the target index.
bool port_spec_target_neff_value(PyObject* value, double& out) {
    if (!value || value == Py_None) {
        // The stored 0.0 means that there is no target, and port_spec_get_target_neff turns it
        // back into None. A null `value` is an argument left out of the constructor.
        out = 0.0;
        return true;
    }
    if (!port_spec_number(value, out)) return false;
    if (!std::isfinite(out)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'target_neff' must be finite.");
        return false;
    }
    return true;
}

bool port_spec_polarization_code(const char* text, int32_t& out) {
    // Null comes from None or an omitted argument. As an empty string it meets the other spellings
    // of no filter in the first branch. Only fully upper or fully lower case names are taken, so
    // "Te" is refused.
    const std::string value = text ? text : "";
    if (value.empty() || value == "None") {
        out = PortSpec::polarization_none;
    } else if (value == "TE" || value == "te") {
        out = PortSpec::polarization_te;
    } else if (value == "TM" || value == "tm") {
        out = PortSpec::polarization_tm;
    } else {
        PyErr_SetString(PyExc_ValueError, port_spec_polarization_message);
        return false;
    }
    return true;
}

// One profile (width, offset, layer); `name` names the item in messages.
bool port_spec_profile(PyObject* item, const char* name, PathProfile& out) {
    if (item == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // An object whose length cannot be taken reports -1 and so lands here as well.
    if (!PySequence_Check(item) || PySequence_Size(item) != 3) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of length 3.", name);
        return false;
    }
    PyRef parts = sequence_tuple(item);
    if (!parts) return false;
    // Checked again on the tuple that is actually read: an object may report length 3 and still
    // yield another number of items, and the unchecked macros below would then read past the end.
    if (PyTuple_GET_SIZE(parts.get()) != 3) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of length 3.", name);
        return false;
    }
    double width = 0.0, offset = 0.0;
    if (!port_spec_number(PyTuple_GET_ITEM(parts.get(), 0), width)) return false;
    if (!(width > 0)) {
        PyErr_SetString(PyExc_ValueError, "Width must be positive.");
        return false;
    }
    PathProfile profile;
    // Must follow the test for a positive width, since this rounding is meant for values that are
    // not negative.
    if (!port_spec_rounded_length(width, name, profile.width)) return false;
    if (!port_spec_number(PyTuple_GET_ITEM(parts.get(), 1), offset)) return false;
    // An offset may be negative, so it does not use the rounding of the width, which would turn a
    // scaled -2.6 into -2.1 and then -2.
    if (!to_database_units(offset, name, profile.offset)) return false;
    if (!layer_from_object_with_technology(PyTuple_GET_ITEM(parts.get(), 2), nullptr, "", true, profile.layer))
        return false;
    out = profile;
    return true;
}

// A dict gives named profiles, any other iterable unnamed ones.
bool port_spec_profiles(PyObject* value, bool required, PathProfileMap& out) {
    // Filled apart from `out`, so a failure halfway leaves the caller's map as it was.
    PathProfileMap result;
    if (!value || value == Py_None) {
        if (required) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", port_spec_profiles_name);
            return false;
        }
        out = std::move(result);
        return true;
    }
    bool ok = guarded([&] {
        if (PyDict_Check(value)) {
            // A snapshot of the entries: converting them runs Python code.
            PyRef items = PyRef::steal(PyDict_Items(value));
            if (!items) return;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject* entry = PyList_GET_ITEM(items.get(), i);
                PyObject* key = PyTuple_GET_ITEM(entry, 0);
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "Keys in '%s' must be strings.", port_spec_profiles_name);
                    return;
                }
                Py_ssize_t size = 0;
                // Fails for a string with lone surrogates, which has no UTF-8 form. The text
                // belongs to the key, which `items` keeps alive.
                const char* text = PyUnicode_AsUTF8AndSize(key, &size);
                if (!text) return;
                PathProfile profile;
                if (!port_spec_profile(PyTuple_GET_ITEM(entry, 1), text, profile)) return;
                // The explicit size keeps a name whole even if it contains a zero character.
                result.emplace(std::string(text, static_cast<size_t>(size)), profile);
            }
            return;
        }
        PyRef iterator = PyRef::steal(PyObject_GetIter(value));
        if (!iterator) {
            raise_conversion_error(PyExc_TypeError, "Argument '%s' must be iterable.", port_spec_profiles_name);
            return;
        }
        Py_ssize_t position = 0;
        while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
            // Large enough for each position: 14 characters up to the bracket, at most 19 digits,
            // the closing bracket and the terminator make 35.
            char name[48];
            std::snprintf(name, sizeof name, "%s[%zd]", port_spec_profiles_name, position);
            PathProfile profile;
            if (!port_spec_profile(item.get(), name, profile)) return;
            // The key is made from the position, not from the profile, since a plain sequence has
            // no names.
            result.emplace(unnamed_profile_key(static_cast<uint64_t>(position)), profile);
            ++position;
        }
    });
    // Errors inside the lambda only end it early, so the pending exception has to be tested
    // besides the result of guarded. This also catches an iterator that raised, because
    // PyIter_Next returns null both at the end and on an error.
    if (!ok || PyErr_Occurred()) return false;
    out = std::move(result);
    return true;
}

// `count` value sets: the last set is repeated, a longer list cut.
bool port_spec_resize_value_sets(Interpolator& impedance, uint32_t count) {
    // An impedance without value sets has no last set to repeat, and calling back() on it would be
    // undefined.
    if (impedance.y.empty() || impedance.y.size() == count) return true;
    // The limit applies to growth only; cutting a longer list is allowed whatever the count.
    if (count > impedance.y.size() && count > port_spec_max_impedance_modes) {
        PyErr_Format(PyExc_ValueError, "An impedance holds at most %u modes.", port_spec_max_impedance_modes);
        return false;
    }
    // A copy of its own, so it does not depend on the vector's storage while that is resized. Sets
    // A, B become A, B, B, B for a count of 4 and just A for a count of 1.
    const zelk::InterpolatorValues last = impedance.y.back();
    impedance.y.resize(count, last);
    // A copy carries its source's sample cache, laid out for the old sets.
    impedance.clear_cache();
    return true;
}

// None, an Interpolator (copied: a single value set serves every mode) or a
// complex number (constant over frequency).
bool port_spec_impedance(PyObject* value, uint32_t num_modes, std::shared_ptr<Interpolator>& out) {
    if (!value || value == Py_None) {
        out = nullptr;
        return true;
    }
    std::shared_ptr<Interpolator> impedance;
    if (PyObject_TypeCheck(value, &interpolator_type)) {
        const auto source = core_of<Interpolator>(value);
        if (!source) return false;
        // With three modes, a source with one set or three sets passes and one with two sets is
        // refused.
        if (source->y.size() != 1 && source->y.size() != num_modes) {
            PyErr_SetString(PyExc_RuntimeError, port_spec_impedance_modes_message);
            return false;
        }
        // The steps below change the impedance, so they work on the copy and leave the caller's
        // Interpolator alone.
        if (!guarded([&] { impedance = source->copy(); })) return false;
        if (impedance->y.size() == 1) {
            // Cleared for one mode too, where the resize that follows has nothing to do.
            impedance->scalar_value = false;
            bool resized = false;
            // Two results are tested: that of guarded for a C++ exception, and `resized` for the
            // limit error that the resize sets itself.
            if (!guarded([&] { resized = port_spec_resize_value_sets(*impedance, num_modes); }) || !resized)
                return false;
        }
    } else {
        Py_complex z = PyComplex_AsCComplex(value);
        // As with floats, a real part of -1.0 means failure only together with a pending
        // exception. Plain real numbers are accepted and get an imaginary part of 0.
        if (z.real == -1.0 && PyErr_Occurred()) return false;
        // Refused before anything is allocated, since one value set per mode is made below.
        if (num_modes > port_spec_max_impedance_modes) {
            PyErr_Format(PyExc_ValueError, "An impedance holds at most %u modes.", port_spec_max_impedance_modes);
            return false;
        }
        if (!guarded([&] {
                impedance = std::make_shared<Interpolator>();
                // Two samples, at 0 and 1, carry the same value, which makes the curve constant.
                // An impedance of 50 with two modes gives the value sets {50, 50} and {50, 50}.
                impedance->x.resize(1, 2);
                impedance->x << 0.0, 1.0;
                const std::complex<double> c(z.real, z.imag);
                impedance->y.assign(num_modes, zelk::InterpolatorValues{{c, c}, false});
            }))
            return false;
    }
    out = std::move(impedance);
    return true;
}

// A current path may be given as a planar structure without holes: its outer
// contour.
bool port_spec_current_path(PyObject* value, Contour& out) {
    // The structure reading is tried first; a null result sends the value on to the contour
    // conversion, which accepts or refuses it.
    std::shared_ptr<Structure> structure = structure_from_python(value);
    if (!structure) return contour_from_python(value, "current_path", true, out);
    const Settings settings = current_settings();
    zelk::Polygon polygon;
    if (!run_core([&](ErrorHandler& error) { polygon = structure->to_polygon(settings, error); })) return false;
    // A hole would be a further contour, while the path can hold just one.
    if (!polygon.holes().empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Structures used as current paths cannot contain holes.");
        return false;
    }
    return guarded([&] { out = polygon.vertices(); });
}

// Builds the electrical part from whichever arguments were given. A path that is missing or None
// stays an empty contour, and a missing impedance an empty pointer. `out` is set only after all
// three have been converted.
bool port_spec_electrical(PyObject* voltage, PyObject* current, PyObject* impedance, uint32_t num_modes,
                            std::shared_ptr<ElectricalSpec>& out) {
    std::shared_ptr<ElectricalSpec> electrical;
    if (!guarded([&] { electrical = std::make_shared<ElectricalSpec>(); })) return false;
    if (voltage && voltage != Py_None && !contour_from_python(voltage, "voltage_path", true, electrical->voltage_path))
        return false;
    if (current && current != Py_None && !port_spec_current_path(current, electrical->current_path)) return false;
    if (!port_spec_impedance(impedance, num_modes, electrical->impedance)) return false;
    out = std::move(electrical);
    return true;
}

// A plain function, so that it can be a template argument of core_type_spec.
bool port_spec_equal(const PortSpec& a, const PortSpec& b) { return a == b; }

// Converts and checks each argument before a core is made and installed, so a failing call leaves
// `self` with the core it had. That matters because Python code may call __init__ again on a
// finished object.
int port_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order has to match the format string and the variables of the parse call below: three
    // required arguments before the bar, then nine optional ones.
    static const char* keywords[] = {"description",  "width",          "limits",         "num_modes",
                                     "polarization", "target_neff",    "path_profiles",  "added_solver_modes",
                                     "voltage_path", "current_path",   "default_radius", "impedance",
                                     nullptr};
    // Points into the str argument, which the caller's arguments keep alive; it is copied once the
    // specification exists. The format refuses None here but accepts it for the polarization,
    // where it gives a null pointer.
    const char* description = nullptr;
    double width_arg = 0.0;
    PyObject* limits_arg = nullptr;
    int num_modes = 1;
    const char* polarization_arg = nullptr;
    PyObject* target_neff_arg = nullptr;
    PyObject* profiles_arg = nullptr;
    int added_solver_modes = 0;
    PyObject* voltage_arg = nullptr;
    PyObject* current_arg = nullptr;
    double radius_arg = 0.0;
    PyObject* impedance_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sdO|izOOiOOdO:PortSpec", const_cast<char**>(keywords),
                                     &description, &width_arg, &limits_arg, &num_modes, &polarization_arg,
                                     &target_neff_arg, &profiles_arg, &added_solver_modes, &voltage_arg,
                                     &current_arg, &radius_arg, &impedance_arg))
        return -1;

    double target_neff = 0.0;
    int64_t width = 0, radius = 0;
    std::array<int64_t, 2> limits{};
    int32_t polarization = 0;
    PathProfileMap profiles;
    // The chain stops at the first failure, whose exception is the one the caller sees.
    if (!port_spec_target_neff_value(target_neff_arg, target_neff) || !port_spec_width(width_arg, width) ||
        !port_spec_radius(radius_arg, radius) || !port_spec_limits(limits_arg, limits))
        return -1;
    // This and the next check have to come before the casts to uint32_t, which would turn -1 into
    // 4294967295.
    if (num_modes <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    if (added_solver_modes < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    if (!port_spec_polarization_code(polarization_arg, polarization) ||
        !port_spec_profiles(profiles_arg, false, profiles))
        return -1;
    std::shared_ptr<ElectricalSpec> electrical;
    auto given = [](PyObject* value) { return value && value != Py_None; };
    // One given argument is enough to create the electrical part. An explicit None counts as not
    // given, so three times None leaves the pointer empty.
    if ((given(voltage_arg) || given(current_arg) || given(impedance_arg)) &&
        !port_spec_electrical(voltage_arg, current_arg, impedance_arg, static_cast<uint32_t>(num_modes),
                                electrical))
        return -1;

    std::shared_ptr<PortSpec> spec;
    // Allocating the object and copying the text can throw, so both run under guarded. The
    // assignments after it only copy plain values or move.
    if (!guarded([&] {
            spec = std::make_shared<PortSpec>();
            spec->description = description;
        }))
        return -1;
    spec->width = width;
    spec->limits = limits;
    spec->default_radius = radius;
    spec->num_modes = static_cast<uint32_t>(num_modes);
    spec->added_solver_modes = static_cast<uint32_t>(added_solver_modes);
    spec->polarization = polarization;
    spec->target_neff = target_neff;
    spec->path_profiles = std::move(profiles);
    spec->electrical_spec = std::move(electrical);
    install_core<PortSpec>(self, std::move(spec));
    return 0;
}

// --- Attributes

// A length in user units, checked and converted by `read` (the closure names
// the attribute).
template <int64_t PortSpec::*member>
PyObject* port_spec_get_length(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    return spec ? PyFloat_FromDouble(to_user_units(spec.get()->*member)) : nullptr;
}

// One setter for the width and the default radius: `read` is port_spec_width or port_spec_radius,
// fixed at compile time. The core is fetched after the conversion because that may run Python code
// which gives `self` another core; a pointer taken earlier would change the old one.
template <int64_t PortSpec::*member, bool (*read)(double, int64_t&)>
int port_spec_set_length(PyObject* self, PyObject* value, void* closure) {
    // Python calls a setter with a null value when the attribute is deleted, so this test precedes
    // any use of `value`.
    if (reject_delete(value, static_cast<const char*>(closure))) return -1;
    double number = 0.0;
    int64_t length = 0;
    if (!port_spec_number(value, number) || !read(number, length)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    spec.get()->*member = length;
    return 0;
}

PyObject* port_spec_get_limits(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    PyObject* array = nullptr;
    // `array` stays null if the conversion throws, which is also how a getter reports failure.
    guarded([&] {
        array = double_vector_to_array({to_user_units(spec->limits[0]), to_user_units(spec->limits[1])});
    });
    return array;
}

int port_spec_set_limits(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "limits")) return -1;
    std::array<int64_t, 2> limits{};
    if (!port_spec_limits(value, limits)) return -1;
    // Fetched only now, after the conversion, for the same reason as in port_spec_set_length.
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    spec->limits = limits;
    return 0;
}

// An int within [low, high]; ValueError "Value out of range." otherwise.
bool port_spec_count(PyObject* value, long long low, long long high, long long& out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (out == -1 && PyErr_Occurred()) return false;
    // An int too large for long long gives -1 and sets the flag, but raises nothing, so it passes
    // the test above and gets the same ValueError as other values out of range.
    if (overflow || out < low || out > high) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return false;
    }
    return true;
}

PyObject* port_spec_get_num_modes(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    return spec ? PyLong_FromUnsignedLong(spec->num_modes) : nullptr;
}

int port_spec_set_num_modes(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "num_modes")) return -1;
    long long count = 0;
    // The upper bound is the largest uint32_t, so the cast below loses nothing.
    if (!port_spec_count(value, 1, UINT32_MAX, count)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    const auto modes = static_cast<uint32_t>(count);
    // A new impedance, so a Python Interpolator showing the old one keeps it.
    std::shared_ptr<Interpolator> impedance;
    // The number of value sets has to follow the number of modes, as port_spec_impedance sets it
    // up. Three sets A, B, C become A, B, C, C, C when the count is set to 5.
    if (spec->electrical_spec && spec->electrical_spec->impedance) {
        bool resized = false;
        if (!guarded([&] {
                impedance = spec->electrical_spec->impedance->copy();
                resized = port_spec_resize_value_sets(*impedance, modes);
            }) ||
            !resized)
            return -1;
        // Reached only after a successful resize, so a failure leaves both the impedance and the
        // mode count as they were.
        spec->electrical_spec->impedance = std::move(impedance);
    }
    spec->num_modes = modes;
    return 0;
}

PyObject* port_spec_get_added_solver_modes(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    return spec ? PyLong_FromUnsignedLong(spec->added_solver_modes) : nullptr;
}

int port_spec_set_added_solver_modes(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "added_solver_modes")) return -1;
    long long count = 0;
    // Zero is allowed here, unlike for num_modes.
    if (!port_spec_count(value, 0, INT32_MAX, count)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    spec->added_solver_modes = static_cast<uint32_t>(count);
    return 0;
}

PyObject* port_spec_get_polarization(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    return spec ? PyUnicode_FromString(polarization_name(spec->polarization)) : nullptr;
}

int port_spec_set_polarization(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "polarization")) return -1;
    // Stays null for None, which port_spec_polarization_code reads as no filter.
    const char* text = nullptr;
    if (value != Py_None) {
        Py_ssize_t size = 0;
        text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return -1;
        // The code lookup takes a C string, which ends at the first zero character. Without this
        // test a text such as "TE" followed by a zero character and more would pass as "TE".
        if (std::strlen(text) != static_cast<size_t>(size)) {
            PyErr_SetString(PyExc_ValueError, port_spec_polarization_message);
            return -1;
        }
    }
    int32_t code = 0;
    if (!port_spec_polarization_code(text, code)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    spec->polarization = code;
    return 0;
}

PyObject* port_spec_get_target_neff(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    if (spec->target_neff == 0.0) Py_RETURN_NONE;
    return PyFloat_FromDouble(spec->target_neff);
}

int port_spec_set_target_neff(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "target_neff")) return -1;
    double target = 0.0;
    if (!port_spec_target_neff_value(value, target)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    spec->target_neff = target;
    return 0;
}

PyObject* port_spec_get_classification(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    return PyUnicode_FromString(spec->is_electrical() ? "electrical" : "optical");
}

PyObject* port_spec_profiles_list(const PortSpec& spec) {
    // A copy of the entries, since creating Python objects below can run Python code that changes
    // the map during the loop.
    const auto profiles = copied_items(spec.path_profiles);
    if (!profiles) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(profiles->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [key, profile] : *profiles) {
        PyObject* item = path_profile_tuple(profile);
        if (!item) return nullptr;
        // The list takes over the reference to the item, so it is not released here. On an early
        // return the list frees the items already set and skips the empty slots.
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

PyObject* port_spec_get_path_profiles(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    // The keys of unnamed profiles are made up from positions and mean nothing to the user, so
    // such profiles come back as a list.
    if (!spec->has_named_profiles()) return port_spec_profiles_list(*spec);
    const auto profiles = copied_items(spec->path_profiles);
    if (!profiles) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, profile] : *profiles) {
        // Names read from files need not be UTF-8; surrogateescape shows them.
        PyRef name = PyRef::steal(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape"));
        PyRef item = PyRef::steal(path_profile_tuple(profile));
        // PyDict_SetItem takes references of its own, and the holders release theirs at the end of
        // each pass.
        if (!name || !item || PyDict_SetItem(dict.get(), name.get(), item.get()) != 0) return nullptr;
    }
    return dict.release();
}

int port_spec_set_path_profiles(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, port_spec_profiles_name)) return -1;
    PathProfileMap profiles;
    // None is refused here, although the constructor takes it for no profiles; an empty sequence
    // or dict clears them.
    if (!port_spec_profiles(value, true, profiles)) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    // The old profiles move into the local map and are freed on return.
    spec->path_profiles.swap(profiles);
    return 0;
}

// The electrical part for a setter; RuntimeError on an optical spec.
std::shared_ptr<ElectricalSpec> port_spec_electrical_for_setter(PyObject* self, PyObject* value, const char* name) {
    if (reject_delete(value, name)) return nullptr;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    if (!spec->electrical_spec)
        PyErr_Format(PyExc_RuntimeError, "'%s' can only be set on electrical port specs.", name);
    // Null on an optical specification, with the error from above set, so callers need to test
    // only the result.
    return spec->electrical_spec;
}

// Serves both paths. An optical specification gives None; an electrical one hands over its contour
// even when no path was given and it is empty.
template <Contour ElectricalSpec::*path>
PyObject* port_spec_get_path(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    if (!spec->electrical_spec) Py_RETURN_NONE;
    return contour_to_numpy(spec->electrical_spec.get()->*path);
}

// `path` picks the member, and the closure carries the attribute's name for the messages. Only an
// existing electrical part can be changed.
template <Contour ElectricalSpec::*path>
int port_spec_set_path(PyObject* self, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    // Held: the conversion may run Python code that gives `self` a new core.
    const std::shared_ptr<ElectricalSpec> electrical = port_spec_electrical_for_setter(self, value, name);
    if (!electrical) return -1;
    // Converted apart and then swapped in, so a refused value leaves the old path in place.
    Contour points;
    if (!contour_from_python(value, name, true, points)) return -1;
    (electrical.get()->*path).swap(points);
    return 0;
}

PyObject* port_spec_get_impedance(PyObject* self, void*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    if (!spec->electrical_spec || !spec->electrical_spec->impedance) Py_RETURN_NONE;
    // The Python object shows the stored impedance itself, which is why port_spec_set_num_modes
    // puts a new one in its place instead of resizing it.
    return interpolator_to_python(spec->electrical_spec->impedance);
}

int port_spec_set_impedance(PyObject* self, PyObject* value, void*) {
    const std::shared_ptr<ElectricalSpec> electrical = port_spec_electrical_for_setter(self, value, "impedance");
    if (!electrical) return -1;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return -1;
    std::shared_ptr<Interpolator> impedance;
    // The current number of modes decides how many value sets are accepted or made, so num_modes
    // should be set before an impedance with one set per mode.
    if (!port_spec_impedance(value, spec->num_modes, impedance)) return -1;
    // None empties the pointer but keeps the electrical part, so an impedance can be set again
    // later.
    electrical->impedance = std::move(impedance);
    return 0;
}

// --- Methods

PyObject* port_spec_path_profiles_list(PyObject* self, PyObject*) {
    const auto spec = core_of<PortSpec>(self);
    return spec ? port_spec_profiles_list(*spec) : nullptr;
}

PyObject* port_spec_path_profile_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer", "technology", nullptr};
    PyObject* layer_arg = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:path_profile_for", const_cast<char**>(keywords), &layer_arg,
                                     &technology))
        return nullptr;
    if (!check_technology_argument(technology)) return nullptr;
    Layer layer;
    if (!layer_from_object_with_technology(layer_arg, technology, "layer", true, layer)) return nullptr;
    // Taken after the layer lookup, which may run Python code.
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    const auto profiles = copied_items(spec->path_profiles);
    if (!profiles) return nullptr;
    PyRef widths = PyRef::steal(PyList_New(0));
    PyRef offsets = PyRef::steal(PyList_New(0));
    if (!widths || !offsets) return nullptr;
    // Fills two parallel lists: the same index in both belongs to one profile.
    for (const auto& [key, profile] : *profiles) {
        if (profile.layer != layer) continue;
        PyRef w = PyRef::steal(PyFloat_FromDouble(to_user_units(profile.width)));
        PyRef o = PyRef::steal(PyFloat_FromDouble(to_user_units(profile.offset)));
        if (!w || !o || PyList_Append(widths.get(), w.get()) != 0 || PyList_Append(offsets.get(), o.get()) != 0)
            return nullptr;
    }
    // The number of matches decides the shape. One profile of width 0.5 and offset 0 gives (0.5,
    // 0.0); a second one of width 2 and offset 1 gives ([0.5, 2.0], [0.0, 1.0]). PyTuple_Pack
    // takes its own references, so the lists may be released on return.
    switch (PyList_GET_SIZE(widths.get())) {
        case 0: Py_RETURN_NONE;
        case 1:
            return PyTuple_Pack(2, PyList_GET_ITEM(widths.get(), 0), PyList_GET_ITEM(offsets.get(), 0));
        default: return PyTuple_Pack(2, widths.get(), offsets.get());
    }
}

PyObject* port_spec_is_1d(PyObject* self, PyObject*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    // An exact comparison is enough because the limits are integers in database units; two inputs
    // that convert to the same unit count as equal.
    return PyBool_FromLong(spec->limits[0] == spec->limits[1]);
}

constexpr const char* port_spec_doc =
    "PortSpec(description, width, limits, num_modes=1, polarization=None, target_neff=None, path_profiles=(), "
    "added_solver_modes=0, voltage_path=None, current_path=None, default_radius=0, impedance=None)\n--\n\n"
    "Port specification: the cross-section template of a waveguide or\n"
    "transmission-line port.\n\n"
    "Args:\n"
    "    description (str): Description of the cross-section.\n"
    "    width (float): In-plane width of the port (positive).\n"
    "    limits (Sequence[float]): Out-of-plane limits of the port; the\n"
    "      smaller value is the lower limit.\n"
    "    num_modes (int): Number of modes of the port.\n"
    "    polarization (str | None): Mode filter of the mode solver: 'TE',\n"
    "      'TM' or None.\n"
    "    target_neff (float | None): Target effective index for mode solving.\n"
    "    path_profiles (Sequence | dict): Profiles (width, offset, layer) of\n"
    "      the paths that make up the guide; a dict names them.\n"
    "    added_solver_modes (int): Further modes requested from the mode\n"
    "      solver; they take no part in S parameters.\n"
    "    voltage_path (Sequence[Sequence[float]] | None): Integration path\n"
    "      for the voltage of an electrical port.\n"
    "    current_path (Sequence[Sequence[float]] | Structure | None):\n"
    "      Integration path for the current of an electrical port.\n"
    "    default_radius (float): Bend radius that routes use by default.\n"
    "    impedance (complex | Interpolator | None): Impedance of an\n"
    "      electrical port, in ohms.\n\n"
    "Giving a voltage path, a current path or an impedance makes the\n"
    "specification electrical.\n\n"
    "Example:\n"
    "    >>> spec = PortSpec('Strip', 1.5, (-0.5, 0.75),\n"
    "    ...                 path_profiles=[(0.45, 0, (1, 0))])\n"
    "    >>> spec.classification\n"
    "    'optical'";

// Completes port_spec_type: until this has run, the type is only an empty header. The three copy
// methods share one core copy function and one failure message.
int prepare_port_spec() {
    CoreTypeSpec spec = core_type_spec<PortSpec, port_spec_equal>("zelphane.PortSpec", port_spec_doc, port_spec_init);
    spec.methods = {
        {"path_profiles_list", port_spec_path_profiles_list, METH_NOARGS,
         "path_profiles_list(self)\n--\n\nList of path profiles (width, offset, layer) in key order."},
        {"path_profile_for", method_cast(port_spec_path_profile_for), METH_VARARGS | METH_KEYWORDS,
         "path_profile_for(self, layer, technology=None)\n--\n\n"
         "Width and offset of the path profiles on a layer.\n\n"
         "Args:\n"
         "    layer (str | tuple[int, int]): Layer, or its name in the technology.\n"
         "    technology (Technology | None): Technology for layer names.\n\n"
         "Returns:\n"
         "    None when no profile is on the layer; (width, offset) for one;\n"
         "    (list of widths, list of offsets) for several."},
        {"_is_1D", port_spec_is_1d, METH_NOARGS, "_is_1D(self)\n--\n\nWhether the two limits are equal."},
        {"copy", core_copy<PortSpec, port_spec_to_python, &PortSpec::copy, port_spec_copy_failure>, METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this port specification.\n\nReturns:\n    New copy."},
        {"__copy__", core_copy<PortSpec, port_spec_to_python, &PortSpec::copy, port_spec_copy_failure>, METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a copy of this port specification."},
        {"__deepcopy__",
         method_cast(core_deepcopy<PortSpec, port_spec_to_python, &PortSpec::copy, port_spec_copy_failure>),
         METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo=None)\n--\n\nCreate a copy of this port specification."},
    };
    // Both further groups have to be appended before the table is handed to fill_core_type.
    for (const PyMethodDef& method : port_spec_operation_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : port_spec_conversion_methods()) spec.methods.push_back(method);
    // The closure of an attribute entry is a plain void pointer, hence arrays that are not const.
    // They are static because the type uses the pointers long after this function has returned.
    static char width_name[] = "width";
    static char radius_name[] = "default_radius";
    static char voltage_name[] = "voltage_path";
    static char current_name[] = "current_path";
    // An entry with a name as its closure uses a setter shared by two attributes, which reads the
    // name back for its messages. The other setters here know their attribute, so their closure is
    // null.
    spec.getset = {
        text_member_getset<PortSpec, &PortSpec::description>("description",
                                                             "str: Description of the cross-section."),
        {"width", port_spec_get_length<&PortSpec::width>, port_spec_set_length<&PortSpec::width, port_spec_width>,
         "float: In-plane width of the port.", width_name},
        {"limits", port_spec_get_limits, port_spec_set_limits, "ndarray: Lower and upper out-of-plane limits.",
         nullptr},
        {"default_radius", port_spec_get_length<&PortSpec::default_radius>,
         port_spec_set_length<&PortSpec::default_radius, port_spec_radius>, "float: Default bend radius for routes.",
         radius_name},
        {"num_modes", port_spec_get_num_modes, port_spec_set_num_modes, "int: Number of modes.", nullptr},
        {"added_solver_modes", port_spec_get_added_solver_modes, port_spec_set_added_solver_modes,
         "int: Further modes requested from the mode solver.", nullptr},
        {"polarization", port_spec_get_polarization, port_spec_set_polarization,
         "str: Mode filter: 'TE', 'TM' or ''.", nullptr},
        {"target_neff", port_spec_get_target_neff, port_spec_set_target_neff,
         "float | None: Target effective index.", nullptr},
        {"classification", port_spec_get_classification, nullptr, "str: 'optical' or 'electrical' (read-only).",
         nullptr},
        {"path_profiles", port_spec_get_path_profiles, port_spec_set_path_profiles,
         "list | dict: Path profiles (width, offset, layer); a dict when they are named.", nullptr},
        {"voltage_path", port_spec_get_path<&ElectricalSpec::voltage_path>,
         port_spec_set_path<&ElectricalSpec::voltage_path>,
         "ndarray | None: Voltage integration path of an electrical specification.", voltage_name},
        {"current_path", port_spec_get_path<&ElectricalSpec::current_path>,
         port_spec_set_path<&ElectricalSpec::current_path>,
         "ndarray | None: Current integration path of an electrical specification.", current_name},
        {"impedance", port_spec_get_impedance, port_spec_set_impedance,
         "Interpolator | None: Impedance of an electrical specification.", nullptr},
        properties_getset<PortSpec>(),
        id_getset<PortSpec>(),
    };
    // Comes last, since `spec` is moved from and cannot be extended afterwards.
    fill_core_type(port_spec_type, std::move(spec));
    return 0;
}

// Runs during static initialization and only hands over the type's address and its prepare
// function, so the type need not be filled yet.
RegisterType register_port_spec(
    core_binding<PortSpec, port_spec_to_python>(&port_spec_type, "PortSpec", prepare_port_spec, TypeId::PortSpec));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here; the remaining members start as zero.
PyTypeObject port_spec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* port_spec_to_python(const std::shared_ptr<PortSpec>& spec) {
    return core_to_python<PortSpec>(&port_spec_type, spec);
}

PyObject* path_profile_tuple(const PathProfile& profile) {
    // The nested format gives (width, offset, (layer, datatype)), the three parts that
    // port_spec_profile reads, so what the path_profiles attribute returns can be assigned to it
    // again.
    return Py_BuildValue("(dd(II))", to_user_units(profile.width),
                         to_user_units(profile.offset), profile.layer.layer,
                         profile.layer.datatype);
}

}  // namespace zelk::python
