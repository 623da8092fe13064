#pragma once
#include <complex>
#include <memory>
#include <vector>

#include "object/Interpolator.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

// The frame's object layout, the evaluator built from scipy.interpolate (kept
// across calls; empty until first needed) and the call entry.
struct InterpolatorObject {
    CoreObject<zelk::Interpolator> base;
    PyRef evaluator;
    vectorcallfunc vectorcall;
};

extern PyTypeObject interpolator_type;

// The interpolator's bound Python object, or a new callable one (without an
// evaluator) that is then bound.
PyObject* interpolator_to_python(const std::shared_ptr<zelk::Interpolator>& interpolator);

// New 1-D complex128 array holding `values`; null with MemoryError.
PyObject* complex_array_from_vector(const std::vector<std::complex<double>>& values);

// The scipy.interpolate object that evaluates every case but one-parameter
// linear interpolation; new reference, or null with a Python error.
PyObject* interpolator_make_evaluator(const zelk::Interpolator& interpolator);

// True for P > 1 samples made from a single given sample: the interpolant is
// then the sample's value everywhere and no evaluator is used.
bool interpolator_is_widened_single_sample(const zelk::Interpolator& interpolator);

// Call entry of the type: f(x).
PyObject* interpolator_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

}  // namespace zelk::python
