/*
 * Exposes the shared core LayerSpec to Python as a type with a constructor, attributes and copy
 * methods. The constructor and the setters convert their Python values first and create or change
 * the core object only once the conversions have succeeded, so a rejected value leaves it as it
 * was. Getters build new Python objects from the core fields. Attributes of the same kind share
 * one getter and one setter, and the closure pointer in the attribute table picks the field. A
 * static registration object hands over the type, the function that fills it and the converter
 * from core to Python.
 */
#include "technology/LayerSpecObject.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "object/Converters.hpp"
#include "geometry/LayerConverters.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Units.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::LayerSpec;

namespace {

// Raised by the constructor for a non-empty name that is not a known pattern. An empty string does
// not reach that check there, because it selects the pattern derived from the layer.
constexpr const char* layer_spec_init_pattern_message =
    "Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', '||', '-', '=', 'x', 'xx', "
    "'+', '++', '.', or ':'.";
constexpr const char* layer_spec_setter_pattern_message =
    "Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', '-', '=', 'x', 'xx', '+', '++', "
    "'.', or ':'.";

// A named function, because core_type_spec takes the comparison as a template argument.
bool layer_spec_equal(const LayerSpec& a, const LayerSpec& b) { return a == b; }

// None: no minimum (0). Otherwise a finite, non-negative length in database
// units, rounded half up.
bool layer_spec_length_from_python(PyObject* value, const char* name, int64_t& out) {
    // A null value stands for an omitted constructor argument or a deleted attribute, and both
    // count as None. Deleting min_width therefore resets it to no minimum instead of raising.
    if (!value || value == Py_None) {
        out = 0;
        return true;
    }
    double number = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, so only a pending exception tells an error from a
    // real -1.0. A real -1.0 goes on to the range check and raises ValueError there.
    if (number == -1.0 && PyErr_Occurred()) return false;
    const double scaled = number * user_to_database;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // upper bound is 2 to the power 63: a larger value or infinity would make the cast to int64_t
    // undefined.
    if (!(number >= 0.0 && scaled < 9.223372036854776e18)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite, non-negative length.", name);
        return false;
    }
    // A scaled length of 2.5 becomes floor(3.0) = 3 and one of 2.4 becomes floor(2.9) = 2. A
    // positive length below half a database unit becomes 0, which means no minimum.
    out = static_cast<int64_t>(std::floor(scaled + 0.5));
    return true;
}

// Returns the digit's value from 0 to 15, or -1 for another character. The caller tests for the
// negative value before it combines digits.
int layer_spec_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses 3, 4, 6 or 8 hexadecimal digits into out, which is written only on success. The length
// counts UTF-8 bytes, so a non-ASCII character counts more than once before its first byte is
// refused as a digit.
bool layer_spec_color_from_text(PyObject* value, LayerColor& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    std::string_view digits(text, static_cast<size_t>(size));
    // At most one '#' is dropped. A text of just '#' leaves zero digits and fails the length check
    // below.
    if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
    const size_t n = digits.size();
    if (n != 3 && n != 4 && n != 6 && n != 8) {
        PyErr_SetString(PyExc_ValueError,
                        "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or "
                        "'RRGGBBAA' (3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix.");
        return false;
    }
    // The length check above limits n to 8, so the loop stays within the array.
    int values[8];
    for (size_t i = 0; i < n; ++i) {
        values[i] = layer_spec_hex_digit(digits[i]);
        if (values[i] < 0) {
            // The reported index counts from the first digit after an optional '#': in '#12G' the
            // bad character is color[2].
            PyErr_Format(PyExc_ValueError, "Character 'color[%d]' is not a valid hexadecimal digit (0-9, a-f, A-F).",
                         static_cast<int>(i));
            return false;
        }
    }
    // Alpha starts at 255 and keeps that value when the text has only three components.
    LayerColor color{255, 255, 255, 255};
    const bool short_form = n <= 4;
    const size_t components = short_form ? n : n / 2;
    // A short digit stands for the digit doubled, hence the factor 17: '8' gives 8 * 17 = 136, the
    // same as '88', and 'F' gives 255. In the long form '80' gives 8 * 16 + 0 = 128. Thus 'F80'
    // becomes 255, 136, 0 with alpha 255.
    for (size_t i = 0; i < components; ++i)
        color[i] = static_cast<uint8_t>(short_form ? values[i] * 17 : values[2 * i] * 16 + values[2 * i + 1]);
    out = color;
    return true;
}

bool layer_spec_color_from_sequence(PyObject* value, LayerColor& out) {
    // The items as they are now: converting one runs Python code.
    PyRef items = sequence_tuple(value);
    // A failed copy of the sequence is given size -1, so it ends in the same error branch as a
    // sequence of the wrong length.
    const Py_ssize_t size = items ? PyTuple_GET_SIZE(items.get()) : -1;
    if (size != 3 && size != 4) {
        raise_conversion_error(PyExc_ValueError, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components.");
        return false;
    }
    LayerColor color{255, 255, 255, 255};
    for (Py_ssize_t i = 0; i < size; ++i) {
        uint32_t component = 0;
        // The conversion yields an unsigned 32-bit number, so the limit of 255 has to be tested
        // before the cast to uint8_t, which would otherwise wrap 256 to 0.
        if (!layer_number_from_python(PyTuple_GET_ITEM(items.get(), i), component) || component > 255) {
            raise_conversion_error(PyExc_ValueError, "Component 'color[%d]' outside valid range [0-255].",
                                   static_cast<int>(i));
            return false;
        }
        color[static_cast<size_t>(i)] = static_cast<uint8_t>(component);
    }
    // Assigned after the last component has passed, so a bad component leaves the caller's colour
    // untouched.
    out = color;
    return true;
}

// Looks up a pattern by its text. An empty result means that a Python error is set; the caller
// supplies the message because the constructor and the setter word it differently.
std::optional<LayerPattern> layer_spec_pattern_from_python(PyObject* value, const char* message) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return std::nullopt;
    auto pattern = layer_pattern_from_name(std::string_view(text, static_cast<size_t>(size)));
    if (!pattern) PyErr_SetString(PyExc_ValueError, message);
    return pattern;
}

// Collects and converts the arguments into locals, derives the colour and pattern that were not
// given, and installs the new core object as the last step. A failure on the way returns -1
// without touching self.
int layer_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer",      "description",   "color",     "pattern",
                                     "conductive", "device_marker", "min_width", "min_spacing", nullptr};
    PyObject* layer_arg = nullptr;
    PyObject* description_arg = nullptr;
    PyObject* color_arg = Py_None;
    PyObject* pattern_arg = nullptr;
    int conductive = 0, device_marker = 0;
    PyObject* min_width_arg = nullptr;
    PyObject* min_spacing_arg = nullptr;
    // The names in keywords, the format letters and the output pointers must stay in the same
    // order. Arguments after '$' are keyword only, 'U' demands a str, and 'p' stores the truth
    // value in an int.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|OU$ppOO:LayerSpec", const_cast<char**>(keywords),
                                     &layer_arg, &description_arg, &color_arg, &pattern_arg, &conductive,
                                     &device_marker, &min_width_arg, &min_spacing_arg))
        return -1;
    Py_ssize_t description_size = 0;
    const char* description = PyUnicode_AsUTF8AndSize(description_arg, &description_size);
    if (!description) return -1;
    int64_t min_width = 0, min_spacing = 0;
    if (!layer_spec_length_from_python(min_width_arg, "min_width", min_width) ||
        !layer_spec_length_from_python(min_spacing_arg, "min_spacing", min_spacing))
        return -1;
    Layer layer;
    // The layer is resolved before the colour and the pattern because both defaults are computed
    // from it.
    if (!layer_from_object_with_technology(layer_arg, nullptr, "layer", true, layer)) return -1;

    LayerColor color{};
    std::optional<int> basic;
    // A str may be a basic colour name or hexadecimal digits. The name is tried first; when it is
    // not one, basic stays empty and the text goes to layer_spec_color_from_python below.
    if (PyUnicode_Check(color_arg)) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(color_arg, &size);
        if (!name) return -1;
        basic = basic_color_index(std::string_view(name, static_cast<size_t>(size)));
    }
    if (color_arg == Py_None)
        color = default_layer_color(layer, -1);
    else if (basic)
        color = default_layer_color(layer, *basic);
    else if (!layer_spec_color_from_python(color_arg, color))
        return -1;

    LayerPattern pattern = default_layer_pattern(layer);
    // An omitted pattern and an empty string both keep the default derived from the layer. Only a
    // non-empty string is looked up by name.
    if (pattern_arg && PyUnicode_GetLength(pattern_arg) > 0) {
        auto named = layer_spec_pattern_from_python(pattern_arg, layer_spec_init_pattern_message);
        if (!named) return -1;
        pattern = *named;
    }

    std::shared_ptr<LayerSpec> spec;
    // Building the string and the core object may throw, and a C++ exception must not pass through
    // the Python interpreter that called this function.
    if (!guarded([&] {
            spec = std::make_shared<LayerSpec>(layer, std::string(description, static_cast<size_t>(description_size)),
                                               color, pattern, conductive != 0, device_marker != 0, min_width,
                                               min_spacing);
        }))
        return -1;
    install_core<LayerSpec>(self, std::move(spec));
    return 0;
}

