#pragma once
// What the bridges of Python-backed core objects (models, time steppers)
// share: the class name of their Python object, the stored form of a class
// rebuilt from a registry (the class name and the parametric data) and the
// copy through the object's own __copy__ or __deepcopy__.
#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "object/DeepCopyMap.hpp"
#include "object/ErrorHandler.hpp"
#include "object/ParametricData.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class QlfStream;
class Store;
}  // namespace zelk

namespace zelk::python {

class PyParametricData;

// How the messages name one kind of bridge.
struct BridgeKind {
    const char* noun;               // "model", "time stepper"
    const char* class_noun;         // "Model", "TimeStepper"
    const char* register_function;  // "register_model_class"
};

// The full `__name__` of the class of `object` as UTF-8; empty with
// RuntimeError "Unable to get class from <noun>." or "Unable to get
// attribute '__name__' from <noun> class.".
std::string python_class_name(PyObject* object, const char* noun);

// The stored members of a class rebuilt from a registry: the class name,
// then the parametric data (qlf: a flag byte first; JSON: the object
// {"name", "parametric_data"}). The readers record `record_failure` for an
// input that ends early and `data_failure` for parametric data that cannot
// be read. The writers hold `data` for the write: it is written by Python
// code, during which another thread may replace the member it came from.
bool write_registered_qlf(const std::string& name, std::shared_ptr<const ParametricData> data, std::ostream& out,
                          QlfStream& stream, ErrorHandler& error);
bool read_registered_qlf(QlfStream& stream, ErrorHandler& error, const char* record_failure, std::string& name,
                         std::shared_ptr<ParametricData>& data);
bool write_registered_json(const std::string& name, std::shared_ptr<const ParametricData> data,
                           nlohmann::json& value, Store& store, ErrorHandler& error, const char* data_failure);
bool read_registered_json(const nlohmann::json& value, Store& store, ErrorHandler& error, const char* data_failure,
                          std::string& name, std::shared_ptr<ParametricData>& data);

// An instance of the class registered under `name` in `registry`, called
// with the stored keyword arguments (none without them), checked to be an
// instance of `base`; empty with a Python error.
PyRef instance_from_registry(PyObject* registry, PyTypeObject* base, const BridgeKind& kind, const std::string& name,
                             const PyParametricData* data);

// Gives `target` the stored random variables of `data` (when it has some).
bool take_random_variables(std::shared_ptr<ParametricData>& target, const PyParametricData* data);

// The core object of the Python object a copy method returned, or null with
// a Python error naming the method when the object does not do.
template <typename Core>
using CopiedCoreCheck = std::shared_ptr<Core> (*)(PyObject* copy, const char* method);

// A copy of a Python-backed object: the core object of the result of its
// Python object's __copy__ (or __deepcopy__ with the memo's dict), accepted
// by `check`, given a copy of the parametric data and the properties. Null
// with a Python error; RuntimeError `missing_message` without an object.
template <typename Core>
std::shared_ptr<Core> copy_python_bridge(const Core& source, bool deep, DeepCopyMap& memo,
                                         const char* missing_message, CopiedCoreCheck<Core> check) {
    auto object = static_cast<PyObject*>(source.python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, missing_message);
        return nullptr;
    }
    PyRef memo_dict;
    if (deep) {
        PyObject* carried = python_memo_dict(memo);
        memo_dict = carried ? PyRef::borrow(carried) : PyRef::steal(PyDict_New());
        if (!memo_dict) return nullptr;
    }
    const char* method = deep ? "__deepcopy__" : "__copy__";
    PyRef result = deep ? PyRef::steal(PyObject_CallMethod(object, method, "O", memo_dict.get()))
                        : PyRef::steal(PyObject_CallMethod(object, method, nullptr));
    if (!result) return nullptr;
    std::shared_ptr<Core> made = check(result.get(), method);
    if (!made) return nullptr;
    if (source.parametric_data) {
        std::shared_ptr<ParametricData> data = source.parametric_data->copy(deep, memo);
        if (!data) {
            if (deep) forget_in_memo(memo_dict.get(), object);
            return nullptr;
        }
        made->parametric_data = std::move(data);
    }
    made->copy_properties(source);
    return made;
}

}  // namespace zelk::python
