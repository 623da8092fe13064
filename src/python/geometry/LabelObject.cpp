/*
 * Presents zelk::Label to Python as the type Label. The accessors fetch the C++ label with core_of
 * and stop if that gives null; setters convert the new value completely before they write, so a
 * failed assignment leaves the label unchanged. LabelTransforms plugs the label's own geometry
 * operations into the shared transform methods. prepare_label gathers constructor, methods and
 * attributes and fills label_type, and a static registration object makes it known to the
 * registry. label_to_python is the way back, used for copies and by the binding.
 */
#include "geometry/LabelObject.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "geometry/GeometryConverters.hpp"
#include "geometry/TransformMethods.hpp"
#include "object/Converters.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Label;

namespace {

constexpr const char* anchor_message =
    "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.";

// Gives the comparison a plain function that can be a template argument of core_type_spec.
bool label_equal(const Label& a, const Label& b) { return a == b; }

// Anchor names are read in either case.
bool anchor_from_text(std::string_view text, Label::Anchor& anchor) {
    // Works on a copy, since the view may point into a Python string's own buffer. Only ASCII
    // letters change, whatever the locale: 'nw' becomes 'NW', and other bytes stay as they are for
    // the lookup to judge.
    std::string name(text);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (anchor_from_name(name, anchor)) return true;
    PyErr_SetString(PyExc_ValueError, anchor_message);
    return false;
}

// Everything that can fail comes before install_core, so an __init__ that raises does not install
// a half-built label.
int label_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"text", "origin", "anchor", "rotation", "scaling", "x_reflection", nullptr};
    const char* text = "";
    PyObject* origin_arg = nullptr;
    const char* anchor_arg = nullptr;
    // These defaults, like the others here, are repeated in the signature line of label_doc and
    // have to stay equal to it.
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sOsddp:Label", const_cast<char**>(keywords), &text,
                                     &origin_arg, &anchor_arg, &rotation, &scaling, &x_reflection))
        return -1;
    Point origin;
    // An omitted origin and None both mean (0, 0). For `anchor` only omission selects the default,
    // because the "s" format refuses None.
    if (!point_from_python(origin_arg, "origin", false, origin)) return -1;
    Label::Anchor anchor = Label::NW;
    if (anchor_arg && !anchor_from_text(anchor_arg, anchor)) return -1;
    std::shared_ptr<Label> label;
    if (!guarded([&] {
            label = std::make_shared<Label>(text, origin, anchor, rotation, scaling, x_reflection != 0);
        }))
        return -1;
    install_core<Label>(self, std::move(label));
    return 0;
}

// The array is new on each read, so label.origin[0] = 5 changes only that array; moving the label
// takes an assignment of the whole origin.
PyObject* label_get_origin(PyObject* self, void*) {
    const auto label = core_of<Label>(self);
    return label ? point_to_numpy(label->origin) : nullptr;
}

int label_set_origin(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "origin")) return -1;
    Point origin;
    // None is refused here, unlike in the constructor. Conversion may run Python code, so it is
    // finished before the core is fetched.
    if (!point_from_python(value, "origin", true, origin)) return -1;
    const auto label = core_of<Label>(self);
    if (!label) return -1;
    label->origin = origin;
    return 0;
}

PyObject* label_get_anchor(PyObject* self, void*) {
    const auto label = core_of<Label>(self);
    if (!label) return nullptr;
    std::string_view name = anchor_name(label->anchor);
    // The length is passed because a string_view need not end in a null character.
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

int label_set_anchor(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "anchor")) return -1;
    Py_ssize_t size = 0;
    // The buffer belongs to `value` and lives as long as it does. Passing the size on keeps an
    // embedded null character in the text, so it cannot cut a longer string down to a valid name.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    Label::Anchor anchor;
    if (!anchor_from_text(std::string_view(text, static_cast<size_t>(size)), anchor)) return -1;
    const auto label = core_of<Label>(self);
    if (!label) return -1;
    label->anchor = anchor;
    return 0;
}

// rotation and scaling: the closure selects the field.
double& number_field(Label& label, void* closure) { return closure ? label.scaling : label.rotation; }

PyObject* label_get_number(PyObject* self, void* closure) {
    const auto label = core_of<Label>(self);
    return label ? PyFloat_FromDouble(number_field(*label, closure)) : nullptr;
}

int label_set_number(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, closure ? "scaling" : "rotation")) return -1;
    double number = PyFloat_AsDouble(value);
    // -1.0 is a valid rotation, so it counts as a failure only with an error pending.
    if (number == -1.0 && PyErr_Occurred()) return -1;
    const auto label = core_of<Label>(self);
    if (!label) return -1;
    number_field(*label, closure) = number;
    return 0;
}

PyObject* label_get_x_reflection(PyObject* self, void*) {
    const auto label = core_of<Label>(self);
    return label ? PyBool_FromLong(label->x_reflection) : nullptr;
}

int label_set_x_reflection(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "x_reflection")) return -1;
    // Takes any object by its truth value, so an empty list stores false. A negative result means
    // that __bool__ or __len__ raised.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    const auto label = core_of<Label>(self);
    if (!label) return -1;
    label->x_reflection = truth != 0;
    return 0;
}

