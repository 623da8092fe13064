#include "time/NativeContextObject.hpp"

#include <new>
#include <utility>

#include "object/Registry.hpp"

namespace zelk::python {

namespace {

NativeContextObject* as_context(PyObject* self) { return reinterpret_cast<NativeContextObject*>(self); }

PyObject* context_address(PyObject* self) { return PyLong_FromVoidPtr(as_context(self)->address); }

void native_context_dealloc(PyObject* self) {
    as_context(self)->owner.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// Equal to a context or an int of the same address.
PyObject* native_context_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyRef mine = PyRef::steal(context_address(self));
    if (!mine) return nullptr;
    if (const NativeContextObject* context = as_native_context(other)) {
        PyRef theirs = PyRef::steal(PyLong_FromVoidPtr(context->address));
        return theirs ? PyObject_RichCompare(mine.get(), theirs.get(), op) : nullptr;
    }
    if (!PyLong_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    return PyObject_RichCompare(mine.get(), other, op);
}

Py_hash_t native_context_hash(PyObject* self) {
    PyRef address = PyRef::steal(context_address(self));
    return address ? PyObject_Hash(address.get()) : -1;
}

PyObject* native_context_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native context at %p>", as_context(self)->address);
}

PyObject* native_context_str(PyObject* self) {
    PyRef address = PyRef::steal(context_address(self));
    return address ? PyObject_Str(address.get()) : nullptr;
}

PyObject* native_context_format(PyObject* self, PyObject* spec) {
    PyRef address = PyRef::steal(context_address(self));
    return address ? PyObject_Format(address.get(), spec) : nullptr;
}

// Copies are the context itself: it stands for an address.
PyObject* native_context_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyNumberMethods native_context_number = {};

PyMethodDef native_context_methods[] = {
    {"__format__", native_context_format, METH_O, nullptr},
    {"__copy__", native_context_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", native_context_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int prepare_native_context() {
    native_context_number.nb_int = context_address;
    native_context_number.nb_index = context_address;
    native_context_type.tp_name = "zelphane._NativeContext";
    native_context_type.tp_basicsize = sizeof(NativeContextObject);
    native_context_type.tp_flags = Py_TPFLAGS_DEFAULT;
    native_context_type.tp_doc =
        "Context of a native step entry: an address with an owner of what it points to. Compares, hashes and "
        "converts as the address.";
    native_context_type.tp_dealloc = native_context_dealloc;
    native_context_type.tp_richcompare = native_context_richcompare;
    native_context_type.tp_hash = native_context_hash;
    native_context_type.tp_repr = native_context_repr;
    native_context_type.tp_str = native_context_str;
    native_context_type.tp_as_number = &native_context_number;
    native_context_type.tp_methods = native_context_methods;
    return 0;
}

RegisterType register_native_context({.type = &native_context_type, .prepare = prepare_native_context});

}  // namespace

PyObject* native_context_new(std::shared_ptr<const void> owner, void* address, NativeContextKind kind) {
    PyObject* self = native_context_type.tp_alloc(&native_context_type, 0);
    if (!self) return nullptr;
    NativeContextObject* context = as_context(self);
    context->address = address;
    new (&context->owner) std::shared_ptr<const void>(std::move(owner));
    context->kind = kind;
    return self;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject native_context_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace zelk::python
