#pragma once
// The frame shared by the Python types that wrap one core object each
// (structures, labels, specifications, expressions, design objects): object
// layout, the two-way link between a Python object and its core object,
// allocation and deallocation, comparison, text forms, the `properties`,
// `_id` and `add_gds_property` members and the copy family of the design
// objects. Each type file instantiates these templates with its core class.
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorConversion.hpp"
#include "object/HeldCore.hpp"
#include "object/Properties.hpp"
#include "object/PropertiesObject.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/Registry.hpp"
#include "object/TypeId.hpp"

namespace zelk::python {

// The Python object header followed by one owner of the core object.
template <typename Core>
struct CoreObject {
    PyObject_HEAD
    std::shared_ptr<Core> core;
};

template <typename Core>
CoreObject<Core>* as_core_object(PyObject* self) {
    return reinterpret_cast<CoreObject<Core>*>(self);
}

inline constexpr const char* uninitialized_message = "Object is not initialized.";

// The message of a use before __init__; a type that names itself in it
// specialises this beside its declarations (in its header, seen by every
// file that uses the frame on it).
template <typename Core>
struct UninitializedMessage {
    static constexpr const char* text = uninitialized_message;
};

// The core object of `self`, held for the caller, or null with RuntimeError
// for an object whose __init__ never succeeded: a failure of that value,
// which a converter reading it as an argument may name in its own words.
template <typename Core>
HeldCore<Core> core_of(PyObject* self) {
    HeldCore<Core> core(as_core_object<Core>(self)->core);
    if (!core) raise_conversion_error(PyExc_RuntimeError, "%s", UninitializedMessage<Core>::text);
    return core;
}

// Binds `core` to `self`, unbinding the core object it held, which goes now
// unless a call still holds it (HeldCore).
template <typename Core>
void install_core(PyObject* self, std::shared_ptr<Core> core) {
    auto object = as_core_object<Core>(self);
    std::shared_ptr<Core> previous = std::move(object->core);
    if (previous && previous->python_object() == self) previous->set_python_object(nullptr);
    object->core = std::move(core);
    if (object->core) object->core->set_python_object(self);
    // Released last, with `self` whole: its destructor may run Python code.
    previous.reset();
}

// tp_new: a zero-filled object holding no core object.
template <typename Core>
PyObject* core_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) new (&as_core_object<Core>(self)->core) std::shared_ptr<Core>();
    return self;
}

