// Methods of PortSpec that test specifications or derive new objects from
// them, and the target effective index.
#include <algorithm>
#include <cmath>

#include "component/Component.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "object/NumpyApi.hpp"
#include "path/PathObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "technology/TechnologyAccess.hpp"

namespace zelk::python {

using zelk::PortSpec;

namespace {

constexpr const char* port_spec_argument_type_message = "'port_spec' must be a PortSpec instance.";

// The type test runs first and gives a TypeError that names the argument. Null means that a Python
// error is already set, whether from this test or from core_of, so callers return at once without
// setting one of their own.
HeldCore<PortSpec> port_spec_argument(PyObject* value) {
    if (!is_port_spec(value)) {
        PyErr_SetString(PyExc_TypeError, port_spec_argument_type_message);
        return nullptr;
    }
    return core_of<PortSpec>(value);
}

// The core test runs inside guarded, which turns a C++ exception into a Python error and gives
// false; `symmetric` is read only when it gave true.
PyObject* port_spec_symmetric(PyObject* self, PyObject*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    bool symmetric = false;
    if (!guarded([&] { symmetric = spec->is_symmetric(); })) return nullptr;
    return PyBool_FromLong(symmetric);
}

// A symmetric specification gives back the very same Python object with one more reference, not a
// copy. Code that changes the result then changes the original too; only an asymmetric
// specification yields a separate object.
PyObject* port_spec_inverted(PyObject* self, PyObject*) {
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    std::shared_ptr<PortSpec> inverted;
    bool symmetric = false;
    // Both core calls share one guarded block, so an exception from either ends the method.
    // `inverted` stays null for a symmetric specification, and the return below then never looks
    // at it.
    if (!guarded([&] {
            symmetric = spec->is_symmetric();
            if (!symmetric) inverted = spec->inverted();
        }))
        return nullptr;
    return symmetric ? Py_NewRef(self) : port_spec_to_python(inverted);
}

// Arguments are checked and converted before the core call, and the combined specification becomes
// a Python object only after its profile offsets pass the range test. A refused offset therefore
// leaves no half-made result behind.
PyObject* port_spec_combined_with(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_spec", "offset", nullptr};
    PyObject* other_arg = nullptr;
    double offset_arg = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|d:combined_with", const_cast<char**>(keywords), &other_arg,
                                     &offset_arg))
        return nullptr;
    const auto other = port_spec_argument(other_arg);
    if (!other) return nullptr;
    int64_t offset = 0;
    // The core works in integer database units, while Python passes a float. The string is the
    // argument name for the error text.
    if (!to_database_units(offset_arg, "offset", offset)) return nullptr;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    std::shared_ptr<PortSpec> combined;
    // The range test that follows walks the profiles of the result, so it sees final offsets and
    // not the bare argument. An offset that is small by itself can still be refused: a profile
    // already at max_length that moves one unit further out fails, while one landing exactly on
    // max_length or -max_length passes.
    if (!guarded([&] { combined = spec->combined_with(*other, offset); })) return nullptr;
    // Shifted profiles must stay where the stored forms can hold them.
    for (const auto& [key, profile] : combined->path_profiles)
        if (profile.offset > PortSpec::max_length || profile.offset < -PortSpec::max_length) {
            PyErr_SetString(PyExc_ValueError, "Argument 'offset' moves a profile beyond the coordinate range.");
            return nullptr;
        }
    return port_spec_to_python(combined);
}

// The other specification is checked first, then both cores go to profile_matches, which makes the
// decision; this function only carries the answer over to a Python bool.
PyObject* port_spec_profile_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_spec", nullptr};
    PyObject* other_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:profile_matches", const_cast<char**>(keywords), &other_arg))
        return nullptr;
    const auto other = port_spec_argument(other_arg);
    if (!other) return nullptr;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    bool matches = false;
    if (!guarded([&] { matches = spec->profile_matches(*other); })) return nullptr;
    return PyBool_FromLong(matches);
}

