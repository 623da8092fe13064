/*
 * Gives Python its electrical terminal type: construction, attributes, bounds queries, moves, SVG
 * output and copying. The accessors get the shared core terminal through core_of, and the
 * geometric members go one step further to its structure through terminal_structure; both report
 * failure as null with a Python error set. The structure is held by shared pointer, so a change
 * made through one holder shows in the others. prepare_terminal gathers the method and attribute
 * tables and fills terminal_type, which the registration object hands to the registry. Core
 * terminals, copies included, return to Python through terminal_to_python.
 */
#include "port/TerminalObject.hpp"

#include <optional>

#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "geometry/TransformMethods.hpp"
#include "object/CoreCall.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Terminal;

namespace {

// A named array with static storage, because core_copy takes the message as a template argument,
// where a string literal is not allowed.
constexpr char terminal_copy_failure[] = "Error copying terminal.";

// Wraps the operator in a plain function so that prepare_terminal can pass it to core_type_spec as
// a template argument.
bool terminal_equal(const Terminal& a, const Terminal& b) { return a == b; }

// The planar structure the terminal holds; every geometric member works on it.
std::shared_ptr<Structure> terminal_structure(PyObject* self) {
    const auto terminal = core_of<Terminal>(self);
    if (!terminal) return nullptr;
    // Sets the error but falls through: the return below then yields the null pointer itself, so
    // callers need one null test for both failures.
    if (!terminal->structure) PyErr_SetString(PyExc_RuntimeError, "Terminal without a structure.");
    return terminal->structure;
}

// Converts both arguments before building anything, so a bad layer or structure leaves the object
// without a new core. The core terminal is installed last, once its construction has succeeded.
int terminal_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"routing_layer", "structure", nullptr};
    PyObject* layer_arg = nullptr;
    PyObject* structure_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Terminal", const_cast<char**>(keywords), &layer_arg,
                                     &structure_arg))
        return -1;
    Layer layer;
    if (!layer_from_object_with_technology(layer_arg, nullptr, "routing_layer", true, layer)) return -1;
    std::shared_ptr<Structure> structure = structure_from_python(structure_arg);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, "Argument 'structure' must be a 2D structure.");
        return -1;
    }
    std::shared_ptr<Terminal> terminal;
    // The allocation and the constructor may throw; guarded turns that into a Python error, since
    // no C++ exception may cross into the interpreter.
    if (!guarded([&] { terminal = std::make_shared<Terminal>(layer, std::move(structure)); })) return -1;
    install_core<Terminal>(self, std::move(terminal));
    return 0;
}

// --- Attributes

PyObject* terminal_get_routing_layer(PyObject* self, void*) {
    const auto terminal = core_of<Terminal>(self);
    return terminal ? layer_to_tuple(terminal->routing_layer) : nullptr;
}

int terminal_set_routing_layer(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for "del terminal.routing_layer", so this test has
    // to come before the value is read.
    if (reject_delete(value, "routing_layer")) return -1;
    Layer layer;
    if (!layer_from_object_with_technology(value, nullptr, "routing_layer", true, layer)) return -1;
    const auto terminal = core_of<Terminal>(self);
    if (!terminal) return -1;
    // Reached only when the conversion and the core lookup have both succeeded; a failed
    // assignment keeps the old layer.
    terminal->routing_layer = layer;
    return 0;
}

PyObject* terminal_get_structure(PyObject* self, void*) {
    auto structure = terminal_structure(self);
    return structure ? structure_to_python(structure) : nullptr;
}

int terminal_set_structure(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "structure")) return -1;
    std::shared_ptr<Structure> structure = structure_from_python(value);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, "'structure' must be a 2D structure.");
        return -1;
    }
    const auto terminal = core_of<Terminal>(self);
    if (!terminal) return -1;
    // Replaces this terminal's pointer and leaves the old structure as it was: a shallow copy made
    // earlier still holds the old one, so the two stop moving together.
    terminal->structure = std::move(structure);
    return 0;
}

// --- Methods

bool terminal_bounds_of(PyObject* self, Bounds& bounds) {
    auto structure = terminal_structure(self);
    return structure && structure_bounds_now(structure, bounds);
}

PyObject* terminal_bounds(PyObject* self, PyObject*) {
    Bounds bounds{};
    return terminal_bounds_of(self, bounds) ? bounds_to_python(bounds) : nullptr;
}

// The middle of the bounds, each half an integer division truncated toward zero.
PyObject* terminal_center(PyObject* self, PyObject*) {
    Bounds bounds{};
    if (!terminal_bounds_of(self, bounds)) return nullptr;
    auto half = [&](size_t axis) {
        // Adds in 128 bits because the sum of two 64-bit coordinates may overflow, while half of
        // it always fits again. Bounds 0 to 5 give 2, and -5 to 0 give -2.
        return static_cast<int64_t>((__int128(bounds.min[axis]) + bounds.max[axis]) / 2);
    };
    return point_to_numpy({half(0), half(1)});
}

