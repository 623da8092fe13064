/*
 * Defines the Python type for a placed component: its construction, attributes, equality and
 * registration. Both ways of constructing one, the ordinary __init__ and the vectorcall shortcut,
 * fill the same argument record and end in build_reference, which validates it and installs the
 * finished core object. Attribute setters convert and check the new value before they write to the
 * core object, so a rejected value changes nothing. The five update dictionaries live in a
 * PyUpdateKwargs attached to the core reference and are addressed by slot number. Methods and
 * further attributes come from other sources and are merged in prepare_reference before the type
 * is filled.
 */
#include "component/ReferenceObject.hpp"
#include "object/CoreCall.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "component/ComponentObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/PyUpdateKwargs.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Reference;

namespace {

// Constructor keywords and the setters' argument names of the update
// dictionaries, in slot order. The setters' names keep their historical
// spelling, which scripts may match in messages.
constexpr const char* slot_keywords[PyUpdateKwargs::slot_count] = {
    "technology_updates", "component_updates", "model_updates", "s_matrix_kwargs", "time_stepper_kwargs"};
// Only dict_from_setter_value receives these names; the attributes themselves and the constructor
// use slot_keywords. Index i must stand for the same dictionary in both arrays.
constexpr const char* slot_setter_names[PyUpdateKwargs::slot_count] = {
    "technology_upadtes", "component_upadtes", "model_upadtes", "s_matrix_kwargs", "time_stepper_kwargs"};

constexpr const char* component_message = "Argument 'component' must be a Component instance.";

// Through the whole hierarchy; a reference cycle raises.
bool reference_equal(const Reference& a, const Reference& b) {
    // Stays false when run_core fails, so a false result means either unequal or a pending Python
    // error, and a caller has to check which.
    bool equal = false;
    run_core([&](ErrorHandler& error) { equal = a.equals(b, error); });
    return equal;
}

// A finite float; ValueError "'<name>' must be finite." otherwise.
bool finite_value(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "'%s' must be finite.", name);
    return false;
}

// The result shares ownership with the Python object, so the component outlives that object while
// a reference places it. Null means that no component could be taken.
std::shared_ptr<Component> component_argument(PyObject* value) {
    if (!value || !is_component(value)) {
        PyErr_SetString(PyExc_TypeError, component_message);
        return nullptr;
    }
    const auto component = core_of<Component>(value);
    return component ? as_core_object<Component>(value)->core : nullptr;
}

// The constructor's arguments as the format "O|OddpiiOOOOOO" converts them.
struct ReferenceArguments {
    // The object pointers are borrowed from the caller's arguments and null when omitted. The
    // other defaults are the values an omitted argument keeps, because the parser writes only to
    // what was passed.
    PyObject* component = nullptr;
    PyObject* origin = nullptr;
    double rotation = 0;
    double scaling = 1;
    // An int, not a bool, because the "p" format stores through an int pointer.
    int x_reflection = 0;
    int columns = 1;
    int rows = 1;
    PyObject* spacing = nullptr;
    // In the order of slot_keywords; the braces make every entry start as null.
    std::array<PyObject*, PyUpdateKwargs::slot_count> dicts{};
};

