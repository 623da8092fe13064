#pragma once
// The context of a native step entry as Python code holds it: an int, the
// address the step function receives, that also owns what the address
// points to, so that an entry keeps working for as long as it is kept,
// whatever happens to the object it was taken from (a new __init__ drops
// that object's core at once). Everything an int does it does as its
// address: ctypes, JSON, arithmetic, comparison; it pickles as a plain int.
#include <memory>

#include "object/PyRef.hpp"
#include "time/NativeStepKernels.hpp"

namespace zelk::python {

// What a context owns. Kept beside the int, which has no room of its own.
struct NativeContext {
    void* address = nullptr;
    std::shared_ptr<const void> owner;
    NativeContextKind kind = NativeContextKind::none;
};

extern PyTypeObject native_context_type;

// A new context for `address`, kept alive by `owner`; null with the error
// set.
PyObject* native_context_new(std::shared_ptr<const void> owner, void* address, NativeContextKind kind);

// What `value` owns when it is a context; null (no error) for anything else,
// plain ints included.
const NativeContext* as_native_context(PyObject* value);

}  // namespace zelk::python