PyObject* terminal_size(PyObject* self, PyObject*) {
    Bounds bounds{};
    if (!terminal_bounds_of(self, bounds)) return nullptr;
    auto extent = [&](size_t axis) {
        // The difference is taken in 128 bits, as the extent between a large negative and a large
        // positive coordinate may not fit in 64. It becomes a double only afterwards, for the
        // conversion to user units.
        return to_user_units(static_cast<double>(__int128(bounds.max[axis]) - bounds.min[axis]));
    };
    return vector2_to_numpy({extent(0), extent(1)});
}

// The terminal moves with its structure, which others may hold too.
struct TerminalTransforms : StructureMoves {
    static constexpr const char* noun = "terminal";
    static std::shared_ptr<Structure> target(PyObject* self) { return terminal_structure(self); }
};

PyObject* terminal_repr_svg(PyObject* self, PyObject*) {
    const auto terminal = core_of<Terminal>(self);
    if (!terminal) return nullptr;
    // The settings are read once into a local, so the whole drawing uses the same values.
    const Settings settings = current_settings();
    std::string svg;
    if (!run_core([&](ErrorHandler& error) { svg = terminal->to_svg(false, "", true, settings, error); }))
        return nullptr;
    return utf8_to_python(svg);
}

// Copies the terminal's members, the structure pointer among them, so source and copy share one
// structure. The map is unused and is there to match the signature of terminal_deep, which lets
// terminal_copy choose between the two.
std::shared_ptr<Terminal> terminal_shallow(const std::shared_ptr<Terminal>& source, DeepCopyMap&) {
    return std::make_shared<Terminal>(*source);
}

// Inside a Python deep copy, a structure that the copy met before this
// terminal (in a list beside it, or held by another terminal) was copied
// already: the terminal's copy takes that copy. False with a Python error.
bool reuse_structure_copy(const Terminal& source, DeepCopyMap& memo) {
    PyObject* dict = python_memo_dict(memo);
    auto original = source.structure ? static_cast<PyObject*>(source.structure->python_object()) : nullptr;
    // Nothing to reuse, and no failure, when there is no Python memo, when the structure is
    // missing or has no Python object, or when the map already knows its copy. In the last case
    // the known copy must stand, or terminals sharing the structure would end up with different
    // ones.
    if (!dict || !original || memo.find(*source.structure)) return true;
    PyObject* copied = copy_in_memo(dict, original);
    // Null has two meanings here: with a Python error pending the copy failed, and without one
    // there is simply no copy to reuse, so the caller goes on.
    if (!copied) return !PyErr_Occurred();
    if (auto structure = structure_from_python(copied)) memo.enter(*source.structure, structure);
    return true;
}

// Structures that resample when copied (paths) do it with the settings of the call.
std::shared_ptr<Terminal> terminal_deep(const std::shared_ptr<Terminal>& source, DeepCopyMap& memo) {
    memo.settings = current_settings();
    // Must run before copy_terminal: the structure copy entered into the map here is what lets the
    // new terminal take it instead of making a second one.
    if (!reuse_structure_copy(*source, memo)) return nullptr;
    return copy_terminal(source, memo);
}

// copy(deep=False): shares the structure unless deep.
PyObject* terminal_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    // The "p" format accepts any object and stores its truth value, and it writes an int, so a
    // bool would not do here.
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    DeepCopyMap memo;
    return copy_to_python<Terminal, terminal_to_python>(self, memo, terminal_copy_failure,
                                                        deep ? &terminal_deep : &terminal_shallow);
}

// Any arguments are accepted. A memo dict, when one is given (as the copy
// module gives it), goes with the copy, so terminals and structures shared
// within one deep copy of Python values stay shared in it.
PyObject* terminal_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A positional memo wins over the keyword. Both lookups return borrowed references, and
    // anything that is no dict, None included, is treated as no memo.
    PyObject* memo = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (!memo && kwargs) memo = PyDict_GetItemString(kwargs, "memo");
    if (!memo || !PyDict_Check(memo)) {
        DeepCopyMap map;
        return copy_to_python<Terminal, terminal_to_python>(self, map, terminal_copy_failure, terminal_deep);
    }
    // Holds the dict until the last use below, whatever happens to the caller's reference during
    // the copy.
    PyRef held = PyRef::borrow(memo);
    PyObject* result = nullptr;
    {
        // Optional, so that the scope can be built inside guarded, where a throwing constructor
        // becomes a Python error, and still live on for the copy. If building it fails, result
        // stays null and the copy is skipped. The enclosing block ends the scope before the dict
        // is used again.
        std::optional<DeepCopyScope> scope;
        if (guarded([&] { scope.emplace(held.get()); }))
            result = copy_to_python<Terminal, terminal_to_python>(self, scope->map(), terminal_copy_failure,
                                                                  terminal_deep);
    }
    if (!result) forget_in_memo(held.get(), self);
    return result;
}

