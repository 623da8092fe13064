/*
 * Exposes the path-length matching settings to Python as a type whose instances wrap a shared C++
 * core. The constructor parses each argument into a fresh core, validates the whole and only then
 * installs it in the wrapper. Getters, setters, text and copy methods first fetch that core
 * through spec_of and fail with its TypeError when there is none. Numbers have no separate unset
 * state: None is stored as 0 or an empty vector, and the getters turn that back into None or, for
 * the tolerance, an effective value. Related attributes share one getter and setter, told apart by
 * the closure pointer in the attribute table.
 */
#include "matching/PathLengthMatchingObject.hpp"

#include <cstring>
#include <string_view>

#include "matching/FiniteArguments.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/IntVectorConverter.hpp"
#include "object/InterpolatorObject.hpp"
#include "object/NumpyApi.hpp"
#include "object/PropertiesObject.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::PathLengthMatching;

namespace {

// These texts are shared by the constructor and the setters. The names spelled out here are not
// derived from matching_objective_name and matching_bends_name, so a new name has to be added in
// both places, and the loops that try bytes 0 to 2 need a higher bound.
constexpr const char* objective_message = "Argument 'objective' must be 'length', 'phase', or 'group_delay'.";
constexpr const char* bends_message = "Argument 'bends' must be 'free', 'equal_added', or 'equal'.";
constexpr const char* matching_index_message = "Argument 'index' must be an Interpolator or None.";

// A wrapper made by __new__ alone holds no matching settings.
HeldCore<PathLengthMatching> spec_of(PyObject* self) {
    // The caller gets either a usable core or a null one with the Python error already set, so on
    // null it only has to return its own failure value.
    HeldCore<PathLengthMatching> spec(as_core_object<PathLengthMatching>(self)->core);
    if (!spec) PyErr_SetString(PyExc_TypeError, "PathLengthMatching object is not initialized.");
    return spec;
}

// The byte of an enumeration name, matched exactly; -1 with ValueError.
int enumeration_from_text(PyObject* value, std::string_view (*name)(uint8_t), const char* message) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object and is not freed here. A value that is not a str
    // yields null with the error set. Taking the size as well keeps a name followed by a NUL
    // character from matching.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    const std::string_view given(text, static_cast<size_t>(size));
    // The loop index is the stored byte, so the name at index 1 returns 1. The order of the names
    // therefore defines what the byte in the settings means.
    for (uint8_t i = 0; i < 3; ++i)
        if (given == name(i)) return i;
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

// None: no index; an Interpolator (or subtype) shares its core object.
bool index_from_python(PyObject* value, std::shared_ptr<Interpolator>& index) {
    // Null stands for a constructor argument that was not passed. Setters must refuse attribute
    // deletion before calling this function, since a deletion also arrives as null and would clear
    // the index.
    if (!value || value == Py_None) {
        index.reset();
        return true;
    }
    if (!PyObject_TypeCheck(value, &interpolator_type)) {
        PyErr_SetString(PyExc_TypeError, matching_index_message);
        return false;
    }
    const auto& core = as_core_object<Interpolator>(value)->core;
    // An Interpolator wrapper can itself lack a core, and it is refused with the same message as a
    // wrong type. On either failure the previous index stays in place.
    if (!core) {
        PyErr_SetString(PyExc_TypeError, matching_index_message);
        return false;
    }
    // Copying the shared pointer makes the settings a co-owner, so the interpolator core outlives
    // its Python wrapper if need be.
    index = core;
    return true;
}

// Implements __init__. Arguments are checked in a fixed order and the first failure returns -1, so
// a call with several bad arguments reports just one. All results go into a local core, which
// leaves the wrapper as it was until the final install, even when __init__ is called again on an
// initialized object.
int path_length_matching_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"nets",      "target",    "offsets", "objective", "index", "frequency",
                                     "tolerance", "bends",     "min_gap", "strict",    nullptr};
    // Object arguments stay null when omitted, and the parsers treat null like None. The parsed
    // pointers are borrowed references, so nothing here releases them.
    PyObject *nets = nullptr, *target = nullptr, *offsets = nullptr, *index = nullptr;
    PyObject *frequency = nullptr, *tolerance = nullptr, *min_gap = nullptr;
    const char* objective = "length";
    const char* bends = "free";
    int strict = 0;
    // The format letters pair up with the keyword list by position: O for an object, s for a UTF-8
    // string, p for a truth value. Adding or moving a keyword means changing the list, the format
    // and the pointer list together.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOsOOOsOp:PathLengthMatching", const_cast<char**>(keywords),
                                     &nets, &target, &offsets, &objective, &index, &frequency, &tolerance, &bends,
                                     &min_gap, &strict))
        return -1;
    std::shared_ptr<PathLengthMatching> spec;
    // Allocation can throw, and a C++ exception must not pass through the interpreter's C frames,
    // so it happens inside guarded.
    if (!guarded([&] { spec = std::make_shared<PathLengthMatching>(); })) return -1;
    if (nets && nets != Py_None) spec->nets = parse_int_vector(nets, "nets", false);
    // An empty vector is a valid result, so the pending Python error is the only sign that parsing
    // failed. The same test follows the other parsers below.
    if (PyErr_Occurred()) return -1;
    spec->target = parse_target_values(target, "target");
    // The error test comes first, so finite_values does not run while an exception is already
    // pending.
    if (PyErr_Occurred() || !finite_values(spec->target, "target")) return -1;
    spec->offsets = parse_target_values(offsets, "offsets");
    if (PyErr_Occurred() || !finite_values(spec->offsets, "offsets")) return -1;
    const std::string_view objective_text(objective);
    // Starts at -1 because 0 is a valid byte; a value still negative after the loop means that no
    // name matched.
    int objective_byte = -1;
    for (uint8_t i = 0; i < 3; ++i)
        if (objective_text == matching_objective_name(i)) objective_byte = i;
    if (objective_byte < 0) {
        PyErr_SetString(PyExc_ValueError, objective_message);
        return -1;
    }
    spec->objective = static_cast<uint8_t>(objective_byte);
    if (!index_from_python(index, spec->index)) return -1;
    // An omitted frequency is stored as 0, which the getter reports as None. The same holds for
    // min_gap, while an omitted tolerance reads back through effective_tolerance.
    spec->frequency = parse_optional_double(frequency, "frequency");
    if (PyErr_Occurred() || !finite_argument(spec->frequency, "frequency")) return -1;
    spec->tolerance = parse_optional_double(tolerance, "tolerance");
    if (PyErr_Occurred() || !finite_argument(spec->tolerance, "tolerance")) return -1;
    const std::string_view bends_text(bends);
    int bends_byte = -1;
    for (uint8_t i = 0; i < 3; ++i)
        if (bends_text == matching_bends_name(i)) bends_byte = i;
    if (bends_byte < 0) {
        PyErr_SetString(PyExc_ValueError, bends_message);
        return -1;
    }
    spec->bends = static_cast<uint8_t>(bends_byte);
    spec->min_gap = parse_optional_double(min_gap, "min_gap");
    if (PyErr_Occurred() || !finite_argument(spec->min_gap, "min_gap")) return -1;
    spec->strict = strict != 0;
    ErrorHandler error;
    // Validation waits until every field is filled, so that it judges the settings as a whole. Its
    // message becomes the text of the ValueError.
    if (!spec->validate(error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return -1;
    }
    // The only step that changes the wrapper; every failure path has returned before it.
    install_core<PathLengthMatching>(self, std::move(spec));
    return 0;
}