// Checks the parsed arguments and installs the new core reference in `self`.
int build_reference(PyObject* self, const ReferenceArguments& arguments) {
    // Nothing touches self until the last step. A failing check therefore leaves an object whose
    // __init__ is called a second time with its earlier reference.
    auto component = component_argument(arguments.component);
    if (!component) return -1;
    Point origin{0, 0}, spacing{0, 0};
    if (!point_from_python(arguments.origin, "origin", false, origin)) return -1;
    if (!finite_value(arguments.rotation, "rotation") || !finite_value(arguments.scaling, "scaling")) return -1;
    // Must precede the casts to uint32_t below, where -1 would turn into 4294967295 columns. Zero
    // is accepted.
    if (arguments.columns < 0 || arguments.rows < 0) {
        PyErr_SetString(PyExc_ValueError, "Number of columns and rows may not be negative.");
        return -1;
    }
    if (!point_from_python(arguments.spacing, "spacing", false, spacing)) return -1;
    std::array<PyRef, PyUpdateKwargs::slot_count> slots;
    for (size_t i = 0; i < slots.size(); ++i) {
        PyObject* dict = arguments.dicts[i];
        if (!dict) continue;
        // None is refused here like any other non-dictionary; leaving the argument out is the way
        // to get an empty slot. An empty dictionary is held as it is, unlike in the attribute
        // setter.
        if (!PyDict_Check(dict)) {
            PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", slot_keywords[i]);
            return -1;
        }
        slots[i] = PyRef::borrow(dict);
    }
    std::shared_ptr<Reference> reference;
    // Allocation and the core constructor may throw, and an exception must not cross into the
    // interpreter's C code. The component and the slots are moved from here on and must not be
    // used afterwards.
    if (!guarded([&] {
            Repetition repetition{static_cast<uint32_t>(arguments.columns), static_cast<uint32_t>(arguments.rows),
                                  spacing};
            reference = std::make_shared<Reference>(std::move(component), origin, arguments.rotation,
                                                    arguments.scaling, arguments.x_reflection != 0, repetition);
            reference->update_kwargs = std::make_shared<PyUpdateKwargs>(std::move(slots));
        }))
        return -1;
    install_core<Reference>(self, std::move(reference));
    return 0;
}

int reference_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component",          "origin",          "rotation",        "scaling",
                                     "x_reflection",       "columns",         "rows",            "spacing",
                                     "technology_updates", "component_updates", "model_updates", "s_matrix_kwargs",
                                     "time_stepper_kwargs", nullptr};
    ReferenceArguments a;
    // The keywords, the format and the pointers are three parallel lists of 13 entries; a change
    // to one needs the same change in the others. The last five keywords also follow
    // slot_keywords, since build_reference names a bad dictionary by its index.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OddpiiOOOOOO:Reference", const_cast<char**>(keywords),
                                     &a.component, &a.origin, &a.rotation, &a.scaling, &a.x_reflection, &a.columns,
                                     &a.rows, &a.spacing, &a.dicts[0], &a.dicts[1], &a.dicts[2], &a.dicts[3],
                                     &a.dicts[4]))
        return -1;
    return build_reference(self, a);
}

// Calling the type. Up to five positional arguments (component, origin,
// rotation, scaling, x_reflection) skip the argument tuple: placing many
// references from Python is dominated by the call. Their conversions are the
// format's own ('d' is PyFloat_AsDouble, 'p' PyObject_IsTrue), errors
// included, in the same order. Any other call takes tp_new and tp_init.
PyObject* reference_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The raw nargsf may carry a flag bit besides the count, so it must not be used as a number
    // directly.
    const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    auto* reference_class = reinterpret_cast<PyTypeObject*>(type);
    // A call without arguments also goes this way, so that the argument parser reports the missing
    // component.
    if (kwnames || count < 1 || count > 5) {
        PyRef tuple = PyRef::steal(PyTuple_New(count));
        if (!tuple) return nullptr;
        // PyTuple_SET_ITEM steals a reference while args only lends them, hence the Py_NewRef.
        for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
        PyRef dict;
        if (kwnames) {
            dict = PyRef::steal(PyDict_New());
            if (!dict) return nullptr;
            // Keyword values follow the positional ones in args. For Reference(c, rotation=90),
            // count is 1 and the value of kwnames[0] is args[1].
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[count + i]) < 0) return nullptr;
        }
        // Without keywords dict is empty and passes null, which both slots accept as "no
        // keywords". If tp_init fails, self drops the half-made object on return.
        PyRef self = PyRef::steal(reference_class->tp_new(reference_class, tuple.get(), dict.get()));
        if (!self || reference_class->tp_init(self.get(), tuple.get(), dict.get()) < 0) return nullptr;
        return self.release();
    }
    ReferenceArguments a;
    a.component = args[0];
    if (count > 1) a.origin = args[1];
    // -1.0 is both a valid rotation and the error marker of PyFloat_AsDouble, so only a pending
    // error rejects it. The scaling below works the same way.
    if (count > 2 && (a.rotation = PyFloat_AsDouble(args[2])) == -1.0 && PyErr_Occurred()) return nullptr;
    if (count > 3 && (a.scaling = PyFloat_AsDouble(args[3])) == -1.0 && PyErr_Occurred()) return nullptr;
    if (count > 4 && (a.x_reflection = PyObject_IsTrue(args[4])) < 0) return nullptr;
    // tp_new gets null for both arguments here, so whatever fills that slot for this type must not
    // read them.
    PyRef self = PyRef::steal(reference_class->tp_new(reference_class, nullptr, nullptr));
    if (!self || build_reference(self.get(), a) < 0) return nullptr;
    return self.release();
}

