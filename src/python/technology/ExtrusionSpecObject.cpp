/*
 * Exposes the core ExtrusionSpec to Python as a type with properties, copying and extrusion of
 * planar structures. The constructor and setters convert their Python arguments first and touch
 * the core only afterwards, so a value that fails conversion leaves the specification as it was.
 * Heights are held as integer database units and go back to Python in user units. Extrusion
 * collects polygons while the interpreter is held, runs the core on a private copy without it,
 * then wraps the solids once it is held again. The type object starts almost empty, so
 * prepare_extrusion_spec has to fill it before instances can be made.
 */
#include "technology/ExtrusionSpecObject.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "technology/MaskSpecObject.hpp"
#include "object/NumpyApi.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "object/Registry.hpp"
#include "solid/Structure3DBinding.hpp"
#include "geometry/StructureMethods.hpp"
#include "geometry/Polygon.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Units.hpp"
#include "solid/Structure3D.hpp"

namespace zelk::python {

using zelk::ExtrusionSpec;
using zelk::MaskSpec;
using Role = ExtrusionSpec::ReferenceRole;

namespace {

// This is an array and not a pointer because it is passed as a template argument to core_copy and
// core_deepcopy, where a pointer to a string literal is not allowed.
constexpr char extrusion_spec_copy_failure[] = "Error copying extrusion specification.";
constexpr const char* extrusion_spec_reference_message =
    "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'.";
constexpr const char* extrusion_spec_classification_message =
    "Argument 'classification' must be one of 'electrical' or 'optical'.";

// Gives operator== a plain function address that can be passed to core_type_spec as a template
// argument.
bool extrusion_spec_equal(const ExtrusionSpec& a, const ExtrusionSpec& b) { return a == b; }

double extrusion_spec_length(int64_t value) { return to_user_units(value); }

// Borrows the point converter for a pair of heights: the first coordinate becomes the lower limit,
// the second the upper. The order of the two is not judged here; the constructor compares them
// after this call. On failure out keeps its old content.
bool extrusion_spec_limits_from_python(PyObject* value, std::array<int64_t, 2>& out) {
    Point limits;
    if (!point_from_python(value, "limits", true, limits)) return false;
    out = {limits[0], limits[1]};
    return true;
}

// Shared by the constructor and the setter so that both refuse the same angles. The ends of the
// range are excluded: 89.9 passes, 90 raises ValueError. The angle stays in degrees, with no unit
// conversion.
bool extrusion_spec_angle_valid(double angle) {
    if (ExtrusionSpec::valid_sidewall_angle(angle)) return true;
    PyErr_SetString(PyExc_ValueError,
                    "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees.");
    return false;
}

// A role name, or a height (float conversion) in `height`.
bool extrusion_spec_reference_from_python(PyObject* value, std::optional<Role>& role, int64_t& height) {
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        // A string with a lone surrogate cannot be encoded and raises a UnicodeError here. That
        // error is dropped in favour of the ValueError below, while other failures, such as
        // running out of memory, are passed on.
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        // Text that is not UTF-8 names no role.
        if (!text && !PyErr_ExceptionMatches(PyExc_UnicodeError)) return false;
        PyErr_Clear();
        const std::string_view name = text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
        // The match is exact and case-sensitive, so 'Top' is refused. On a match only role is
        // written and height keeps the caller's value, so callers must test role before they use
        // height.
        for (Role candidate : {Role::bottom, Role::middle, Role::top}) {
            if (text && name == ExtrusionSpec::role_name(candidate)) {
                role = candidate;
                return true;
            }
        }
        PyErr_SetString(PyExc_ValueError, extrusion_spec_reference_message);
        return false;
    }
    // PyFloat_AsDouble signals failure with -1.0, which is also a legal height, so only a pending
    // Python error tells the two apart.
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return false;
    // The constructor passes in a role preset to top. Without this reset an explicit number such
    // as 0.1 would be overridden by that default.
    role.reset();
    return to_database_units(number, "reference", height);
}

// Converts and checks all arguments before building the core object and installs it as the last
// step, so a failing call does not replace a core that self already holds.
int extrusion_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mask_spec", "medium", "limits", "sidewall_angle", "reference", nullptr};
    PyObject* mask_arg = nullptr;
    PyObject* medium_arg = nullptr;
    PyObject* limits_arg = nullptr;
    double sidewall_angle = 0.0;
    PyObject* reference_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|dO:ExtrusionSpec", const_cast<char**>(keywords), &mask_arg,
                                     &medium_arg, &limits_arg, &sidewall_angle, &reference_arg))
        return -1;

    std::array<int64_t, 2> limits{};
    if (!extrusion_spec_limits_from_python(limits_arg, limits)) return -1;
    // The comparison runs on converted integer units, so equal limits are refused, and so are two
    // different floats that land on the same unit. For example, (0.22, 0) and (0, 0) both raise
    // ValueError.
    if (limits[0] >= limits[1]) {
        PyErr_SetString(PyExc_ValueError,
                        "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'.");
        return -1;
    }

    std::shared_ptr<MaskSpec> mask;
    // None becomes a default-constructed MaskSpec and not a null pointer, so the new specification
    // has a mask object in either case.
    if (mask_arg == Py_None) {
        if (!guarded([&] { mask = std::make_shared<MaskSpec>(); })) return -1;
    } else if (PyObject_TypeCheck(mask_arg, &mask_spec_type)) {
        // Stops when the mask object has no core, which would otherwise be stored as a null mask.
        // The next line takes the shared pointer itself, so the specification and the Python
        // MaskSpec refer to the same mask.
        if (!core_of<MaskSpec>(mask_arg)) return -1;
        mask = as_core_object<MaskSpec>(mask_arg)->core;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec.");
        return -1;
    }

    zelk::Media media;
    if (!media_from_object(medium_arg, "medium", true, media)) return -1;

    // An omitted reference means 'top'. The zero in reference is only a placeholder while a role
    // is set, because the role is turned into a height after construction.
    std::optional<Role> role = Role::top;
    int64_t reference = 0;
    if (reference_arg && !extrusion_spec_reference_from_python(reference_arg, role, reference)) return -1;
    if (!extrusion_spec_angle_valid(sidewall_angle)) return -1;

    std::shared_ptr<ExtrusionSpec> spec;
    if (!guarded([&] {
            spec = std::make_shared<ExtrusionSpec>(std::move(media), limits, sidewall_angle, reference,
                                                   std::move(mask));
            // A role can be resolved only once the specification knows its limits. With limits (0,
            // 0.22) and 'top', the stored reference becomes the height of 0.22 in database units.
            // The role itself is not stored here, just the height.
            if (role) spec->reference = spec->role_height(*role);
        }))
        return -1;
    install_core<ExtrusionSpec>(self, std::move(spec));
    return 0;
}