template <typename Core>
void core_dealloc(PyObject* self) {
    auto object = as_core_object<Core>(self);
    if (object->core && object->core->python_object() == self) object->core->set_python_object(nullptr);
    object->core.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// The Python object bound to `core`, or a new one of `type` that is then
// bound, taking over the owner in `core`; one Python object per core object
// while it lives.
template <typename Core>
PyObject* core_to_python(PyTypeObject* type, std::shared_ptr<Core>&& core) {
    if (!core) {
        PyErr_SetString(PyExc_RuntimeError, UninitializedMessage<Core>::text);
        return nullptr;
    }
    if (auto bound = static_cast<PyObject*>(core->python_object())) return Py_NewRef(bound);
    // Held apart from where `core` lives: the allocation may run a finaliser
    // that changes that container, or makes the core's Python object itself.
    std::shared_ptr<Core> held = std::move(core);
    PyObject* self = core_new<Core>(type, nullptr, nullptr);
    if (!self) return nullptr;
    if (auto bound = static_cast<PyObject*>(held->python_object())) {
        Py_DECREF(self);
        return Py_NewRef(bound);
    }
    install_core<Core>(self, std::move(held));
    return self;
}

// As above, for an owner the caller keeps.
template <typename Core>
PyObject* core_to_python(PyTypeObject* type, const std::shared_ptr<Core>& core) {
    if (core)
        if (auto bound = static_cast<PyObject*>(core->python_object())) return Py_NewRef(bound);
    return core_to_python<Core>(type, std::shared_ptr<Core>(core));
}

// The taking conversion of a type whose objects convert by core_to_python
// on `type`, for core_binding's `take`.
template <typename Core, PyTypeObject* type>
PyObject* core_take_to_python(std::shared_ptr<Core>&& core) {
    return core_to_python<Core>(type, std::move(core));
}

// The binding record of a type built on this frame, registered with
// RegisterType from the type's file; `to_python` is the type's own
// conversion (the bound object, or a new one).
template <typename Core, PyObject* (*to_python)(const std::shared_ptr<Core>&)>
TypeBinding core_binding(PyTypeObject* type, const char* name, int (*prepare)(), TypeId core_type) {
    TypeBinding binding;
    binding.type = type;
    binding.name = name;
    binding.prepare = prepare;
    binding.core_type = core_type;
    binding.to_python = [](const std::shared_ptr<BaseType>& object) {
        return to_python(std::static_pointer_cast<Core>(object));
    };
    binding.from_python = [](PyObject* object) -> std::shared_ptr<BaseType> {
        return as_core_object<Core>(object)->core;
    };
    return binding;
}

// A binding whose objects a native value (a model's arguments, a property
// value) stores as references to their own records instead of refusing them.
inline TypeBinding shared_in_native_values(TypeBinding binding) {
    binding.shared_in_native_values = true;
    return binding;
}

// As core_binding, for types with a taking conversion `take` as well. A
// separate template: comparing a function template argument with null is not
// a constant expression under the sanitizers' instrumentation.
template <typename Core, PyObject* (*to_python)(const std::shared_ptr<Core>&),
          PyObject* (*take)(std::shared_ptr<Core>&&)>
TypeBinding core_binding_taking(PyTypeObject* type, const char* name, int (*prepare)(), TypeId core_type) {
    TypeBinding binding = core_binding<Core, to_python>(type, name, prepare, core_type);
    binding.take_to_python = [](std::shared_ptr<BaseType>&& object) {
        return take(std::static_pointer_cast<Core>(std::move(object)));
    };
    return binding;
}

// tp_richcompare: == and != against another object of the same type; the
// types cannot be subclassed, so the type of `self` is the wrapped type. An
// `equal` that cannot decide (a reference cycle) sets a Python error.
template <typename Core, bool (*equal)(const Core&, const Core&)>
PyObject* core_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    // Held: comparing may run Python code (media, dicts), which may give
    // either object a new core.
    const std::shared_ptr<Core> a = as_core_object<Core>(self)->core;
    const std::shared_ptr<Core> b = as_core_object<Core>(other)->core;
    bool same = self == other || (a && a == b);
    bool result = same || (a && b && equal(*a, *b));
    if (!same && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong((op == Py_EQ) == result);
}

// Core text (UTF-8) as a str; undecodable bytes are replaced.
PyObject* utf8_to_python(const std::string& text);

// Text forms that depend on the grid (a path's origin) take the settings.
template <typename Core, bool repr>
PyObject* core_text(PyObject* self) {
    const auto core = core_of<Core>(self);
    if (!core) return nullptr;
    std::string text;
    if (!guarded([&] {
            if constexpr (requires(const Settings& settings) { core->str(repr, settings); })
                text = core->str(repr, current_settings());
            else
                text = core->str(repr);
        }))
        return nullptr;
    return utf8_to_python(text);
}

template <typename Core>
PyObject* core_get_properties(PyObject* self, void*) {
    const auto core = core_of<Core>(self);
    return core ? properties_getter(*core) : nullptr;
}

template <typename Core>
int core_set_properties(PyObject* self, PyObject* value, void*) {
    const auto core = core_of<Core>(self);
    return core ? properties_setter(*core, value) : -1;
}

template <typename Core>
PyObject* core_get_id(PyObject* self, void*) {
    const auto core = core_of<Core>(self);
    return core ? id_getter(*core) : nullptr;
}

template <typename Core>
int core_set_id(PyObject* self, PyObject* value, void*) {
    const auto core = core_of<Core>(self);
    return core ? id_setter(*core, value) : -1;
}

inline constexpr const char* properties_doc = "Properties: Object properties.";
inline constexpr const char* id_doc = "Internal object ID.";

template <typename Core>
constexpr PyGetSetDef properties_getset() {
    return {"properties", core_get_properties<Core>, core_set_properties<Core>, properties_doc, nullptr};
}

template <typename Core>
constexpr PyGetSetDef id_getset() {
    return {"_id", core_get_id<Core>, core_set_id<Core>, id_doc, nullptr};
}

// A str attribute kept in a std::string member of the core object (UTF-8);
// the attribute's name rides in the closure for the setter's messages.
template <typename Core, std::string Core::*member>
PyObject* core_get_text_member(PyObject* self, void*) {
    const auto core = core_of<Core>(self);
    return core ? utf8_to_python(core.get()->*member) : nullptr;
}

template <typename Core, std::string Core::*member>
int core_set_text_member(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, static_cast<const char*>(closure))) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    const auto core = core_of<Core>(self);
    if (!core) return -1;
    return guarded([&] { (core.get()->*member).assign(text, static_cast<size_t>(size)); }) ? 0 : -1;
}