// --- Attributes

PyObject* reference_get_component(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    // A core reference may have no component. That reads as None, although neither the constructor
    // nor the setter accepts None.
    if (!reference->component) Py_RETURN_NONE;
    return component_to_python(reference->component);
}

// No cycle check here: adding the reference to a component makes one.
int reference_set_component(PyObject* self, PyObject* value, void*) {
    // Python reports "del reference.component" as a call of the setter with a null value, so each
    // setter has to test for this before it converts anything.
    if (reject_delete(value, "component")) return -1;
    auto component = component_argument(value);
    const auto reference = core_of<Reference>(self);
    if (!component || !reference) return -1;
    reference->component = std::move(component);
    return 0;
}

PyObject* reference_get_component_name(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? utf8_to_python(reference->component_name()) : nullptr;
}

// The field is a template argument, so every instantiation is a plain function whose address fits
// the getset table.
template <Point Reference::*member>
PyObject* reference_get_point(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? point_to_numpy(reference.get()->*member) : nullptr;
}

// The closure holds the attribute's name for the messages, and it must be set in the table entry
// because it is used without a null check.
template <Point Reference::*member>
int reference_set_point(PyObject* self, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    if (reject_delete(value, name)) return -1;
    Point point;
    if (!point_from_python(value, name, true, point)) return -1;
    const auto reference = core_of<Reference>(self);
    if (!reference) return -1;
    reference.get()->*member = point;
    return 0;
}

PyObject* reference_get_spacing(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? point_to_numpy(reference->repetition.spacing) : nullptr;
}

// Written separately because the spacing sits inside the repetition, where a pointer to a Point
// member of Reference cannot reach.
int reference_set_spacing(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "spacing")) return -1;
    Point point;
    if (!point_from_python(value, "spacing", true, point)) return -1;
    const auto reference = core_of<Reference>(self);
    if (!reference) return -1;
    reference->repetition.spacing = point;
    return 0;
}

template <double Reference::*member>
PyObject* reference_get_double(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? PyFloat_FromDouble(reference.get()->*member) : nullptr;
}

template <double Reference::*member>
int reference_set_double(PyObject* self, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    if (reject_delete(value, name)) return -1;
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    // PyFloat_AsDouble lets NaN and infinities through, for example float("inf"), so they are
    // stopped here, as in the constructor.
    if (!finite_value(v, name)) return -1;
    const auto reference = core_of<Reference>(self);
    if (!reference) return -1;
    reference.get()->*member = v;
    return 0;
}

PyObject* reference_get_x_reflection(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? PyBool_FromLong(reference->x_reflection) : nullptr;
}

int reference_set_x_reflection(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "x_reflection")) return -1;
    // Goes by truth value, so any object will do: 0 and "" give False, the string "False" gives
    // True. The result is -1 when the object's own truth test raises.
    int flag = PyObject_IsTrue(value);
    const auto reference = core_of<Reference>(self);
    if (flag < 0 || !reference) return -1;
    reference->x_reflection = flag != 0;
    return 0;
}

template <uint32_t Repetition::*member>
PyObject* reference_get_count(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    return reference ? PyLong_FromUnsignedLong(reference->repetition.*member) : nullptr;
}