constexpr const char* terminal_doc =
    "Terminal(routing_layer, structure)\n--\n\n"
    "Electrical terminal: a connection point for electrical routing.\n\n"
    "The structure is the template that routes start from; it makes no\n"
    "layout geometry of its own. It is shared, not copied: moving the\n"
    "terminal moves the structure, and the other way round.\n\n"
    "Args:\n"
    "    routing_layer (str | tuple[int, int]): Layer routes leave on, or its\n"
    "      name in the default technology.\n"
    "    structure (Rectangle | Circle | Polygon | Path): Routing template.\n\n"
    "Example:\n"
    "    >>> pad = Rectangle(center=(0, 0), size=(50, 50))\n"
    "    >>> terminal = Terminal((2, 0), pad)\n"
    "    >>> terminal.structure is pad\n"
    "    True";

// Builds the whole type description before fill_core_type takes it by move, so further methods or
// attributes must be pushed before that last call.
int prepare_terminal() {
    CoreTypeSpec spec = core_type_spec<Terminal, terminal_equal>("zelphane.Terminal", terminal_doc, terminal_init);
    spec.methods = {
        {"bounds", terminal_bounds, METH_NOARGS,
         "bounds(self)\n--\n\nBounding box of the terminal's structure.\n\n"
         "Returns:\n    tuple[ndarray, ndarray]: Lower and upper corners."},
        {"center", terminal_center, METH_NOARGS,
         "center(self)\n--\n\nCenter of the bounding box.\n\nReturns:\n    ndarray: (x, y)."},
        {"size", terminal_size, METH_NOARGS,
         "size(self)\n--\n\nSize of the bounding box.\n\nReturns:\n    ndarray: (width, height)."},
    };
    for (const PyMethodDef& method : transform_methods<TerminalTransforms>()) spec.methods.push_back(method);
    for (const PyMethodDef& method : std::initializer_list<PyMethodDef>{
             {"_repr_svg_", terminal_repr_svg, METH_NOARGS,
              "_repr_svg_(self)\n--\n\nSVG representation of this terminal.\n\nReturns:\n    str"},
             {"copy", method_cast(terminal_copy), METH_VARARGS | METH_KEYWORDS,
              "copy(self, deep=False)\n--\n\nCreate a copy of this terminal.\n\n"
              "Args:\n    deep (bool): Whether the structure is copied too, instead of shared.\n\n"
              "Returns:\n    Terminal: New copy."},
             {"__copy__", core_copy<Terminal, terminal_to_python, terminal_shallow, terminal_copy_failure>,
              METH_NOARGS, "__copy__(self)\n--\n\nCreate a copy of this terminal that shares its structure."},
             {"__deepcopy__", method_cast(terminal_deepcopy), METH_VARARGS | METH_KEYWORDS,
              "__deepcopy__(self, memo)\n--\n\nCreate a copy of this terminal and its structure."},
         })
        spec.methods.push_back(method);
    spec.getset = {
        {"routing_layer", terminal_get_routing_layer, terminal_set_routing_layer,
         "tuple[int, int]: Layer that routes leave on.", nullptr},
        {"structure", terminal_get_structure, terminal_set_structure,
         "Rectangle | Circle | Polygon | Path: Routing template, shared.", nullptr},
    };
    // The bounds and middle attributes come from helpers shared with other types; passing
    // terminal_structure makes them act on the structure behind the terminal.
    for (const PyGetSetDef& entry : structure_bounds_getset(terminal_structure)) spec.getset.push_back(entry);
    for (const PyGetSetDef& entry : structure_mid_getset(terminal_structure)) spec.getset.push_back(entry);
    spec.getset.push_back(properties_getset<Terminal>());
    spec.getset.push_back(id_getset<Terminal>());
    fill_core_type(terminal_type, std::move(spec));
    return 0;
}

// A namespace-scope object: its constructor runs when the library is loaded and records how the
// type is prepared and how core terminals are wrapped.
RegisterType register_terminal(
    core_binding<Terminal, terminal_to_python>(&terminal_type, "Terminal", prepare_terminal, TypeId::Terminal));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Starts with nothing but the object header; prepare_terminal fills in the other slots, so the
// type is not usable before that has run.
PyTypeObject terminal_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* terminal_to_python(const std::shared_ptr<Terminal>& terminal) {
    return core_to_python<Terminal>(&terminal_type, terminal);
}

}  // namespace zelk::python