PyObject* extrusion_spec_get_mask_spec(PyObject* self, void*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    return spec ? mask_spec_to_python(spec->mask_spec) : nullptr;
}

int extrusion_spec_set_mask_spec(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for a del statement, and the type check below would
    // dereference it, so deletion has to be refused first.
    if (reject_delete(value, "mask_spec")) return -1;
    std::shared_ptr<MaskSpec> mask;
    if (PyObject_TypeCheck(value, &mask_spec_type)) {
        if (!core_of<MaskSpec>(value)) return -1;
        mask = as_core_object<MaskSpec>(value)->core;
    } else {
        // Unlike the constructor, the setter also takes a layer and wraps it in a new MaskSpec, so
        // assigning (1, 0) gives a mask made from that single layer.
        Layer layer;
        if (!layer_from_object_with_technology(value, nullptr, "mask_spec", true, layer)) {
            raise_conversion_error(PyExc_TypeError,
                                   "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec.");
            return -1;
        }
        if (!guarded([&] { mask = std::make_shared<MaskSpec>(layer); })) return -1;
    }
    // The core is fetched only after the conversions, which can run Python code, and the new mask
    // is stored in one move. The previous mask loses just this owner and lives on if another
    // object shares it.
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return -1;
    spec->mask_spec = std::move(mask);
    return 0;
}