// Builds a new tuple of floats, or returns null on failure. The tuple is sized and filled from the
// same copy of the source, so its length and its items agree.
PyObject* doubles_to_tuple(const std::vector<double>& source) {
    const auto values = copied_items(source);
    if (!values) return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values->size())));
    // The test of the tuple in the loop condition covers a failed PyTuple_New: the loop is skipped
    // and release returns null with the error set.
    for (size_t i = 0; tuple && i < values->size(); ++i) {
        PyObject* item = PyFloat_FromDouble((*values)[i]);
        // Leaving early drops the half-filled tuple through PyRef. Its unfilled slots are null,
        // which tuple deallocation accepts.
        if (!item) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to the item, so it must not be released here
        // as well.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// Returns a new tuple each time, so changing the group from Python means assigning the attribute.
// An empty group gives an empty tuple, unlike target and offsets, which give None.
PyObject* get_nets(PyObject* self, void*) {
    const auto spec = spec_of(self);
    if (!spec) return nullptr;
    const auto nets = copied_items(spec->nets);
    if (!nets) return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(nets->size())));
    for (size_t i = 0; tuple && i < nets->size(); ++i) {
        PyObject* item = PyLong_FromLongLong((*nets)[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

int set_nets(PyObject* self, PyObject* value, void*) {
    const auto spec = spec_of(self);
    if (!spec) return -1;
    // Parsing into a local vector keeps the old nets when the new value is refused.
    std::vector<int64_t> nets = parse_int_vector(value, "nets", false);
    if (PyErr_Occurred()) return -1;
    spec->nets = std::move(nets);
    return 0;
}

// target and offsets: the closure selects offsets.
std::vector<double>& values_field(PathLengthMatching& spec, void* closure) {
    return closure ? spec.offsets : spec.target;
}

// The Python form depends on the attribute and the count. A target stored as {120.0} reads as
// 120.0, while offsets stored as {5.0} read as (5.0,). A target set from a one-item sequence
// therefore comes back as a plain number.
PyObject* get_values(PyObject* self, void* closure) {
    const auto spec = spec_of(self);
    if (!spec) return nullptr;
    const std::vector<double>& values = values_field(*spec, closure);
    if (values.empty()) Py_RETURN_NONE;
    if (!closure && values.size() == 1) return PyFloat_FromDouble(values[0]);
    return doubles_to_tuple(values);
}

// Deleting the attribute arrives as a null value, which parse_target_values turns into an empty
// vector, so it has the same effect as assigning None.
int set_values(PyObject* self, PyObject* value, void* closure) {
    const auto spec = spec_of(self);
    if (!spec) return -1;
    const char* name = closure ? "offsets" : "target";
    std::vector<double> values = parse_target_values(value, name);
    if (PyErr_Occurred() || !finite_values(values, name)) return -1;
    values_field(*spec, closure) = std::move(values);
    return 0;
}

// objective and bends: the closure selects bends.
PyObject* get_enumeration(PyObject* self, void* closure) {
    const auto spec = spec_of(self);
    if (!spec) return nullptr;
    // The returned view carries its own length, so the str is built from pointer and size without
    // relying on a terminating NUL.
    const std::string_view name =
        closure ? matching_bends_name(spec->bends) : matching_objective_name(spec->objective);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

int set_enumeration(PyObject* self, PyObject* value, void* closure) {
    // A deletion has to be refused here, because enumeration_from_text would hand the null value
    // straight to PyUnicode_AsUTF8AndSize.
    if (reject_delete(value, closure ? "bends" : "objective")) return -1;
    const auto spec = spec_of(self);
    if (!spec) return -1;
    const int byte = closure ? enumeration_from_text(value, matching_bends_name, bends_message)
                             : enumeration_from_text(value, matching_objective_name, objective_message);
    if (byte < 0) return -1;
    (closure ? spec->bends : spec->objective) = static_cast<uint8_t>(byte);
    return 0;
}

PyObject* get_index(PyObject* self, void*) {
    const auto spec = spec_of(self);
    if (!spec) return nullptr;
    if (!spec->index) Py_RETURN_NONE;
    return interpolator_to_python(spec->index);
}

int set_index(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "index")) return -1;
    const auto spec = spec_of(self);
    if (!spec) return -1;
    return index_from_python(value, spec->index) ? 0 : -1;
}

// frequency, tolerance and min_gap: the closure is the attribute's name.
double& number_field(PathLengthMatching& spec, const char* name) {
    // Names other than these two fall through to min_gap, so a further numeric attribute needs its
    // own branch here.
    if (std::strcmp(name, "frequency") == 0) return spec.frequency;
    if (std::strcmp(name, "tolerance") == 0) return spec.tolerance;
    return spec.min_gap;
}

PyObject* get_number(PyObject* self, void* closure) {
    const auto spec = spec_of(self);
    if (!spec) return nullptr;
    const auto name = static_cast<const char*>(closure);
    // Tolerance is answered before the None test below, so it always reads as a float, even when
    // the stored value is 0.
    if (std::strcmp(name, "tolerance") == 0) return PyFloat_FromDouble(spec->effective_tolerance());
    const double value = number_field(*spec, name);
    // A stored 0 means unset. Assigning 0 to frequency or min_gap therefore reads back as None.
    if (!(value > 0)) Py_RETURN_NONE;
    return PyFloat_FromDouble(value);
}

// None and deletion both store 0 and so unset the number. The closure serves twice: it selects the
// field and names the argument in error messages.
int set_number(PyObject* self, PyObject* value, void* closure) {
    const auto spec = spec_of(self);
    if (!spec) return -1;
    const auto name = static_cast<const char*>(closure);
    const double number = parse_optional_double(value, name);
    if (PyErr_Occurred() || !finite_argument(number, name)) return -1;
    // Refuses negative values before the field is written, so the old number survives. Zero
    // passes, as it is the unset value.
    if (number < 0) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' cannot be negative.", name);
        return -1;
    }
    number_field(*spec, name) = number;
    return 0;
}

PyObject* get_strict(PyObject* self, void*) {
    const auto spec = spec_of(self);
    return spec ? PyBool_FromLong(spec->strict) : nullptr;
}

int set_strict(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "strict")) return -1;
    const auto spec = spec_of(self);
    if (!spec) return -1;
    // A truth test can run Python code and fail; -1 then means that an exception is pending, not
    // that the value is true.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    spec->strict = truth > 0;
    return 0;
}

