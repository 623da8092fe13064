// The class-specific members of stored Python models: the class name and
// the parametric data, rebuilt through the model class registry.
#include <nlohmann/json.hpp>

#include "component/ModelObject.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"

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
    return python_class_name(object, "model");
}

// A stored model without parametric data is built without keywords.
std::shared_ptr<zelk::Model> build(const std::string& name, const std::shared_ptr<ParametricData>& data) {
    return model_from_registry(name, dynamic_cast<const PyParametricData*>(data.get()));
}

}  // namespace

bool write_python_model_qlf(const zelk::Model& model, std::ostream& out, QlfStream& stream, ErrorHandler& error) {
    std::string name = stored_class_name(model);
    if (PyErr_Occurred()) return false;
    return write_registered_qlf(name, model.parametric_data.get(), out, stream, error);
}

std::shared_ptr<zelk::Model> read_python_model_qlf(QlfStream& stream, ErrorHandler& error) {
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_qlf(stream, error, "Truncated or corrupted model record in qlf stream.", name, data))
        return nullptr;
    return build(name, data);
}

bool write_python_model_json(const zelk::Model& model, json& value, Store& store, ErrorHandler& error) {
    std::string name = stored_class_name(model);
    if (PyErr_Occurred()) return false;
    return write_registered_json(name, model.parametric_data.get(), value, store, error,
                                 "Error serializing model parametric data.");
}

std::shared_ptr<zelk::Model> read_python_model_json(const json& value, Store& store, ErrorHandler& error) {
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_json(value, store, error, "Error parsing component parametric data.", name, data))
        return nullptr;
    return build(name, data);
}

}  // namespace zelk::python
