// The bridge between the core's lumped models and Python LumpedModel
// instances.
#include "LumpedModelObject.hpp"

#include "GilScope.hpp"
#include "LumpedModelRunner.hpp"
#include "PyCopyMemo.hpp"
#include "PyParametricData.hpp"
#include "component/ModelFiles.hpp"
#include "files/QlfStream.hpp"
#include "object/DeepCopyMap.hpp"

namespace zelk::python {

// Takes a strong reference of its own, which the destructor gives up. A null object leaves the
// model unbound, a state that `copy` and `equals` test for.
PyLumpedModel::PyLumpedModel(PyObject* object) {
    if (!object) return;
    Py_INCREF(object);
    set_python_object(object);
}

PyLumpedModel::~PyLumpedModel() {
    // Takes over the constructor's reference. The slot is cleared before that reference is
    // dropped, so code run by the object's release cannot reach it through this model.
    PyRef object = PyRef::steal(static_cast<PyObject*>(python_object()));
    set_python_object(nullptr);
    drop_references(object);
}

std::string PyLumpedModel::str(bool) const { return "Abstract lumped model"; }

std::string PyLumpedModel::class_name() const {
    return bridge_class_name(static_cast<PyObject*>(python_object()), "LumpedModel");
}

// Lets the Python object copy itself through `__copy__` or `__deepcopy__`, then adds the
// parametric data and properties kept on the core side. Failures are reported as Python
// exceptions, as there is no handler to take them, and the interpreter lock must already be held.
std::shared_ptr<zelk::Model> PyLumpedModel::copy(bool deep, DeepCopyMap& memo) const {
    auto object = static_cast<PyObject*>(python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing lumped model class.");
        return nullptr;
    }
    PyRef memo_dict;
    if (deep) {
        // Reuses the dict carried by the copy operation, so that objects shared with other parts
        // of it are copied once. Without one, a fresh dict serves this call.
        PyObject* carried = python_memo_dict(memo);
        memo_dict = carried ? PyRef::borrow(carried) : PyRef::steal(PyDict_New());
        if (!memo_dict) return nullptr;
    }
    const char* method = deep ? "__deepcopy__" : "__copy__";
    PyRef result = deep ? PyRef::steal(PyObject_CallMethod(object, method, "O", memo_dict.get()))
                        : PyRef::steal(PyObject_CallMethod(object, method, nullptr));
    if (!result) return nullptr;
    // An override may return anything, so the type is checked before the result is read as a
    // lumped model.
    if (!is_lumped_model(result.get())) {
        PyErr_Format(PyExc_TypeError, "Method '%s' from lumped model did not return a 'LumpedModel' subclass.",
                     method);
        return nullptr;
    }
    std::shared_ptr<zelk::Model> made = model_object_get_model(result.get());
    // An override whose class skipped super().__init__ gives no model to use.
    if (!made) {
        PyErr_Format(PyExc_TypeError, "Method '%s' from lumped model returned an uninitialized 'LumpedModel'.",
                     method);
        return nullptr;
    }
    // Runs after the Python method, so a copied value replaces whatever an override set. With no
    // parametric data here, the copy keeps its own.
    if (parametric_data) {
        std::shared_ptr<ParametricData> data = parametric_data->copy(deep, memo);
        if (!data) {
            // The memo may already map this object to the copy that is now given up, and a later
            // lookup would return it half made. A shallow copy has no dict to mend.
            if (deep) forget_in_memo(memo_dict.get(), object);
            return nullptr;
        }
        made->parametric_data = std::move(data);
    }
    made->copy_properties(*this);
    return made;
}

std::shared_ptr<SMatrix> PyLumpedModel::s_matrix(const Component& component, const std::vector<double>& frequencies,
                                                 bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const {
    // Noted before the call, so that an error the handler already carried is not erased below.
    const bool had_error = error.has_error();
    auto result = zelk::LumpedModel::s_matrix(component, frequencies, show_progress, kwargs, error);
    // The core notes that no stamp came back; the exception that stopped
    // start_mna says why, and every caller raises a recorded error in its
    // place, so the note is taken back.
    if (!result && !had_error && error.has_error() && PyErr_Occurred()) {
        error.message.clear();
        // Warnings survive the withdrawal: a handler with one warning drops back to the warning
        // level, and one with none to no error at all.
        error.level = error.warnings.empty() ? ErrorHandler::none : ErrorHandler::warning_level;
    }
    return result;
}

std::shared_ptr<TimeStepper> PyLumpedModel::default_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler&,
                                                                 double, double) const {
    // As for every Python model: no time-stepper kind exists whose objects
    // could be registered as defaults.
    return nullptr;
}

// Tests run from cheap to costly, with stored content compared last. Being the same model counts
// only after the checks for a bound Python object, so an unbound model is not equal even to
// itself.
bool PyLumpedModel::equals(const std::shared_ptr<zelk::Model>& other, ErrorHandler& error) const {
    if (!other || !python_object() || !other->python_object()) return false;
    if (!dynamic_cast<const PyLumpedModel*>(other.get())) return false;
    if (!is_lumped_model(static_cast<PyObject*>(python_object())) ||
        !is_lumped_model(static_cast<PyObject*>(other->python_object())))
        return false;
    if (other.get() == this) return true;
    return same_stored_content(*this, static_cast<PyObject*>(python_object()), other, error);
}

bool PyLumpedModel::write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    return write_python_model_qlf(*this, out, stream, error);
}

// Uses nothing of this instance: the result is whatever model the reader returns, and this one
// stays unchanged.
std::shared_ptr<zelk::Model> PyLumpedModel::read_qlf_body(QlfStream& stream, ErrorHandler& error) const {
    return read_python_model_qlf(stream, error);
}

bool PyLumpedModel::write_json_body(nlohmann::json& value, Store& store, ErrorHandler& error) const {
    return write_python_model_json(*this, value, store, error);
}

std::shared_ptr<zelk::Model> PyLumpedModel::read_json_body(const nlohmann::json& value, Store& store,
                                                           ErrorHandler& error) const {
    return read_python_model_json(value, store, error);
}

// A Python exception left pending by this call is what `s_matrix` looks for when it decides to
// take back the core's error note.
std::shared_ptr<MNAMatrix> PyLumpedModel::mna_matrix(const Component& component,
                                                     const std::vector<double>& frequencies, bool show_progress,
                                                     ModelKwargs kwargs, ErrorHandler& error) const {
    return run_start_mna(*this, component, frequencies, show_progress, kwargs, error);
}

}  // namespace zelk::python
