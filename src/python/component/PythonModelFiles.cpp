// The class-specific members of stored Python models: the class name and
// the parametric data, rebuilt through the model class registry; and the
// models of older design files, rebuilt by their registered classes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "component/ModelObject.hpp"
#include "files/ParametricDataFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"

namespace zelk::python {

namespace {

using json = nlohmann::json;

// The full class name of the model's object; empty with a Python error.
std::string stored_class_name(const zelk::Model& model) {
    auto object = static_cast<PyObject*>(model.python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing model class.");
        return {};
    }
    return python_class_name(object);
}

// A stored model without parametric data is built without keywords.
std::shared_ptr<zelk::Model> build(const std::string& name, const std::shared_ptr<ParametricData>& data) {
    return model_from_registry(name, dynamic_cast<const PyParametricData*>(data.get()));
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

bool write_python_model_qlf(const zelk::Model& model, std::ostream& out, QlfStream& stream, ErrorHandler& error) {
    std::string name = stored_class_name(model);
    if (PyErr_Occurred()) return false;
    write_string(out, name);
    write_u8(out, model.parametric_data ? 1 : 0);
    if (model.parametric_data) model.parametric_data->write_qlf(out, stream, error);
    return error.ok();
}

std::shared_ptr<zelk::Model> read_python_model_qlf(QlfStream& stream, ErrorHandler& error) {
    std::string name = stream.read_string();
    uint8_t flag = stream.read_u8();
    if (!stream.good()) {
        error.error("Truncated or corrupted model record in qlf stream.");
        return nullptr;
    }
    std::shared_ptr<ParametricData> data;
    if (flag) {
        data = read_parametric_data_qlf(stream, error);
        if (!data || !dynamic_cast<PyParametricData*>(data.get())) return nullptr;
    }
    return build(name, data);
}

bool write_python_model_json(const zelk::Model& model, json& value, Store& store, ErrorHandler& error) {
    std::string name = stored_class_name(model);
    if (PyErr_Occurred()) return false;
    json parametric = nullptr;
    if (model.parametric_data && !model.parametric_data->write_json(parametric, store, error)) {
        error.error("Error serializing model parametric data.");
        return false;
    }
    value = json::object();
    value["name"] = std::move(name);
    value["parametric_data"] = std::move(parametric);
    return true;
}

std::shared_ptr<zelk::Model> read_python_model_json(const json& value, Store& store, ErrorHandler& error) {
    std::string name = value.at("name").get<std::string>();
    const json& parametric = value.at("parametric_data");
    std::shared_ptr<ParametricData> data;
    if (!parametric.is_null()) {
        data = read_parametric_data_json(store, parametric, error, "Error parsing component parametric data.");
        if (!data || !dynamic_cast<PyParametricData*>(data.get())) {
            error.error("Error parsing component parametric data.");
            return nullptr;
        }
    }
    return build(name, data);
}

}  // namespace zelk::python