// A label moves its origin and keeps its own rotation, scaling and
// reflection in step; nothing is snapped.
struct LabelTransforms {
    static constexpr const char* noun = "label";
    static constexpr bool axis_origin_required = false;

    static HeldCore<Label> target(PyObject* self) { return core_of<Label>(self); }
    // The bool is the success flag of the shared method template; the label operations report no
    // failure here, so these hooks return true. `rotation` and `scaling` have the same type, so
    // the compiler would not notice them swapped.
    static bool transform(const HeldCore<Label>& label, const Point& translation, double rotation, double scaling,
                          bool x_reflection) {
        label->transform(translation, rotation, scaling, x_reflection);
        return true;
    }
    static bool translate(const HeldCore<Label>& label, const Point& translation) {
        label->translate(translation);
        return true;
    }
    static bool rotate(const HeldCore<Label>& label, double rotation, const Point& center) {
        label->rotate(rotation, center);
        return true;
    }
    static bool scale(const HeldCore<Label>& label, double scaling, const Point& center) {
        label->scale(scaling, center);
        return true;
    }
    // The end of the axis comes before its origin. Both are Points, so a changed order would still
    // compile.
    static bool mirror(const HeldCore<Label>& label, const Point& axis_end, const Point& axis_origin) {
        label->mirror(axis_end, axis_origin);
        return true;
    }
};

// Also serves __copy__ and __deepcopy__. The new label is made by Label's copy constructor inside
// guarded, since allocation can throw, and then gets a Python object of its own.
PyObject* label_copy(PyObject* self, PyObject*) {
    const auto source = core_of<Label>(self);
    if (!source) return nullptr;
    std::shared_ptr<Label> copy;
    if (!guarded([&] {
            DeepCopyMap memo;
            copy = memo.copy(source.owner(), [](const Label& label) { return std::make_shared<Label>(label); });
        }))
        return nullptr;
    return label_to_python(copy);
}

// The memo argument is not used. Python's copy.deepcopy records the result itself, so a label that
// appears twice in one list is still copied once.
PyObject* label_deepcopy(PyObject* self, PyObject*, PyObject*) { return label_copy(self, nullptr); }

// The first line, up to "--", is what Python shows as the signature of the type.
constexpr const char* label_doc =
    "Label(text='', origin=(0, 0), anchor='NW', rotation=0, scaling=1, x_reflection=False)\n--\n\n"
    "Text label.\n\n"
    "Args:\n"
    "    text (str): Label text.\n"
    "    origin (Sequence[float]): Label origin.\n"
    "    anchor (str): Point of the text box placed at the origin: one of\n"
    "      'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.\n"
    "    rotation (float): Rotation angle (in degrees).\n"
    "    scaling (float): Scaling factor.\n"
    "    x_reflection (bool): Reflection across the x axis.\n\n"
    "Example:\n"
    "    >>> label = Label('Input', (0, 5), anchor='S')";

int prepare_label() {
    CoreTypeSpec spec = core_type_spec<Label, label_equal>("zelphane.Label", label_doc, label_init);
    // This assignment replaces the whole list, so it has to precede the two steps that append to
    // it.
    spec.methods = {add_gds_property_method<Label>()};
    for (const PyMethodDef& method : transform_methods<LabelTransforms>()) spec.methods.push_back(method);
    spec.methods.insert(spec.methods.end(), {
        {"copy", label_copy, METH_NOARGS, "copy(self)\n--\n\nCreate a copy of this label."},
        {"__copy__", label_copy, METH_NOARGS, "__copy__(self)\n--\n\nCreate a copy of this label."},
        {"__deepcopy__", method_cast(label_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this label."},
    });
    // rotation and scaling share one getter and setter and differ only in the last field. The
    // pointer made from 1 is tested against null and never dereferenced.
    spec.getset = {
        text_member_getset<Label, &Label::text>("text", "str: Label text."),
        {"origin", label_get_origin, label_set_origin, "ndarray: Label origin.", nullptr},
        {"anchor", label_get_anchor, label_set_anchor,
         "Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']: Label anchor.", nullptr},
        {"rotation", label_get_number, label_set_number, "float: Label rotation.", nullptr},
        {"scaling", label_get_number, label_set_number, "float: Label scaling.", reinterpret_cast<void*>(1)},
        {"x_reflection", label_get_x_reflection, label_set_x_reflection, "Label x_reflection.", nullptr},
        properties_getset<Label>(),
        id_getset<Label>(),
    };
    // Takes the spec by move, so nothing may be added to it afterwards.
    fill_core_type(label_type, std::move(spec));
    return 0;
}

// prepare_label is passed as a function and not called here, so the registry decides when the type
// is filled. Taking the address of label_type before its definition below is fine, because it is
// already declared.
RegisterType register_label(
    core_binding<Label, label_to_python>(&label_type, "Label", prepare_label, TypeId::Label));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the other slots start as zero; the type is not usable
// until prepare_label has run.
PyTypeObject label_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* label_to_python(const std::shared_ptr<Label>& label) { return core_to_python<Label>(&label_type, label); }

}  // namespace zelk::python