PyObject* layer_spec_get_layer(PyObject* self, void*) {
    const auto spec = core_of<LayerSpec>(self);
    return spec ? layer_to_tuple(spec->layer) : nullptr;
}

// The value is converted into a local before the core object is fetched, so a layer that cannot be
// resolved leaves the current one in place.
int layer_spec_set_layer(PyObject* self, PyObject* value, void*) {
    Layer layer;
    if (!layer_from_object_with_technology(value, nullptr, "layer", true, layer)) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    spec->layer = layer;
    return 0;
}

PyObject* layer_spec_get_description(PyObject* self, void*) {
    const auto spec = core_of<LayerSpec>(self);
    return spec ? utf8_to_python(spec->description) : nullptr;
}

int layer_spec_set_description(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "description")) return -1;
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object and must not be freed. The explicit size keeps
    // embedded null characters in the description.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    return guarded([&] { spec->description.assign(text, static_cast<size_t>(size)); }) ? 0 : -1;
}

// Returns a new array of four uint8 values that does not share memory with the specification.
// Writing to an element changes only the array; to change the colour, the attribute itself must be
// assigned.
PyObject* layer_spec_get_color(PyObject* self, void*) {
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return nullptr;
    npy_intp size = 4;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_UINT8);
    if (!array) {
        // Drops the error left by NumPy so that the caller sees the MemoryError set next.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (size_t i = 0; i < 4; ++i) data[i] = spec->color[i];
    return array;
}