// Builds a list of (layer, path) tuples in the order of the specification's path profiles. A
// failure at any profile drops the whole list, so Python never gets a partial one.
PyObject* port_spec_get_paths(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"origin", "scale_width", nullptr};
    PyObject* origin_arg = nullptr;
    // The "p" format writes a C int, so this can't be a bool; it is turned into one where the path
    // is made.
    int scale_width = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:get_paths", const_cast<char**>(keywords), &origin_arg,
                                     &scale_width))
        return nullptr;
    Point origin;
    if (!point_from_python(origin_arg, "origin", true, origin)) return nullptr;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    // Read once before the loop, so that all the paths of one call share the same grid even if the
    // settings change meanwhile.
    const Settings settings = current_settings();
    // The loop creates Python objects, which may run Python code that edits this specification.
    // Walking a copy keeps the iteration valid and the list size below in step with the number of
    // profiles.
    const auto profiles = copied_items(spec->path_profiles);
    if (!profiles) return nullptr;
    // The list is created at full length with empty slots. An early return is still fine, because
    // freeing a list skips the slots that were not filled.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(profiles->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [key, profile] : *profiles) {
        std::shared_ptr<zelk::Path> path;
        if (!guarded([&] {
                path = std::make_shared<zelk::Path>(origin, profile.width, profile.offset, Vec2{0.0, 0.0},
                                                    std::array<bool, 2>{false, false}, scale_width != 0,
                                                    settings.grid);
            }))
            return nullptr;
        PyRef layer = PyRef::steal(layer_to_tuple(profile.layer));
        PyRef path_object = PyRef::steal(path_to_python(path));
        if (!layer || !path_object) return nullptr;
        // PyTuple_Pack takes references of its own, so the two PyRef owners still release theirs
        // at the end of each round.
        PyObject* item = PyTuple_Pack(2, layer.get(), path_object.get());
        if (!item) return nullptr;
        // The macro takes over the reference to `item` and does not release what the slot held
        // before, so each slot may be filled only once; `i` moves on by one per profile.
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

// Neither the parsed vector nor the index has a value reserved for failure, so this method asks
// PyErr_Occurred after each of the two steps.
PyObject* port_spec_target_neff_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "technology", nullptr};
    PyObject* frequencies_arg = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:_target_neff", const_cast<char**>(keywords),
                                     &frequencies_arg, &technology))
        return nullptr;
    std::vector<double> frequencies = parse_double_vector(frequencies_arg, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    const auto spec = core_of<PortSpec>(self);
    if (!spec) return nullptr;
    // An omitted technology arrives as null and means the configured default. It is consulted only
    // when the specification has no target index of its own.
    const double index = port_spec_target_neff(*spec, frequencies, technology);
    if (PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(index);
}

// Raises `index` to the real parts of one medium's diagonal permittivities.
bool port_spec_raise_to_permittivity(PyObject* medium, PyObject* frequencies, double& index) {
    // One call covers all the frequencies. The result is read through the sequence protocol, so a
    // tuple, a list or an array will do, and each of its items may be a scalar or an array.
    PyRef values = PyRef::steal(PyObject_CallMethod(medium, "eps_diagonal_numerical", "O", frequencies));
    if (!values) return false;
    const Py_ssize_t count = PySequence_Size(values.get());
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(values.get(), i));
        if (!item) return false;
        PyRef real = PyRef::steal(PyObject_GetAttrString(item.get(), "real"));
        if (!real) return false;
        // Caught here to give a TypeError that says what is wrong; the float conversion below
        // would report None only as a failure to get a value.
        if (real.get() == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'permittivity' cannot be 'None'.");
            return false;
        }
        if (!PyArray_Check(real.get())) {
            // NumPy scalars come this way as well, since PyArray_Check accepts only arrays.
            const double value = PyFloat_AsDouble(real.get());
            // -1.0 is both the error mark of PyFloat_AsDouble and a possible permittivity, so only
            // a pending exception tells them apart.
            if (value == -1.0 && PyErr_Occurred()) {
                raise_conversion_error(PyExc_RuntimeError, "Unable to get value from 'permittivity'.");
                return false;
            }
            index = std::max(index, value);
            continue;
        }
        const std::vector<double> parts = parse_double_vector(real.get(), "permittivity", true);
        if (PyErr_Occurred()) return false;
        // `index` can only grow: starting from 1.0, the values 2.1, 2.1 and 2.2 leave 2.2. A NaN
        // compares false and is passed over.
        for (double value : parts) index = std::max(index, value);
    }
    return true;
}

}  // namespace

