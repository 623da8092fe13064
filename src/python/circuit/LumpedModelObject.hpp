#pragma once
// The Python type LumpedModel and its bridge: a Python class derived from
// LumpedModel gives the stamp of a subcircuit through `start_mna`; its port
// map turns the stamp into S parameters.
#include <memory>
#include <string>

#include "circuit/LumpedModel.hpp"
#include "component/ModelObject.hpp"

namespace zelk::python {

extern PyTypeObject lumped_model_type;

inline bool is_lumped_model(PyObject* object) { return PyObject_TypeCheck(object, &lumped_model_type); }

// The core model of an initialised LumpedModel instance; null with
// RuntimeError naming `member` otherwise.
std::shared_ptr<zelk::LumpedModel> lumped_model_of(PyObject* self, const char* member);

// New reference to the model's Python object; null with RuntimeError
// "Invalid lumped model." (no model) or "Missing lumped model class.".
PyObject* py_lumped_model_get_object(const zelk::Model* model);

// LumpedModel.update: calls the stored __init__ with the stored keyword
// arguments updated by `kwargs`; a new reference to `self`.
PyObject* lumped_model_update(PyObject* self, PyObject* args, PyObject* kwargs);

// The bridge behind a Python lumped model.
class PyLumpedModel : public PythonModelBridge<zelk::LumpedModel, lumped_model_type, lumped_model_wording> {
public:
    using PythonModelBridge::PythonModelBridge;

    std::string str(bool repr) const override;
    std::string class_name() const override;
    std::shared_ptr<zelk::Model> copy(bool deep, DeepCopyMap& memo) const override;
    // The lumped model's own conversion, except that an exception raised by
    // the Python code is left as the report of the failure.
    std::shared_ptr<SMatrix> s_matrix(const Component& component, const std::vector<double>& frequencies,
                                      bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const override;
    std::shared_ptr<MNAMatrix> mna_matrix(const Component& component, const std::vector<double>& frequencies,
                                          bool show_progress, ModelKwargs kwargs,
                                          ErrorHandler& error) const override;
};

}  // namespace zelk::python