PyObject* extrusion_spec_get_medium(PyObject* self, void*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    return spec ? media_to_object(spec->media) : nullptr;
}

// Converts into a local Media first, so the current media stay in place when the value is refused.
int extrusion_spec_set_medium(PyObject* self, PyObject* value, void*) {
    zelk::Media media;
    if (!media_from_object(value, "medium", true, media)) return -1;
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return -1;
    spec->media = std::move(media);
    return 0;
}

// Builds a new array on each access. Writing to an element of the result, as in spec.limits[0] =
// 1, changes that array and not the specification; the property has to be assigned as a whole.
PyObject* extrusion_spec_get_limits(PyObject* self, void*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return nullptr;
    npy_intp size = 2;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    data[0] = extrusion_spec_length(spec->limits[0]);
    data[1] = extrusion_spec_length(spec->limits[1]);
    return array;
}

int extrusion_spec_set_limits(PyObject* self, PyObject* value, void*) {
    std::array<int64_t, 2> limits{};
    if (!extrusion_spec_limits_from_python(value, limits)) return -1;
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return -1;
    spec->set_limits(limits[0], limits[1]);
    return 0;
}

PyObject* extrusion_spec_get_sidewall_angle(PyObject* self, void*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    return spec ? PyFloat_FromDouble(spec->sidewall_angle) : nullptr;
}

int extrusion_spec_set_sidewall_angle(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "sidewall_angle")) return -1;
    const double angle = PyFloat_AsDouble(value);
    // An angle of -1.0 is valid and equals the failure value of the conversion, so the error state
    // decides.
    if (angle == -1.0 && PyErr_Occurred()) return -1;
    if (!extrusion_spec_angle_valid(angle)) return -1;
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return -1;
    spec->sidewall_angle = angle;
    return 0;
}

// Returns the role name when the core reports one for the current height, otherwise the height as
// a float. Setting 'top' and setting the number equal to the upper limit store the same integer,
// so both read back alike.
PyObject* extrusion_spec_get_reference(PyObject* self, void*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return nullptr;
    if (const char* role = ExtrusionSpec::role_name(spec->reference_role())) return PyUnicode_FromString(role);
    return PyFloat_FromDouble(extrusion_spec_length(spec->reference));
}

int extrusion_spec_set_reference(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "reference")) return -1;
    std::optional<Role> role;
    int64_t height = 0;
    if (!extrusion_spec_reference_from_python(value, role, height)) return -1;
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return -1;
    // The role is resolved against the limits in force at this moment and stored as a height.
    spec->reference = role ? spec->role_height(*role) : height;
    return 0;
}

PyObject* extrusion_spec_get_medium_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:get_medium", const_cast<char**>(keywords), &classification))
        return nullptr;
    const std::string_view name(classification);
    if (name != "optical" && name != "electrical") {
        PyErr_SetString(PyExc_ValueError, extrusion_spec_classification_message);
        return nullptr;
    }
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return nullptr;
    // Index 0 is the optical medium and index 1 the electrical one, the same numbering extrude
    // uses. The local shared pointer keeps the medium alive while its Python object is obtained.
    std::shared_ptr<zelk::Medium> medium = spec->media.get(name == "electrical" ? 1 : 0);
    // The cast gives null both for an absent medium and for one that does not derive from
    // OrthovexBaseModel, so either case raises RuntimeError before get_object is reached.
    if (!dynamic_cast<const OrthovexBaseModel*>(medium.get())) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
        return nullptr;
    }
    return OrthovexBaseModel::get_object(medium.get(), true);
}

PyObject* extrusion_spec_mask_layers(PyObject* self, PyObject*) {
    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return nullptr;
    std::unordered_set<Layer> layers;
    // Without a mask the set stays empty and Python receives an empty set, not an error.
    if (spec->mask_spec && !guarded([&] { spec->mask_spec->collect_layers(layers); })) return nullptr;
    return layer_set_to_python(layers);
}