// Accepts 0 to 4294967295. The constructor parses its counts as a C int, so on common platforms
// 3000000000 can be assigned here but not passed there.
template <uint32_t Repetition::*member>
int reference_set_count(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, static_cast<const char*>(closure))) return -1;
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (count == -1 && PyErr_Occurred()) return -1;
    // An integer too large for long long returns -1 with overflow set but no Python error. It
    // passes the test above and is caught here, so 2**70 gives the same ValueError as -1.
    if (overflow != 0 || count < 0 || count > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_ValueError, "Value outside range.");
        return -1;
    }
    const auto reference = core_of<Reference>(self);
    if (!reference) return -1;
    reference->repetition.*member = static_cast<uint32_t>(count);
    return 0;
}

// The Python-side update dictionaries, made (all slots empty) when missing.
PyUpdateKwargs* python_update_kwargs(Reference& reference) {
    // The cast also yields null for update_kwargs of another type, and those are then replaced
    // just as missing ones are. The returned pointer is owned by the reference and lasts only as
    // long as this update_kwargs stays in place.
    if (auto existing = dynamic_cast<PyUpdateKwargs*>(reference.update_kwargs.get())) return existing;
    auto made = std::make_shared<PyUpdateKwargs>();
    PyUpdateKwargs* result = made.get();
    reference.update_kwargs = std::move(made);
    return result;
}

template <size_t slot>
PyObject* reference_get_slot(PyObject* self, void*) {
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    auto kwargs = dynamic_cast<PyUpdateKwargs*>(reference->update_kwargs.get());
    if (kwargs && kwargs->slots[slot]) return kwargs->slots[slot].new_ref();
    // The new dictionary is not stored in the slot. Entries added to it reach the reference only
    // when it is assigned back; a dictionary already in the slot is returned itself, and changes
    // to it count at once.
    return PyDict_New();
}

// A non-empty dict is held itself; an empty one leaves the slot empty.
template <size_t slot>
int reference_set_slot(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, slot_keywords[slot])) return -1;
    const auto reference = core_of<Reference>(self);
    if (!reference) return -1;
    PyRef dict = PyRef::steal(dict_from_setter_value(value, slot_setter_names[slot]));
    // A null dict is not proof of failure, since an empty value gives null as well. Only the
    // pending error tells the two apart.
    if (PyErr_Occurred()) return -1;
    PyUpdateKwargs* kwargs = nullptr;
    if (!guarded([&] { kwargs = python_update_kwargs(*reference); })) return -1;
    // Replaces the dictionary as a whole and gives up the reference to the old one. A null dict
    // clears the slot, after which the getter returns a new empty dictionary.
    kwargs->slots[slot] = std::move(dict);
    return 0;
}

template <size_t slot>
PyGetSetDef slot_getset(const char* doc) {
    return {slot_keywords[slot], reference_get_slot<slot>, reference_set_slot<slot>, doc, nullptr};
}

// Python takes the text before the "--" line as the call signature, so it must stay in step with
// the keywords of reference_init. As an example of the array formula, columns=3 and spacing (10,
// 20) put instance 4 at offset (10, 20).
constexpr const char* reference_doc =
    "Reference(component, origin=(0, 0), rotation=0, scaling=1, x_reflection=False, columns=1, rows=1, "
    "spacing=(0, 0), technology_updates={}, component_updates={}, model_updates={}, s_matrix_kwargs={}, "
    "time_stepper_kwargs={})\n--\n\n"
    "Placement of a component inside another, optionally as a regular array.\n\n"
    "A point p of the component appears at origin + offset + R(rotation) ·\n"
    "M(x_reflection) · scaling · p, where the array offset of instance i is\n"
    "(i % columns · spacing[0], i // columns · spacing[1]) in the parent's frame.\n\n"
    "Args:\n"
    "    component (Component): Component placed; shared, not copied.\n"
    "    origin (Sequence[float] | complex): Translation.\n"
    "    rotation (float): Rotation angle in degrees.\n"
    "    scaling (float): Magnification factor.\n"
    "    x_reflection (bool): Mirror the component across its x axis first.\n"
    "    columns (int): Number of array columns.\n"
    "    rows (int): Number of array rows.\n"
    "    spacing (Sequence[float] | complex): Array spacing.\n"
    "    technology_updates (dict): Updates of the placed technology.\n"
    "    component_updates (dict): Updates of the placed component.\n"
    "    model_updates (dict): Updates of the placed component's model.\n"
    "    s_matrix_kwargs (dict): Keyword arguments of its S-matrix computation.\n"
    "    time_stepper_kwargs (dict): Keyword arguments of its time stepper.\n\n"
    "The dictionaries are held, not copied. A key is a keyword name, for every\n"
    "instance, or a (name, index) tuple for one instance of the array.";

