#pragma once
// What the bridges of both Python model kinds (Model and LumpedModel) share:
// the reference to their Python object, equality and copies through it, no
// default time stepper, and one stored form.
#include <memory>
#include <ostream>

#include <nlohmann/json_fwd.hpp>

#include "component/Model.hpp"
#include "object/GilScope.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class DeepCopyMap;
class QlfStream;
class Store;
class TimeStepper;
}  // namespace zelk

namespace zelk::python {

// Equality of two Python-backed models of one kind: their design-file
// content bytes, compared through the instance's owner of `self`.
bool same_stored_content(const zelk::Model& self, PyObject* self_object, const std::shared_ptr<zelk::Model>& other,
                         ErrorHandler& error);

// The stored-form members shared by both Python model kinds: the full class
// name, then the parametric data (qlf: a flag byte first; JSON: the object
// {"name", "parametric_data"}).
bool write_python_model_qlf(const zelk::Model& model, std::ostream& out, QlfStream& stream, ErrorHandler& error);
std::shared_ptr<zelk::Model> read_python_model_qlf(QlfStream& stream, ErrorHandler& error);
bool write_python_model_json(const zelk::Model& model, nlohmann::json& value, Store& store, ErrorHandler& error);
std::shared_ptr<zelk::Model> read_python_model_json(const nlohmann::json& value, Store& store,
                                                    ErrorHandler& error);

// The core model of the Python object a copy method returned, or null with a
// Python error naming the method when the object does not do.
using CopiedModelCheck = std::shared_ptr<zelk::Model> (*)(PyObject* copy, const char* method);

// A copy of a Python-backed model: the core model of the result of its
// object's __copy__ (or __deepcopy__ with the memo's dict), accepted by
// `check`, given a copy of the parametric data and the properties. Null
// with a Python error; RuntimeError `missing_message` without an object.
std::shared_ptr<zelk::Model> copy_python_model(const zelk::Model& model, bool deep, DeepCopyMap& memo,
                                               const char* missing_message, CopiedModelCheck check);

// The bridge behind a Python model of type `Type` over the core model class
// `Base`: it owns its Python object (which owns the bridge in turn, so the
// pair lives while either side is referenced).
template <typename Base, PyTypeObject& Type>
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

    // No time-stepper kind exists whose objects could be registered as
    // defaults.
    std::shared_ptr<TimeStepper> default_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler&, double,
                                                      double) const override {
        return nullptr;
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
        return write_python_model_qlf(*this, out, stream, error);
    }
    std::shared_ptr<zelk::Model> read_qlf_body(QlfStream& stream, ErrorHandler& error) const override {
        return read_python_model_qlf(stream, error);
    }
    bool write_json_body(nlohmann::json& value, Store& store, ErrorHandler& error) const override {
        return write_python_model_json(*this, value, store, error);
    }
    std::shared_ptr<zelk::Model> read_json_body(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error) const override {
        return read_python_model_json(value, store, error);
    }
};

}  // namespace zelk::python
