#pragma once
// What the bridges of both Python model kinds (Model and LumpedModel) share:
// the reference to their Python object, equality and copies through it, the
// default time stepper of the configuration, and one stored form.
#include <memory>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "component/Model.hpp"
#include "object/GilScope.hpp"
#include "object/PyRef.hpp"
#include "time/TimeStepperObject.hpp"

namespace zelk {
class DeepCopyMap;
class QlfStream;
class Store;
class TimeStepper;
}  // namespace zelk

namespace zelk::python {

// The texts of one Python model kind: one bridge serves Model and
// LumpedModel, each speaking of its own kind.
struct ModelWording {
    const char* noun;               // in "Unable to get class from <noun>."
    const char* missing_class;      // a bridge without its Python object
    const char* serialize_failure;  // parametric data that cannot be written
    const char* parse_failure;      // parametric data that cannot be read
};

inline constexpr ModelWording model_wording{"model", "Missing model class.",
                                            "Error serializing model parametric data.",
                                            "Error parsing component parametric data."};
inline constexpr ModelWording lumped_model_wording{"lumped model", "Missing lumped model class.",
                                                   "Error serializing lumped model parametric data.",
                                                   "Error parsing lumped model parametric data."};

// Equality of two Python-backed models of one kind: their design-file
// content bytes, compared through the instance's owner of `self`.
bool same_stored_content(const zelk::Model& self, PyObject* self_object, const std::shared_ptr<zelk::Model>& other,
                         ErrorHandler& error);

// The stored-form members shared by both Python model kinds: the full class
// name, then the parametric data (qlf: a flag byte first; JSON: the object
// {"name", "parametric_data"}). Reading runs on the Model prototype for both
// kinds; a JSON form speaks of the kind its "base_class" names. A Python
// exception that stops them (no class name, a class not registered, a
// constructor that fails) is left as the report of the failure.
bool write_python_model_qlf(const zelk::Model& model, const ModelWording& wording, std::ostream& out,
                            QlfStream& stream, ErrorHandler& error);
std::shared_ptr<zelk::Model> read_python_model_qlf(QlfStream& stream, ErrorHandler& error);
bool write_python_model_json(const zelk::Model& model, const ModelWording& wording, nlohmann::json& value,
                             Store& store, ErrorHandler& error);
std::shared_ptr<zelk::Model> read_python_model_json(const nlohmann::json& value, Store& store,
                                                    ErrorHandler& error);

// The bridge behind a Python model of type `Type` over the core model class
// `Base`: it owns its Python object (which owns the bridge in turn, so the
// pair lives while either side is referenced).
template <typename Base, PyTypeObject& Type, const ModelWording& Wording>
class PythonModelBridge : public Base {
public:
    // Takes a new reference to `object` (null for the prototype).
    explicit PythonModelBridge(PyObject* object) {
        if (!object) return;
        Py_INCREF(object);
        this->set_python_object(object);
    }

    ~PythonModelBridge() override {
        PyRef object = PyRef::steal(static_cast<PyObject*>(this->python_object()));
        this->set_python_object(nullptr);
        drop_references(object);
    }

    // The entry of config.default_time_steppers for the class (else "*").
    std::shared_ptr<TimeStepper> default_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler&, double,
                                                      double) const override {
        return default_time_stepper_for(static_cast<PyObject*>(this->python_object()));
    }

    // Equal to a bridge of the same kind whose object is of the same Python
    // type, with the same stored content.
    bool equals(const std::shared_ptr<zelk::Model>& other, ErrorHandler& error) const override {
        if (!other || !this->python_object() || !other->python_object()) return false;
        if (!dynamic_cast<const PythonModelBridge*>(other.get())) return false;
        if (!PyObject_TypeCheck(static_cast<PyObject*>(this->python_object()), &Type) ||
            !PyObject_TypeCheck(static_cast<PyObject*>(other->python_object()), &Type))
            return false;
        if (other.get() == this) return true;
        return same_stored_content(*this, static_cast<PyObject*>(this->python_object()), other, error);
    }

    bool write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override {
        return write_python_model_qlf(*this, Wording, out, stream, error);
    }
    std::shared_ptr<zelk::Model> read_qlf_body(QlfStream& stream, ErrorHandler& error) const override {
        return read_python_model_qlf(stream, error);
    }
    bool write_json_body(nlohmann::json& value, Store& store, ErrorHandler& error) const override {
        return write_python_model_json(*this, Wording, value, store, error);
    }
    std::shared_ptr<zelk::Model> read_json_body(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error) const override {
        return read_python_model_json(value, store, error);
    }
};

}  // namespace zelk::python
