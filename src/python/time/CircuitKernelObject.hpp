#pragma once
// The Python type _CircuitKernel: a circuit's flow-order stepping loop,
// built from plain tuples by the package's circuit time stepper.
#include <cstdint>
#include <memory>
#include <vector>

#include "object/PyRef.hpp"
#include "time/CircuitKernel.hpp"
#include "time/NativeStepBinding.hpp"

namespace zelk::python {

// What the Python side keeps per instance: the step callable, its parsed
// native entry (owning the state arrays) and the two views handed to the
// callable.
struct CircuitKernelInstanceRefs {
    PyRef step;
    NativeStep native;
    PyRef input_array;
    PyRef output_array;
};

// The kernel with the Python objects it points into. Members are released
// in reverse order: the views before the buffer they view.
struct CircuitKernelHolder {
    PyRef buffer;
    zelk::CircuitKernel core;
    std::vector<CircuitKernelInstanceRefs> refs;
};

// Shared, so that a view holds the kernel it walks while its Python objects
// are made: their allocations may run a finaliser that initialises the object
// again.
struct CircuitKernelObject {
    PyObject_HEAD
    std::shared_ptr<CircuitKernelHolder> kernel;
    // Steps in progress: the kernel may be neither replaced nor stepped again
    // from inside one.
    int64_t active_runs;
};

extern PyTypeObject circuit_kernel_type;

// The kernel views (CircuitKernelViews.cpp).
extern PyGetSetDef circuit_kernel_getset[];

}  // namespace zelk::python