PyObject* get_properties(PyObject* self, void*) {
    const auto spec = spec_of(self);
    return spec ? properties_getter(*spec) : nullptr;
}

int set_properties(PyObject* self, PyObject* value, void*) {
    const auto spec = spec_of(self);
    return spec ? properties_setter(*spec, value) : -1;
}

PyObject* get_id(PyObject* self, void*) {
    const auto spec = spec_of(self);
    return spec ? id_getter(*spec) : nullptr;
}

int set_id(PyObject* self, PyObject* value, void*) {
    const auto spec = spec_of(self);
    return spec ? id_setter(*spec, value) : -1;
}

// One template serves both repr and str. The spec_of call is there for its check: it sets the
// error and stops before core_text when the wrapper has no core.
template <bool repr>
PyObject* text(PyObject* self) {
    return spec_of(self) ? core_text<PathLengthMatching, repr>(self) : nullptr;
}

constexpr char matching_copy_failure[] = "Unable to copy the path-length matching settings.";

// Serves copy, __copy__ and, through deepcopy_method, __deepcopy__. The check comes first, so an
// uninitialized wrapper gives the usual TypeError.
PyObject* copy_method(PyObject* self, PyObject*) {
    if (!spec_of(self)) return nullptr;
    return core_copy<PathLengthMatching, get_path_length_matching_object, copy_path_length_matching,
                     matching_copy_failure>(self, nullptr);
}