// Gives the square root of the largest real permittivity over all media and frequencies.
// Permittivities of 2.25 and 12.25 give 3.5. The search starts at 1.0, so an empty list or values
// below one give 1.0, and 0.0 is left to mean that a Python error is set.
double max_media_index(const std::vector<PyRef>& media, const std::vector<double>& frequencies) {
    PyRef array = PyRef::steal(double_vector_to_array(frequencies));
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return 0.0;
    }
    double largest = 1.0;
    for (const PyRef& medium : media)
        if (!port_spec_raise_to_permittivity(medium.get(), array.get(), largest)) return 0.0;
    return std::sqrt(largest);
}

double port_spec_target_neff(const PortSpec& spec, const std::vector<double>& frequencies, PyObject* technology) {
    // Zero stands for "not set"; any other value wins and neither the frequencies nor the
    // technology are looked at.
    if (spec.target_neff != 0.0) return spec.target_neff;
    // A single frequency below the limit makes the whole request electrical. With no frequencies
    // the answer is false, which selects the optical media.
    const bool electrical = std::any_of(frequencies.begin(), frequencies.end(),
                                        [](double f) { return f < electrical_frequency_limit; });
    std::vector<PyRef> media;
    // The lambda drops the bool of technology_port_media, so guarded reports only C++ exceptions.
    // The PyErr_Occurred test catches the case where the function returned false with a Python
    // error.
    if (!guarded([&] { technology_port_media(technology, electrical, spec.limits, media); }) || PyErr_Occurred())
        return 0.0;
    return max_media_index(media, frequencies);
}

// Functions that take keywords have a third parameter and need method_cast to fit the table; the
// METH_NOARGS ones already have the plain signature.
std::vector<PyMethodDef> port_spec_operation_methods() {
    return {
        {"symmetric", port_spec_symmetric, METH_NOARGS,
         "symmetric(self)\n--\n\nWhether the path profiles are symmetric across the port axis.\n\n"
         "Returns:\n    bool"},
        {"inverted", port_spec_inverted, METH_NOARGS,
         "inverted(self)\n--\n\nMirrored port specification: path profile offsets and the first coordinate of\n"
         "the electrical paths negated. A symmetric specification returns itself.\n\n"
         "Returns:\n    PortSpec"},
        {"combined_with", method_cast(port_spec_combined_with), METH_VARARGS | METH_KEYWORDS,
         "combined_with(self, port_spec, offset=0)\n--\n\n"
         "New specification with the path profiles of another one added.\n\n"
         "Args:\n"
         "    port_spec (PortSpec): Specification whose profiles are added.\n"
         "    offset (float): Shift of the added profiles.\n\n"
         "Returns:\n"
         "    PortSpec with the settings of this one and unnamed profiles."},
        {"profile_matches", method_cast(port_spec_profile_matches), METH_VARARGS | METH_KEYWORDS,
         "profile_matches(self, port_spec)\n--\n\n"
         "Whether the cross-sections of two specifications fit together within\n"
         "the larger width.\n\n"
         "Args:\n    port_spec (PortSpec): The other specification.\n\nReturns:\n    bool"},
        {"get_paths", method_cast(port_spec_get_paths), METH_VARARGS | METH_KEYWORDS,
         "get_paths(self, origin, scale_width=True)\n--\n\n"
         "One path per path profile, starting at the origin.\n\n"
         "Args:\n"
         "    origin (Sequence[float]): Start of the paths.\n"
         "    scale_width (bool): Profile scaling flag of the paths.\n\n"
         "Returns:\n    list[tuple[tuple[int, int], Path]]: Layer and path of each profile."},
        {"_target_neff", method_cast(port_spec_target_neff_method), METH_VARARGS | METH_KEYWORDS,
         "_target_neff(self, frequencies, technology=None)\n--\n\n"
         "Target effective index for mode solving at the given frequencies."},
    };
}

}  // namespace zelk::python
