#pragma once
// The Python type Model and what the model bindings share: the object
// layout, the link between a Python model and its core model, the
// parametric update, the copy of an assigned time stepper and the
// construction of stored models from the class registry.
#include <memory>
#include <string>
#include <string_view>

#include "component/Model.hpp"
#include "component/PythonModelBridge.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class DeepCopyMap;
class TimeStepper;
}  // namespace zelk

namespace zelk::python {

class PyParametricData;

// The Python object header and the core model; empty until Model.__init__.
struct ModelObject {
    PyObject_HEAD
    std::shared_ptr<zelk::Model> model;
};

extern PyTypeObject model_type;

inline constexpr const char* model_not_initialized_message =
    "Model instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).";
// The same for the parametric attributes and for a model that parents a
// random variable, lumped models included.
inline constexpr const char* model_parametric_not_initialized_message =
    "Model instance is not initialized. Ensure derived __init__ calls super().__init__(...).";

// The core model of a Model instance (lumped models included); empty for an
// uninitialised instance or any other object. Never raises.
std::shared_ptr<zelk::Model> model_object_get_model(PyObject* object);

// New reference to the model's Python object; null with RuntimeError
// "Missing model class." when it has none.
PyObject* py_model_get_object(const zelk::Model& model);

// New reference to the Python object of a model of either Python kind;
// RuntimeError "Invalid model." for none and "Unknown model type." for a
// model without one.
PyObject* model_to_python(const std::shared_ptr<zelk::Model>& model);

// The automatic model name of a bridge's Python object: its class name
// without a trailing `suffix` (when longer than it), or `suffix` itself when
// the name cannot be read.
std::string bridge_class_name(PyObject* object, std::string_view suffix);

// Calls the stored parametric function (normally __init__) with `args` and
// the stored keyword arguments updated by `kwargs`; new reference to the
// model's Python object, or null with a Python error.
PyObject* parametric_model_update(const std::shared_ptr<zelk::Model>& model, PyObject* args, PyObject* kwargs);

// Gives `copy` (a new Python model) a copy of `source` (deep when `memo` is
// given); true when there is nothing to copy.
bool copy_time_stepper_into(const std::shared_ptr<zelk::TimeStepper>& source, PyObject* copy, PyObject* memo);

// A model of the class registered under `name`, built from the stored
// keyword arguments and given the stored random variables; empty with a
// Python error.
std::shared_ptr<zelk::Model> model_from_registry(const std::string& name, const PyParametricData* data);

// The bridge behind a Python model.
class PyModel : public PythonModelBridge<zelk::Model, model_type, model_wording> {
public:
    using PythonModelBridge::PythonModelBridge;

    std::string str(bool repr) const override;
    std::string class_name() const override;
    std::shared_ptr<zelk::Model> copy(bool deep, DeepCopyMap& memo) const override;
    std::shared_ptr<SMatrix> s_matrix(const Component& component, const std::vector<double>& frequencies,
                                      bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const override;
    bool uses_port_map() const override;
    // A model of an older design file: the name its class is registered
    // under and the byte form that the class's `_from_qlf6_bytes` rebuilds
    // it from. Empty, with the Python exception recorded as raised, on
    // failure.
    std::shared_ptr<zelk::Model> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const override;

    // New reference to the result of the object's `start(component,
    // frequencies, **kwargs)`; null with a Python error.
    PyObject* invoke_start(const Component& component, const std::vector<double>& frequencies,
                           ModelKwargs kwargs) const;
};

// The same call for a holder of a model of either Python kind (a lumped
// model's start gives a runner of the same protocol).
PyObject* invoke_model_start(const std::shared_ptr<zelk::Model>& model, const Component& component,
                             const std::vector<double>& frequencies, ModelKwargs kwargs);

}  // namespace zelk::python