// __deepcopy__ accepts and ignores any arguments.
PyObject* deepcopy_method(PyObject* self, PyObject*, PyObject*) { return copy_method(self, nullptr); }

// Gives the comparison operator a plain function name, so that it can be passed as a template
// argument to core_type_spec.
bool spec_equal(const PathLengthMatching& a, const PathLengthMatching& b) { return a == b; }

// CPython reads the signature for introspection from the first part of this text, up to the line
// with two dashes. That part must keep its form, beginning with the type name, and follow the
// constructor's keywords and defaults.
constexpr const char* path_length_matching_doc =
    "PathLengthMatching(nets=(), *, target=None, offsets=None, objective='length', index=None, frequency=None, "
    "tolerance=None, bends='free', min_gap=None, strict=False)\n--\n\n"
    "Path-length matching settings for one group of nets.\n\n"
    "Args:\n"
    "    nets (Sequence[int]): Indices of the nets in the group; empty matches every net.\n"
    "    target (float | Sequence[float] | None): None matches every net to the longest in the group;\n"
    "      one value is an absolute target shared by the group; a sequence sets one target per net.\n"
    "    offsets (Sequence[float] | None): Upstream length credit per net. Matching equalizes offset plus\n"
    "      routed length, and with an absolute target each route ends at target minus offset.\n"
    "    objective (str): 'length', 'phase' (integrates n_eff along the route) or 'group_delay'\n"
    "      (integrates n_g along the route).\n"
    "    index (Interpolator | None): Modal index over curvature (and over width and propagation angle\n"
    "      where the geometry and the media call for it). The optical objectives require index or\n"
    "      frequency.\n"
    "    frequency (float | None): Frequency at which to mode-solve the index from the route's own\n"
    "      cross-section when no index is given.\n"
    "    tolerance (float | None): Matching tolerance in μm; defaults to 1e-3, 5e-3 and 1e-2 for\n"
    "      'length', 'phase' and 'group_delay', because the layout grid quantizes the achievable\n"
    "      optical length.\n"
    "    bends (str): 'free' lets the bends differ, 'equal_added' gives every net the same number of\n"
    "      added bends, 'equal' leaves every net with the same bend counts.\n"
    "    min_gap (float | None): Minimal edge-to-edge spacing between group members.\n"
    "    strict (bool): Raise instead of reporting a refusal. Geometry is left untouched by a refusal\n"
    "      either way.";

