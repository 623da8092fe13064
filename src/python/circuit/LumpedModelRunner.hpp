#pragma once
// How a lumped model is run: its Python `start_mna` answers with an
// MNAMatrix at once or with a runner whose `status` dictionary is polled
// until it reports "success" (the stamp then in its `mna_matrix`) or "error".
#include <memory>
#include <string>
#include <vector>

#include "circuit/TerminalMatrix.hpp"
#include "component/Model.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// New reference to the result of `start_mna(component, frequencies,
// **kwargs)` of the model's Python object; null with a Python error.
PyObject* invoke_start_mna(const zelk::Model& model, const Component& component,
                           const std::vector<double>& frequencies, ModelKwargs kwargs);

// True when `result` is an MNAMatrix (then "success", 100) or its `status`
// is a dictionary with a str "message" and a numeric "progress"; false with
// a Python error otherwise. Each output is filled only when given.
bool check_lumped_model_status(PyObject* result, std::string* message, double* progress);

// The stamp of a finished run: the result itself or its `mna_matrix`
// attribute when that is an MNAMatrix. Empty otherwise; only a lookup error
// other than AttributeError stays pending.
std::shared_ptr<MNAMatrix> lumped_model_result_mna_matrix(PyObject* result);

// Runs the model's `start_mna` and polls its runner (with progress lines
// when `show_progress`). Empty on failure: a Python error pending, or (a
// finished runner without a stamp) an error recorded in `error`.
std::shared_ptr<MNAMatrix> run_start_mna(const zelk::Model& model, const Component& component,
                                         const std::vector<double>& frequencies, bool show_progress,
                                         ModelKwargs kwargs, ErrorHandler& error);

// LumpedModel.start and LumpedModel.s_matrix of an initialised instance.
PyObject* lumped_model_start(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* lumped_model_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zelk::python
