// The bridge between the core's lumped models and Python LumpedModel
// instances.
#include "circuit/LumpedModelObject.hpp"

#include "circuit/LumpedModelRunner.hpp"
#include "time/ModelFiles.hpp"
#include "files/QlfStream.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/GilScope.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"

namespace zelk::python {

std::string PyLumpedModel::str(bool) const { return "Abstract lumped model"; }

std::string PyLumpedModel::class_name() const {
    return bridge_class_name(static_cast<PyObject*>(python_object()), "LumpedModel");
}

std::shared_ptr<zelk::Model> PyLumpedModel::copy(bool deep, DeepCopyMap& memo) const {
    auto check = [](PyObject* object, const char* method) {
        if (!is_lumped_model(object)) {
            PyErr_Format(PyExc_TypeError, "Method '%s' from lumped model did not return a 'LumpedModel' subclass.",
                         method);
            return std::shared_ptr<zelk::Model>();
        }
        std::shared_ptr<zelk::Model> made = model_object_get_model(object);
        // An override whose class skipped super().__init__ gives no model to use.
        if (!made)
            PyErr_Format(PyExc_TypeError, "Method '%s' from lumped model returned an uninitialized 'LumpedModel'.",
                         method);
        return made;
    };
    return copy_python_bridge<zelk::Model>(*this, deep, memo, lumped_model_wording.missing_class, check);
}

std::shared_ptr<SMatrix> PyLumpedModel::s_matrix(const Component& component, const std::vector<double>& frequencies,
                                                 bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const {
    const bool had_error = error.has_error();
    auto result = zelk::LumpedModel::s_matrix(component, frequencies, show_progress, kwargs, error);
    // The core notes that no stamp came back; the exception that stopped
    // start_mna says why, and every caller raises a recorded error in its
    // place, so the note is taken back.
    if (!result && !had_error && error.has_error() && PyErr_Occurred()) {
        error.message.clear();
        error.level = error.warnings.empty() ? ErrorHandler::none : ErrorHandler::warning_level;
    }
    return result;
}

std::shared_ptr<MNAMatrix> PyLumpedModel::mna_matrix(const Component& component,
                                                     const std::vector<double>& frequencies, bool show_progress,
                                                     ModelKwargs kwargs, ErrorHandler& error) const {
    return run_start_mna(*this, component, frequencies, show_progress, kwargs, error);
}

}  // namespace zelk::python