// Describes the type and has fill_core_type write it into the static type object. It is handed to
// the registration below as a callback rather than called directly.
int prepare_path_length_matching() {
    CoreTypeSpec spec = core_type_spec<PathLengthMatching, spec_equal>(
        "zelphane.PathLengthMatching", path_length_matching_doc, path_length_matching_init);
    spec.repr = text<true>;
    spec.str = text<false>;
    spec.methods = {
        {"copy", copy_method, METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of these matching settings.\n\nReturns:\n    PathLengthMatching: New copy."},
        {"__copy__", copy_method, METH_NOARGS, "__copy__(self)\n--\n\nCreate a copy of these matching settings."},
        {"__deepcopy__", method_cast(deepcopy_method), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of these matching settings."},
    };
    // The last item of each entry is the closure, and its form must suit the accessor. get_values
    // and get_enumeration only test it for null, so the cast 1 is a flag that is never
    // dereferenced. The numeric accessors read it as a C string, so a flag there would crash.
    spec.getset = {
        {"nets", get_nets, set_nets, "tuple[int, ...]: Net indices in the group; empty means every net.", nullptr},
        {"target", get_values, set_values,
         "float | tuple[float, ...] | None: Group target; None matches the longest net.", nullptr},
        {"offsets", get_values, set_values, "tuple[float, ...] | None: Upstream length credit per net.",
         reinterpret_cast<void*>(1)},
        {"objective", get_enumeration, set_enumeration,
         "str: Quantity equalized: 'length', 'phase', or 'group_delay'.", nullptr},
        {"index", get_index, set_index, "Interpolator | None: Modal index for the optical objectives.", nullptr},
        {"frequency", get_number, set_number,
         "float | None: Frequency at which to solve the index, when none is given.",
         const_cast<char*>("frequency")},
        {"tolerance", get_number, set_number,
         "float: Matching tolerance in μm; reports the objective default when unset.",
         const_cast<char*>("tolerance")},
        {"bends", get_enumeration, set_enumeration, "str: Bend contract: 'free', 'equal_added', or 'equal'.",
         reinterpret_cast<void*>(1)},
        {"min_gap", get_number, set_number,
         "float | None: Edge-to-edge spacing floor between group members, in μm.", const_cast<char*>("min_gap")},
        {"strict", get_strict, set_strict, "bool: Raise instead of reporting a refusal.", nullptr},
        {"properties", get_properties, set_properties, properties_doc, nullptr},
        {"_id", get_id, set_id, id_doc, nullptr},
    };
    fill_core_type(path_length_matching_type, std::move(spec));
    return 0;
}

// A static object, so its constructor runs when the library is loaded. It passes only the address
// of the type, which is still unfilled at that point.
RegisterType register_path_length_matching(core_binding<PathLengthMatching, get_path_length_matching_object>(
    &path_length_matching_type, "PathLengthMatching", prepare_path_length_matching, TypeId::PathLengthMatching));

}  // namespace

std::vector<double> parse_target_values(PyObject* object, const char* name) {
    if (!object || object == Py_None) return {};
    // An array of one or more dimensions is a sequence, not a number.
    const bool array = PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) > 0;
    // NumPy arrays implement the number protocol, so PyNumber_Check alone would accept them. With
    // the array test, array([10.0, 20.0]) is read as a sequence, while the zero-dimensional
    // array(10.0) gives the single value {10.0}.
    if (PyNumber_Check(object) && !array) {
        const double value = PyFloat_AsDouble(object);
        // -1.0 is both a legal value and the failure result of PyFloat_AsDouble, so the pending
        // error has to decide.
        if (value == -1.0 && PyErr_Occurred()) return {};
        return {value};
    }
    return parse_double_vector(object, name, false);
}

double parse_optional_double(PyObject* object, const char* name) {
    if (!object || object == Py_None) return 0;
    if (!PyNumber_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a number or None.", name);
        return 0;
    }
    // An object can pass the number check and still fail to convert, as a complex number does. The
    // result is then -1.0 with an error set, which is why callers test PyErr_Occurred before using
    // the value.
    return PyFloat_AsDouble(object);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here; prepare_path_length_matching supplies the rest. It stands
// outside the unnamed namespace because the header declares it for other code.
PyTypeObject path_length_matching_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* get_path_length_matching_object(const std::shared_ptr<PathLengthMatching>& spec) {
    return core_to_python<PathLengthMatching>(&path_length_matching_type, spec);
}

}  // namespace zelk::python
