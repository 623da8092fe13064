#pragma once
// The context of a native step entry as Python code holds it: the address
// the step function receives, with an owner of what the address points to,
// so that an entry keeps working for as long as it is kept, whatever happens
// to the object it was taken from (a new __init__ drops that object's core
// at once). It compares and hashes as its address and converts to it as an
// int, as the plain address it replaces did.
#include <memory>

#include "object/PyRef.hpp"
#include "time/NativeStepKernels.hpp"

namespace zelk::python {

struct NativeContextObject {
    PyObject_HEAD
    void* address;
    std::shared_ptr<const void> owner;
    NativeContextKind kind;
};

extern PyTypeObject native_context_type;

// A new context for `address`, kept alive by `owner`; null with MemoryError.
PyObject* native_context_new(std::shared_ptr<const void> owner, void* address, NativeContextKind kind);

// `value` as a context object; null (no error) for anything else.
inline const NativeContextObject* as_native_context(PyObject* value) {
    return PyObject_TypeCheck(value, &native_context_type) ? reinterpret_cast<NativeContextObject*>(value) : nullptr;
}

}  // namespace zelk::python