template <typename Core, std::string Core::*member>
PyGetSetDef text_member_getset(const char* name, const char* doc) {
    return {name, core_get_text_member<Core, member>, core_set_text_member<Core, member>, doc,
            const_cast<char*>(name)};
}

// add_gds_property(attribute, value)
bool parse_gds_property(PyObject* args, PyObject* kwargs, long long& attribute, std::string& value);

template <typename Core>
PyObject* core_add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long attribute;
    std::string value;
    if (!parse_gds_property(args, kwargs, attribute, value)) return nullptr;
    const auto core = core_of<Core>(self);
    if (!core) return nullptr;
    if (!guarded([&] { add_gds_property(*core, attribute, std::move(value)); })) return nullptr;
    Py_RETURN_NONE;
}

inline constexpr const char* add_gds_property_doc =
    "add_gds_property(self, attribute, value)\n--\n\n"
    "Add a GDSII property to this object.\n\n"
    "Args:\n"
    "    attribute (int): Property number.\n"
    "    value (str): Property value.";

template <typename Core>
constexpr PyMethodDef add_gds_property_method() {
    return {"add_gds_property", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_add_gds_property<Core>)),
            METH_VARARGS | METH_KEYWORDS, add_gds_property_doc};
}

// --- Copy family of the design-object types (copy, __copy__, __deepcopy__).

// A core copy of `source` through `memo`; null when it fails (a Python error
// may then be pending).
template <typename Core>
using CoreCopy = std::shared_ptr<Core> (*)(const std::shared_ptr<Core>& source, DeepCopyMap& memo);

// Copies the core object of `self` through `memo` with `copy(source, memo)`
// and returns the copy's Python object. A Python error left by the copy (a
// Python value that would not copy) fails the call; a copy that yields nothing
// else raises RuntimeError `failure`. For the types whose copy() takes
// arguments: they parse them and call this with a fresh memo.
template <typename Core, PyObject* (*to_python)(const std::shared_ptr<Core>&), typename Copy>
PyObject* copy_to_python(PyObject* self, DeepCopyMap& memo, const char* failure, Copy&& copy) {
    if (!core_of<Core>(self)) return nullptr;
    // Held: a copy may run Python code, which may give `self` a new core.
    const std::shared_ptr<Core> source = as_core_object<Core>(self)->core;
    std::shared_ptr<Core> result;
    if (!guarded([&] { result = copy(source, memo); })) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, failure);
        return nullptr;
    }
    return to_python(result);
}

// copy() or __copy__() without arguments: `copy` through a fresh memo.
template <typename Core, PyObject* (*to_python)(const std::shared_ptr<Core>&), CoreCopy<Core> copy,
          const char* failure>
PyObject* core_copy(PyObject* self, PyObject*) {
    DeepCopyMap memo;
    return copy_to_python<Core, to_python>(self, memo, failure, copy);
}

// __deepcopy__(memo=None): the memo dict (None gives a new one; anything but
// a dict raises TypeError "Deepcopy memo must be a dictionary.") goes with
// the core copy (PyCopyMemo.hpp), so Python values met on the way are copied
// with it. A failed copy removes memo[id(self)] and keeps its error. The
// copy module records the result in the memo itself.
template <typename Core, PyObject* (*to_python)(const std::shared_ptr<Core>&), CoreCopy<Core> copy,
          const char* failure>
PyObject* core_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo = PyRef::steal(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    PyObject* result = nullptr;
    {
        std::optional<DeepCopyScope> scope;
        if (guarded([&] { scope.emplace(memo.get()); }))
            result = copy_to_python<Core, to_python>(self, scope->map(), failure, copy);
    }
    if (!result) forget_in_memo(memo.get(), self);
    return result;
}

// Casts for method tables.
template <typename F>
PyCFunction method_cast(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Fills the slots every wrapper type shares. Tables are copied into storage
// that lives as long as the module, each closed by its null entry.
struct CoreTypeSpec {
    const char* name;
    const char* doc;
    Py_ssize_t basicsize;
    newfunc new_function;
    destructor dealloc;
    initproc init;
    reprfunc repr;
    reprfunc str;
    richcmpfunc richcompare;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
};

void fill_core_type(PyTypeObject& type, CoreTypeSpec spec);

template <typename Core, bool (*equal)(const Core&, const Core&)>
CoreTypeSpec core_type_spec(const char* name, const char* doc, initproc init) {
    return {name,
            doc,
            static_cast<Py_ssize_t>(sizeof(CoreObject<Core>)),
            core_new<Core>,
            core_dealloc<Core>,
            init,
            core_text<Core, true>,
            core_text<Core, false>,
            core_richcompare<Core, equal>,
            {},
            {}};
}

}  // namespace zelk::python
