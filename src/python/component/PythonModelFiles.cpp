// The class-specific members of stored Python models: the class name and
// the parametric data, rebuilt through the model class registry; and the
// models of older design files, rebuilt by their registered classes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "component/ModelObject.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/Store.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"

namespace zelk::python {

namespace {

using json = nlohmann::json;

// The full class name of the model's object; false when it cannot be had,
// the Python error then standing as the report (a record of the writer's
// own failure would hide it).
bool stored_class_name(const zelk::Model& model, const ModelWording& wording, std::string& name,
                       ErrorHandler& error) {
    auto object = static_cast<PyObject*>(model.python_object());
    if (!object)
        PyErr_SetString(PyExc_RuntimeError, wording.missing_class);
    else
        name = python_class_name(object, wording.noun);
    if (!PyErr_Occurred()) return true;
    python_error_to_report(error);
    return false;
}

// A stored model without parametric data is built without keywords. A
// class that is not registered, or does not build a model, stops the load
// with its own exception rather than the reading record's failure.
std::shared_ptr<zelk::Model> build(const std::string& name, const std::shared_ptr<ParametricData>& data,
                                   ErrorHandler& error) {
    std::shared_ptr<zelk::Model> model = model_from_registry(name, dynamic_cast<const PyParametricData*>(data.get()));
    if (!model) python_error_to_report(error);
    return model;
}

// The model that `_from_qlf6_bytes` of the class registered under `name`
// builds from `form`; empty with a Python error.
std::shared_ptr<zelk::Model> model_from_older_form(const std::string& name, const std::string& form) {
    PyObject* registry = module_state().model_registry.get();
    if (!registry || !PyDict_Check(registry)) {
        PyErr_SetString(PyExc_RuntimeError, "Model class registry is not a dictionary.");
        return nullptr;
    }
    PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!key) return nullptr;
    PyRef cls = PyRef::borrow(PyDict_GetItemWithError(registry, key.get()));
    if (!cls) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "Model class '%U' not found in register: use the 'register_model_class' function to "
                         "register the class before loading a qlf file.",
                         key.get());
        return nullptr;
    }
    PyRef method = PyRef::steal(PyObject_GetAttrString(cls.get(), "_from_qlf6_bytes"));
    if (!method) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "Unable to get method '_from_qlf6_bytes' from class '%U'.", key.get());
        return nullptr;
    }
    if (!PyCallable_Check(method.get())) {
        PyErr_Format(PyExc_AttributeError, "Attribute '_from_qlf6_bytes' from class '%U' must be callable.",
                     key.get());
        return nullptr;
    }
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(form.data(), static_cast<Py_ssize_t>(form.size())));
    if (!bytes) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build bytes object from loaded data.");
        return nullptr;
    }
    PyRef instance = PyRef::steal(PyObject_CallOneArg(method.get(), bytes.get()));
    if (!instance) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to build model from byte representation for class '%U'.",
                         key.get());
        return nullptr;
    }
    if (!PyObject_TypeCheck(instance.get(), &model_type)) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%U._from_qlf6_bytes' must be an instance of 'Model'.",
                     key.get());
        return nullptr;
    }
    // The bridge holds the instance from here on.
    std::shared_ptr<zelk::Model> model = model_object_get_model(instance.get());
    if (!model) PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "_from_qlf6_bytes");
    return model;
}

}  // namespace

std::shared_ptr<zelk::Model> PyModel::read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Models", error)) return nullptr;
    std::string name = stream.read_string();
    std::string form = stream.read_string();
    GilScope gil;
    if (!PyErr_Occurred()) {
        if (!stream.good()) {
            PyErr_SetString(PyExc_RuntimeError, "Error reading input data.");
        } else {
            // The name is the text up to its first zero byte.
            name.resize(std::min(name.size(), name.find('\0')));
            if (std::shared_ptr<zelk::Model> model = model_from_older_form(name, form)) return model;
        }
    }
    python_error_to_report(error);
    return nullptr;
}

bool write_python_model_qlf(const zelk::Model& model, const ModelWording& wording, std::ostream& out,
                            QlfStream& stream, ErrorHandler& error) {
    std::string name;
    if (!stored_class_name(model, wording, name, error)) return false;
    return write_registered_qlf(name, model.parametric_data, out, stream, error);
}

std::shared_ptr<zelk::Model> read_python_model_qlf(QlfStream& stream, ErrorHandler& error) {
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_qlf(stream, error, "Truncated or corrupted model record in qlf stream.", name, data))
        return nullptr;
    return build(name, data, error);
}

bool write_python_model_json(const zelk::Model& model, const ModelWording& wording, json& value, Store& store,
                             ErrorHandler& error) {
    std::string name;
    if (!stored_class_name(model, wording, name, error)) return false;
    return write_registered_json(name, model.parametric_data, value, store, error, wording.serialize_failure);
}

std::shared_ptr<zelk::Model> read_python_model_json(const json& value, Store& store, ErrorHandler& error) {
    const auto base = value.find("base_class");
    const bool lumped = base != value.end() && json_equals_text(*base, "LumpedModel");
    const ModelWording& wording = lumped ? lumped_model_wording : model_wording;
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_json(value, store, error, wording.parse_failure, name, data)) return nullptr;
    return build(name, data, error);
}

}  // namespace zelk::python
