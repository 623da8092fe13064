#pragma once
// Core objects replaced by a second __init__ of their Python object. A
// method takes its object's core as a plain pointer and may then run Python
// code (a conversion of an argument, a callback, a release of the
// interpreter lock) that initialises the same object again; the core it
// works on must outlive that method. So a replaced core is kept until its
// Python object is deallocated, when no method can be running on it.
#include <Python.h>

#include <memory>

namespace zelk::python {

// Keeps `core`, which `self` no longer holds, until release_retired_cores(self).
void retire_core(PyObject* self, std::shared_ptr<const void> core);

// Releases what was kept for `self` (from its deallocation).
void release_retired_cores(PyObject* self) noexcept;

}  // namespace zelk::python