// Appends the polygon of a planar structure; false (with no Python error)
// for any other object.
bool extrusion_spec_add_structure(PyObject* object, const Settings& settings, std::vector<zelk::Polygon>& polygons,
                                  bool& failed) {
    // There are three outcomes: false means the object is not a structure and failed is left
    // untouched; true with failed set means the conversion broke down; true with failed clear
    // means a polygon was added. Callers must look at failed only after a true result.
    std::shared_ptr<zelk::Structure> structure = structure_from_python(object);
    if (!structure) return false;
    zelk::Polygon polygon;
    failed = !run_core([&](ErrorHandler& error) { polygon = structure->to_polygon(settings, error); }) ||
             !guarded([&] { polygons.push_back(std::move(polygon)); });
    return true;
}

// extrude(*structures, extrusion_tolerance=..., classification="optical")
PyObject* extrusion_spec_extrude(PyObject* self, PyObject* args, PyObject* kwargs) {
    // One copy of the settings serves the whole call. Iterators consumed below can run Python
    // code, and a change made there must not give later structures other settings than earlier
    // ones.
    const Settings settings = current_settings();
    int64_t tolerance = settings.tolerance;
    int classification = 0;
    // Keywords are read by hand because the format parser cannot collect a variable number of
    // positional arguments. The dictionary lookups return borrowed references, so nothing is
    // released here.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t recognised = 0;
        if (PyObject* value = PyDict_GetItemString(kwargs, "extrusion_tolerance")) {
            ++recognised;
            const double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) return nullptr;
            if (!to_database_units(number, "extrusion_tolerance", tolerance)) return nullptr;
        }
        if (PyObject* value = PyDict_GetItemString(kwargs, "classification")) {
            ++recognised;
            if (!PyUnicode_Check(value)) {
                PyErr_SetString(PyExc_TypeError, "Argument 'classification' must be a string.");
                return nullptr;
            }
            if (PyUnicode_CompareWithASCIIString(value, "electrical") == 0) {
                classification = 1;
            } else if (PyUnicode_CompareWithASCIIString(value, "optical") != 0) {
                PyErr_SetString(PyExc_ValueError, extrusion_spec_classification_message);
                return nullptr;
            }
        }
        // Unknown names are found by counting. With classification and a misspelt tolerance the
        // dictionary has 2 entries but only 1 is recognised, which raises TypeError. Bad values of
        // known keywords are reported before this.
        if (recognised != PyDict_GET_SIZE(kwargs)) {
            PyErr_SetString(PyExc_TypeError,
                            "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments.");
            return nullptr;
        }
    }

    std::vector<zelk::Polygon> polygons;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        bool failed = false;
        // Structures are tried first and iterators second. Polygons keep the order of the
        // arguments, with the items of an iterator inserted at its position.
        if (extrusion_spec_add_structure(argument, settings, polygons, failed)) {
            if (failed) return nullptr;
            continue;
        }
        // Only true iterators pass, not mere iterables: a list is refused, while iter(list) or a
        // generator is accepted. The index in the message counts from 0.
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a planar structure.", i);
            return nullptr;
        }
        // Each item is released after its turn, which is fine because the polygon is held by
        // value. Items are not expanded further, so an iterator inside an iterator raises
        // TypeError. A generator stays partly consumed if an item fails.
        while (PyRef item = PyRef::steal(PyIter_Next(argument))) {
            if (!extrusion_spec_add_structure(item.get(), settings, polygons, failed)) {
                PyErr_SetString(PyExc_TypeError, "Object is not a planar structure.");
                return nullptr;
            }
            if (failed) return nullptr;
        }
        // PyIter_Next returns null both at the end and when the iterator raises, so the error
        // state must be checked or a failing generator would pass for a short one.
        if (PyErr_Occurred()) return nullptr;
    }

    const auto spec = core_of<ExtrusionSpec>(self);
    if (!spec) return nullptr;
    // The core runs without the interpreter on its own snapshot of the
    // specification; the snapshot keeps the media alive until it is released
    // here, with the interpreter held.
    std::optional<ExtrusionSpec> snapshot;
    // The mask is left out because extrude does not apply it. Copying the other values matters
    // because another Python thread may assign to the properties while the interpreter is
    // released.
    if (!guarded([&] { snapshot.emplace(spec->media, spec->limits, spec->sidewall_angle, spec->reference, nullptr); }))
        return nullptr;
    std::vector<std::shared_ptr<zelk::Structure3D>> solids;
    ErrorHandler error;
    if (!without_interpreter([&] { solids = snapshot->extrude(polygons, tolerance, classification, settings, error); }))
        return nullptr;
    // Core errors are gathered in the handler and turned into a Python exception only now, since
    // raising one requires the interpreter to be held.
    if (error_handler_to_python(error)) return nullptr;

    // The list is created at full length with empty slots, and PyList_SET_ITEM takes over the
    // reference to each item. If wrapping a solid fails midway, PyRef releases the list together
    // with the items already placed.
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(solids.size())));
    if (!result) return nullptr;
    for (size_t i = 0; i < solids.size(); ++i) {
        PyObject* item = structure3d_to_python(solids[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

// Copies the members into a new specification, so mask_spec ends up pointing to the same mask as
// the source. The unused map keeps the signature in line with the deep copy, so either can be
// handed to the copy helpers.
std::shared_ptr<ExtrusionSpec> extrusion_spec_shallow(const std::shared_ptr<ExtrusionSpec>& source, DeepCopyMap&) {
    return std::make_shared<ExtrusionSpec>(*source);
}

// copy(deep=False): shares the mask unless deep.
PyObject* extrusion_spec_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    // Each call starts with an empty map, so a deep copy made here shares no bookkeeping with an
    // enclosing deepcopy; __deepcopy__ is the entry that accepts a memo.
    DeepCopyMap memo;
    return copy_to_python<ExtrusionSpec, extrusion_spec_to_python>(
        self, memo, extrusion_spec_copy_failure, deep ? static_cast<CoreCopy<ExtrusionSpec>>(&ExtrusionSpec::copy) : &extrusion_spec_shallow);
}

constexpr const char* extrusion_spec_doc =
    "ExtrusionSpec(mask_spec, medium, limits, sidewall_angle=0, reference=\"top\")\n--\n\n"
    "Extrusion specification for masks.\n\n"
    "Args:\n"
    "    mask_spec (MaskSpec | None): Mask of the geometry to extrude. None extrudes the whole\n"
    "      component bounds.\n"
    "    medium (MediumType | dict[Literal['optical', 'electrical'], MediumType]): Medium of the\n"
    "      extruded solids, or one medium per frequency classification.\n"
    "    limits (Sequence[float]): Lower and upper heights of the extrusion; the lower one must be\n"
    "      less than the upper one.\n"
    "    sidewall_angle (float): Sidewall angle in degrees, strictly between -90 and 90. Positive\n"
    "      angles widen the geometry below the reference and narrow it above.\n"
    "    reference (Literal['top', 'bottom', 'middle'] | float): Height at which the geometry keeps\n"
    "      the size of the mask: one of the limits, their midpoint, or a coordinate.\n\n"
    "Example:\n"
    "    >>> core = ExtrusionSpec(MaskSpec((1, 0)), silicon, (0, 0.22), sidewall_angle=5)";

// Collects the methods and properties in a spec and writes them into the static type object in the
// last step. A new property needs its getter and setter listed in getset, and keyword methods need
// method_cast with METH_KEYWORDS.
int prepare_extrusion_spec() {
    CoreTypeSpec spec = core_type_spec<ExtrusionSpec, extrusion_spec_equal>("zelphane.ExtrusionSpec",
                                                                            extrusion_spec_doc, extrusion_spec_init);
    spec.methods = {
        {"copy", method_cast(extrusion_spec_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False)\n--\n\nCreate a copy of this extrusion specification.\n\n"
         "Args:\n    deep (bool): Whether the mask specification is copied too, instead of shared.\n\n"
         "Returns:\n    ExtrusionSpec: New copy."},
        {"__copy__",
         core_copy<ExtrusionSpec, extrusion_spec_to_python, extrusion_spec_shallow, extrusion_spec_copy_failure>,
         METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a shallow copy of this extrusion specification."},
        {"__deepcopy__",
         method_cast(core_deepcopy<ExtrusionSpec, extrusion_spec_to_python, &ExtrusionSpec::copy,
                                   extrusion_spec_copy_failure>),
         METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo=None)\n--\n\nCreate a deep copy of this extrusion specification."},
        {"get_medium", method_cast(extrusion_spec_get_medium_for), METH_VARARGS | METH_KEYWORDS,
         "get_medium(self, classification)\n--\n\nMedium used for a frequency classification.\n\n"
         "Args:\n    classification (Literal['optical', 'electrical']): Frequency classification.\n\n"
         "Returns:\n    MediumType: The medium; for 'electrical' the optical one when no electrical\n"
         "    medium is set."},
        {"extrude", method_cast(extrusion_spec_extrude), METH_VARARGS | METH_KEYWORDS,
         "extrude(self, *structures, extrusion_tolerance=0, classification=\"optical\")\n--\n\n"
         "Extrude planar structures into solids with the limits, sidewall angle and media of this\n"
         "extrusion specification; the mask is not applied.\n\n"
         "Args:\n"
         "    *structures (Rectangle | Circle | Polygon | Path | Iterator): Structures to extrude,\n"
         "      or iterators over them.\n"
         "    extrusion_tolerance (float): Height below which sloped walls are not refined further.\n"
         "      Zero or less uses the configured tolerance.\n"
         "    classification (Literal['optical', 'electrical']): Frequency classification that\n"
         "      selects the medium.\n\n"
         "Returns:\n"
         "    list[Polyhedron | Extruded]: Extruded solids where the walls are vertical, closed\n"
         "    polyhedra where they slope. Empty without a medium for the classification."},
        {"mask_layers", extrusion_spec_mask_layers, METH_NOARGS,
         "mask_layers(self)\n--\n\nLayers used in the mask specification.\n\n"
         "Returns:\n    set[tuple[int, int]]: Layer tuples."},
    };
    spec.getset = {
        {"mask_spec", extrusion_spec_get_mask_spec, extrusion_spec_set_mask_spec,
         "MaskSpec: Extrusion mask specification.", nullptr},
        {"medium", extrusion_spec_get_medium, extrusion_spec_set_medium,
         "MediumType | dict[Literal['optical', 'electrical'], MediumType]: Extrusion medium.", nullptr},
        {"limits", extrusion_spec_get_limits, extrusion_spec_set_limits, "ndarray: Extrusion limits.", nullptr},
        {"sidewall_angle", extrusion_spec_get_sidewall_angle, extrusion_spec_set_sidewall_angle,
         "float: Extrusion sidewall_angle (in degrees).", nullptr},
        {"reference", extrusion_spec_get_reference, extrusion_spec_set_reference,
         "Literal['top', 'bottom', 'middle'] | float: Extrusion reference position.", nullptr},
        properties_getset<ExtrusionSpec>(),
        id_getset<ExtrusionSpec>(),
    };
    fill_core_type(extrusion_spec_type, std::move(spec));
    return 0;
}

// Constructed when the module is loaded, this object hands the registry the type's address and the
// prepare function. Taking the address is enough here, although the type is defined further down.
RegisterType register_extrusion_spec(core_binding<ExtrusionSpec, extrusion_spec_to_python>(
    &extrusion_spec_type, "ExtrusionSpec", prepare_extrusion_spec, TypeId::ExtrusionSpec));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here. The remaining slots start as zero and are filled by
// fill_core_type, which is why the missing-initializer warning is silenced around this line.
PyTypeObject extrusion_spec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Wraps the given shared core without copying the specification. It also serves as the template
// argument through which the copy methods and the registration turn a core object into a Python
// one.
PyObject* extrusion_spec_to_python(const std::shared_ptr<ExtrusionSpec>& spec) {
    return core_to_python<ExtrusionSpec>(&extrusion_spec_type, spec);
}

}  // namespace zelk::python