int layer_spec_set_color(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "color")) return -1;
    LayerColor color;
    if (!layer_spec_color_from_python(value, color)) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    spec->color = color;
    return 0;
}

PyObject* layer_spec_get_pattern(PyObject* self, void*) {
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return nullptr;
    std::string_view name = layer_pattern_name(spec->pattern);
    // The size is passed along because a string_view need not end in a null character.
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

int layer_spec_set_pattern(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "pattern")) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'pattern' must be a string.");
        return -1;
    }
    auto pattern = layer_spec_pattern_from_python(value, layer_spec_setter_pattern_message);
    if (!pattern) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    spec->pattern = *pattern;
    return 0;
}

// conductive and device_marker: the closure selects the field.
bool& layer_spec_flag_field(LayerSpec& spec, void* closure) { return closure ? spec.device_marker : spec.conductive; }

PyObject* layer_spec_get_flag(PyObject* self, void* closure) {
    const auto spec = core_of<LayerSpec>(self);
    return spec ? PyBool_FromLong(layer_spec_flag_field(*spec, closure)) : nullptr;
}

int layer_spec_set_flag(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, closure ? "device_marker" : "conductive")) return -1;
    // Testing the truth of an object may run its Python code and may fail with -1, so this happens
    // before the field is touched.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    layer_spec_flag_field(*spec, closure) = truth > 0;
    return 0;
}

// min_width and min_spacing: the closure selects the field.
int64_t& layer_spec_minimum_field(LayerSpec& spec, void* closure) {
    return closure ? spec.min_spacing : spec.min_width;
}

PyObject* layer_spec_get_minimum(PyObject* self, void* closure) {
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return nullptr;
    const int64_t value = layer_spec_minimum_field(*spec, closure);
    // A stored value of 0 means that no minimum is set and reads back as None, so None makes the
    // round trip through the setter.
    if (value < 1) Py_RETURN_NONE;
    return PyFloat_FromDouble(to_user_units(value));
}

int layer_spec_set_minimum(PyObject* self, PyObject* value, void* closure) {
    int64_t length = 0;
    if (!layer_spec_length_from_python(value, closure ? "min_spacing" : "min_width", length)) return -1;
    const auto spec = core_of<LayerSpec>(self);
    if (!spec) return -1;
    layer_spec_minimum_field(*spec, closure) = length;
    return 0;
}

// Makes a separate core object and wraps it. The DeepCopyMap is new for each call, so nothing is
// carried over from an earlier copy.
PyObject* layer_spec_copy(PyObject* self, PyObject*) {
    const auto source = core_of<LayerSpec>(self);
    if (!source) return nullptr;
    std::shared_ptr<LayerSpec> copy;
    if (!guarded([&] {
            DeepCopyMap memo;
            copy = copy_layer_spec(source.owner(), memo);
        }))
        return nullptr;
    return layer_spec_to_python(copy);
}

// Shares the work of layer_spec_copy; the arguments, including Python's memo, are not read.
PyObject* layer_spec_deepcopy(PyObject* self, PyObject*, PyObject*) { return layer_spec_copy(self, nullptr); }

