#include "time/NativeContextObject.hpp"

#include <unordered_map>
#include <utility>

#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

// An int's digits lie right after its header, so a subclass has no fixed
// place for fields of its own: what each context owns is kept here, by the
// object's address, under the interpreter lock, and goes with the object.
std::unordered_map<const PyObject*, NativeContext>& owned_contexts() {
    static std::unordered_map<const PyObject*, NativeContext> contexts;
    return contexts;
}

void native_context_dealloc(PyObject* self) {
    // Taken out first: releasing the owner may run code that makes or drops
    // other contexts.
    auto node = owned_contexts().extract(self);
    Py_TYPE(self)->tp_free(self);
}

// A plain int: what the address means lives in this process only.
PyObject* native_context_reduce(PyObject* self, PyObject*) {
    PyRef address = PyRef::steal(PyNumber_Index(self));
    return address ? Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyLong_Type), address.get()) : nullptr;
}

// Copies are the context itself: it stands for an address and owns it.
PyObject* native_context_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef native_context_methods[] = {
    {"__reduce__", native_context_reduce, METH_NOARGS, nullptr},
    {"__copy__", native_context_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", native_context_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int prepare_native_context() {
    native_context_type.tp_name = "zelphane._NativeContext";
    native_context_type.tp_base = &PyLong_Type;
    native_context_type.tp_basicsize = PyLong_Type.tp_basicsize;
    native_context_type.tp_itemsize = PyLong_Type.tp_itemsize;
    // Made only here: one made from Python would own nothing.
    native_context_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    native_context_type.tp_doc =
        "Context of a native step entry: the address as an int, owning what it points to for as long as it "
        "lives. Pickles and copies as the plain int.";
    native_context_type.tp_dealloc = native_context_dealloc;
    native_context_type.tp_methods = native_context_methods;
    return 0;
}

RegisterType register_native_context({.type = &native_context_type, .prepare = prepare_native_context});

}  // namespace

PyObject* native_context_new(std::shared_ptr<const void> owner, void* address, NativeContextKind kind) {
    PyRef value = PyRef::steal(PyLong_FromVoidPtr(address));
    PyRef arguments = value ? PyRef::steal(PyTuple_Pack(1, value.get())) : PyRef();
    if (!arguments) return nullptr;
    // The int's own constructor, given this type, copies the digits.
    PyRef self = PyRef::steal(PyLong_Type.tp_new(&native_context_type, arguments.get(), nullptr));
    if (!self) return nullptr;
    if (!guarded([&] { owned_contexts().insert_or_assign(self.get(), NativeContext{address, std::move(owner), kind}); }))
        return nullptr;
    return self.release();
}

const NativeContext* as_native_context(PyObject* value) {
    if (!PyObject_TypeCheck(value, &native_context_type)) return nullptr;
    const auto found = owned_contexts().find(value);
    return found == owned_contexts().end() ? nullptr : &found->second;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject native_context_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace zelk::python
