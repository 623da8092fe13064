/*
 * Stores the class name and optional parametric data of a Python-backed object, and rebuilds the
 * object from them. A writer puts the name first and the data after it; the matching reader hands
 * both back, and instance_from_registry looks the name up and calls the class with the data's
 * keyword arguments. take_random_variables then carries over the stored variables, which that call
 * does not receive. The stored-form functions report through the ErrorHandler, while the class
 * name and registry functions set Python errors.
 */
#include "object/PythonBridge.hpp"

#include <nlohmann/json.hpp>

#include "files/ParametricDataFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "object/JsonTree.hpp"
#include "object/PyParametricData.hpp"

namespace zelk::python {

using json = nlohmann::json;

std::string python_class_name(PyObject* object, const char* noun) {
    PyRef cls = PyRef::steal(PyObject_GetAttrString(object, "__class__"));
    if (!cls) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get class from %s.", noun);
        return {};
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(cls.get(), "__name__"));
    // Also null for a name that is not a str or has no UTF-8 form, such as one with a lone
    // surrogate, so these cases end in the same RuntimeError as a missing attribute.
    const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get attribute '__name__' from %s class.", noun);
        return {};
    }
    // The text belongs to the str held by `name`; the returned std::string copies it before that
    // reference is dropped.
    return text;
}

bool write_registered_qlf(const std::string& name, std::shared_ptr<const ParametricData> data, std::ostream& out,
                          QlfStream& stream, ErrorHandler& error) {
    write_string(out, name);
    // A record without data ends with this 0 byte; the reader stops there too, so the flag and the
    // body must stay in step.
    write_u8(out, data ? 1 : 0);
    if (data) data->write_qlf(out, stream, error);
    return error.ok();
}

bool read_registered_qlf(QlfStream& stream, ErrorHandler& error, const char* record_failure, std::string& name,
                         std::shared_ptr<ParametricData>& data) {
    name = stream.read_string();
    const uint8_t flag = stream.read_u8();
    // Checked before the flag is used, since a flag from an input that ended early means nothing.
    if (!stream.good()) {
        error.error(record_failure);
        return false;
    }
    data.reset();
    if (!flag) return true;
    data = read_parametric_data_qlf(stream, error);
    // Data of another class also fails the read: the bridges take keyword arguments and random
    // variables from a PyParametricData.
    return data && dynamic_cast<PyParametricData*>(data.get());
}

bool write_registered_json(const std::string& name, std::shared_ptr<const ParametricData> data, json& value,
                           Store& store, ErrorHandler& error, const char* data_failure) {
    // Stays JSON null without data, which read_registered_json takes as "none stored".
    JsonTree parametric = nullptr;
    if (data && !data->write_json(parametric, store, error)) {
        error.error(data_failure);
        return false;
    }
    JsonTree result = json::object();
    json_set(result, "name", name);
    json_set(result, "parametric_data", std::move(parametric));
    // `value` changes only here, so a failed data write leaves it as it was.
    value.swap(result);
    return true;
}

bool read_registered_json(const json& value, Store& store, ErrorHandler& error, const char* data_failure,
                          std::string& name, std::shared_ptr<ParametricData>& data) {
    // A missing member or a name that is not a string throws json::exception out of this function;
    // the try block below covers the parametric data alone.
    name = value.at("name").get<std::string>();
    const json& parametric = value.at("parametric_data");
    data.reset();
    if (parametric.is_null()) return true;
    try {
        data = read_parametric_data_json(store, parametric, error, data_failure);
    } catch (const json::exception&) {
        // Parametric data of the wrong shape: the failure of this record
        // rather than the JSON library's text.
        data.reset();
    }
    if (data && dynamic_cast<PyParametricData*>(data.get())) return true;
    error.error(data_failure);
    return false;
}

PyRef instance_from_registry(PyObject* registry, PyTypeObject* base, const BridgeKind& kind, const std::string& name,
                             const PyParametricData* data) {
    if (!registry || !PyDict_Check(registry)) {
        PyErr_Format(PyExc_RuntimeError, "%s class registry is not a dictionary.", kind.class_noun);
        return {};
    }
    // Bytes that are not valid UTF-8 become replacement characters, so a damaged name is looked up
    // like any other instead of raising a decoding error.
    PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    if (!key) return {};
    // The dict lends its reference; holding one of our own keeps the class alive even if its
    // constructor changes the registry.
    PyRef cls = PyRef::borrow(PyDict_GetItemWithError(registry, key.get()));
    if (!cls) {
        // Null means either "no such key" or a failed lookup; an error from the lookup itself is
        // kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "%s class '%s' not found in register: use the '%s' function to register the class before "
                         "loading a qlf file.",
                         kind.class_noun, name.c_str(), kind.register_function);
        return {};
    }
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return {};
    // Without stored parametric data the class is called without keywords.
    PyObject* kwargs = data && data->kwargs && PyDict_Check(data->kwargs.get()) ? data->kwargs.get() : nullptr;
    PyRef instance = PyRef::steal(PyObject_Call(cls.get(), empty.get(), kwargs));
    if (!instance) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to build %s from byte representation for class '%s'.", kind.noun,
                         name.c_str());
        return {};
    }
    // Checked on the result, not on the registry entry, because a callable can return an object of
    // any type.
    if (!PyObject_TypeCheck(instance.get(), base)) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s' must be an instance of '%s'.", name.c_str(),
                     kind.class_noun);
        return {};
    }
    return instance;
}

bool take_random_variables(std::shared_ptr<ParametricData>& target, const PyParametricData* data) {
    if (!data || !data->random_variables) return true;
    PyParametricData* own = py_parametric_data(target);
    if (!own) return false;
    // Shares the stored Python object rather than copying it.
    own->random_variables = data->random_variables;
    return true;
}

}  // namespace zelk::python