constexpr const char* layer_spec_doc =
    "LayerSpec(layer, description, color=None, pattern=\"\", *, conductive=False, device_marker=False, "
    "min_width=None, min_spacing=None)\n--\n\n"
    "Layer specification.\n\n"
    "Args:\n"
    "    layer (tuple[int, int] | str): Layer and datatype tuple, or the name of a layer of the default\n"
    "      technology.\n"
    "    description (str): Layer description.\n"
    "    color (str | Sequence[int] | None): Display color: hexadecimal text ('#RGB', '#RGBA', '#RRGGBB'\n"
    "      or '#RRGGBBAA'), 3 or 4 integers from 0 to 255, a basic color name ('blue', 'red', 'yellow',\n"
    "      'purple', 'green', 'orange', 'cyan', 'magenta', 'gray' or 'grey') or None for a color derived\n"
    "      from the layer.\n"
    "    pattern (str): Display pattern: 'solid', 'hollow', '\\\\', '\\\\\\\\', '/', '//', '|', '||', '-', '=',\n"
    "      'x', 'xx', '+', '++', '.', ':', or '' for a pattern derived from the layer.\n"
    "    conductive (bool): Whether the layer carries electrical current.\n"
    "    device_marker (bool): Whether the layer marks regions to remove from electrical conductors.\n"
    "    min_width (float | None): Minimum feature width.\n"
    "    min_spacing (float | None): Minimum clearance between features.\n\n"
    "Example:\n"
    "    >>> core = LayerSpec((1, 0), \"Waveguide core\", \"#ff0000\", \"//\")";

// Fills layer_spec_type with the constructor, comparison, methods and attributes. It is passed to
// the registry below as the type's prepare function.
int prepare_layer_spec() {
    CoreTypeSpec spec =
        core_type_spec<LayerSpec, layer_spec_equal>("zelphane.LayerSpec", layer_spec_doc, layer_spec_init);
    spec.methods = {
        {"copy", layer_spec_copy, METH_NOARGS, "copy(self)\n--\n\nCreate a copy of this layer specification."},
        {"__copy__", layer_spec_copy, METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a copy of this layer specification."},
        {"__deepcopy__", method_cast(layer_spec_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this layer specification."},
    };
    // The last value of an entry is the closure handed to its getter and setter. It must agree
    // with layer_spec_flag_field and layer_spec_minimum_field: null picks conductive or min_width,
    // and 1 picks device_marker or min_spacing.
    spec.getset = {
        {"layer", layer_spec_get_layer, layer_spec_set_layer, "tuple[int, int]: Layer and datatype tuple.", nullptr},
        {"description", layer_spec_get_description, layer_spec_set_description, "str: LayerSpec description.", nullptr},
        {"color", layer_spec_get_color, layer_spec_set_color, "ndarray: Layer display color.", nullptr},
        {"pattern", layer_spec_get_pattern, layer_spec_set_pattern, "str: Layer display pattern.", nullptr},
        {"conductive", layer_spec_get_flag, layer_spec_set_flag, "bool: Whether the layer carries electrical current.",
         nullptr},
        {"device_marker", layer_spec_get_flag, layer_spec_set_flag,
         "bool: Whether the layer marks regions to remove from electrical conductors.", reinterpret_cast<void*>(1)},
        {"min_width", layer_spec_get_minimum, layer_spec_set_minimum,
         "float | None: Minimum feature width, or None when the layer sets none.", nullptr},
        {"min_spacing", layer_spec_get_minimum, layer_spec_set_minimum,
         "float | None: Minimum clearance between features, or None when the layer sets none.",
         reinterpret_cast<void*>(1)},
        properties_getset<LayerSpec>(),
        id_getset<LayerSpec>(),
    };
    fill_core_type(layer_spec_type, std::move(spec));
    return 0;
}

// Constructed during static initialisation, so the binding is registered without an explicit call.
// Only the address of layer_spec_type is taken here, which is why its definition can follow later.
RegisterType register_layer_spec(core_binding<LayerSpec, layer_spec_to_python>(&layer_spec_type, "LayerSpec",
                                                                                  prepare_layer_spec,
                                                                                  TypeId::LayerSpec));

}  // namespace

bool layer_spec_color_from_python(PyObject* value, LayerColor& out) {
    // Text has to be tested first, because a str is also a sequence: 'F80' would otherwise be
    // taken as three components.
    if (PyUnicode_Check(value)) return layer_spec_color_from_text(value, out);
    if (PySequence_Check(value)) return layer_spec_color_from_sequence(value, out);
    PyErr_SetString(PyExc_ValueError, "Argument 'color' must be a color string or tuple.");
    return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject layer_spec_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* layer_spec_to_python(const std::shared_ptr<LayerSpec>& spec) {
    return core_to_python<LayerSpec>(&layer_spec_type, spec);
}

}  // namespace zelk::python