int prepare_reference() {
    CoreTypeSpec spec = core_type_spec<Reference, reference_equal>("zelphane.Reference", reference_doc,
                                                                   reference_init);
    // Entries whose setter serves several fields carry the attribute's name as closure; the others
    // name it in their own code and leave it null. The closure field is a plain void pointer,
    // hence the const_casts, but the strings are only read.
    spec.getset = {
        {"component", reference_get_component, reference_set_component, "Component: Placed component.", nullptr},
        {"component_name", reference_get_component_name, nullptr, "str: Name of the placed component.", nullptr},
        {"origin", reference_get_point<&Reference::origin>, reference_set_point<&Reference::origin>,
         "ndarray: Translation of the placement.", const_cast<char*>("origin")},
        {"rotation", reference_get_double<&Reference::rotation>, reference_set_double<&Reference::rotation>,
         "float: Rotation angle in degrees.", const_cast<char*>("rotation")},
        {"scaling", reference_get_double<&Reference::scaling>, reference_set_double<&Reference::scaling>,
         "float: Magnification factor.", const_cast<char*>("scaling")},
        {"x_reflection", reference_get_x_reflection, reference_set_x_reflection,
         "bool: Mirror across the x axis before rotating.", nullptr},
        {"columns", reference_get_count<&Repetition::columns>, reference_set_count<&Repetition::columns>,
         "int: Number of array columns.", const_cast<char*>("columns")},
        {"rows", reference_get_count<&Repetition::rows>, reference_set_count<&Repetition::rows>,
         "int: Number of array rows.", const_cast<char*>("rows")},
        {"spacing", reference_get_spacing, reference_set_spacing, "ndarray: Array spacing.", nullptr},
        slot_getset<0>("dict: Updates of the placed technology, held itself."),
        slot_getset<1>("dict: Updates of the placed component, held itself."),
        slot_getset<2>("dict: Updates of the placed component's model, held itself."),
        slot_getset<3>("dict: Keyword arguments of the S-matrix computation, held itself."),
        slot_getset<4>("dict: Keyword arguments of the time stepper, held itself."),
        properties_getset<Reference>(),
        id_getset<Reference>(),
    };
    // All additions must be made before fill_core_type, because the spec is moved into it.
    for (const PyMethodDef& method : reference_placement_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : reference_copy_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : reference_query_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : reference_update_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : reference_svg_methods()) spec.methods.push_back(method);
    for (const PyGetSetDef& entry : reference_placement_getset()) spec.getset.push_back(entry);
    fill_core_type(reference_type, std::move(spec));
    reference_type.tp_as_mapping = &reference_placement_mapping;
    // Calls of Reference(...) itself use this slot. Python does not inherit tp_vectorcall, so a
    // subclass goes through its own tp_new and tp_init and an overridden __init__ is respected.
    reference_type.tp_vectorcall = reference_vectorcall;
    return 0;
}

// Placements inside native values (parametric and update arguments) are
// records of their own, shared with the rest of the file.
TypeBinding reference_binding() {
    TypeBinding binding = core_binding<Reference, reference_to_python>(&reference_type, "Reference",
                                                                         prepare_reference, TypeId::Reference);
    binding.shared_in_native_values = true;
    return binding;
}

// A namespace-scope object, so the binding is registered while the library's static objects are
// constructed. It needs only the address of reference_type, not its contents.
RegisterType register_reference(reference_binding());

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the remaining fields start as zero. The type cannot be
// used to create objects until prepare_reference has filled it.
PyTypeObject reference_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* reference_to_python(const std::shared_ptr<Reference>& reference) {
    return core_to_python<Reference>(&reference_type, reference);
}

}  // namespace zelk::python
