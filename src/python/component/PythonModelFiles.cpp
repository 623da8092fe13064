// The class-specific members of stored Python models: the class name and
// the parametric data, rebuilt through the model class registry.
#include <nlohmann/json.hpp>

#include "component/ModelObject.hpp"
#include "files/ParametricDataFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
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

}  // namespace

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
