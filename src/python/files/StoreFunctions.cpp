#include "files/StoreFunctions.hpp"

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "object/ConfigObject.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PyNative.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "technology/TechnologyObject.hpp"
#include "files/ClassRecord.hpp"
#include "files/MemoryOutput.hpp"
#include "files/NativeFiles.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"
#include "files/StoredNumbers.hpp"
#include "object/TypeId.hpp"
#include "object/Units.hpp"
#include "technology/TechnologyFiles.hpp"

namespace zelk::python {

namespace {

// Reads the configuration block that a design-file stream keeps as bytes,
// with the stream primitives.
class ConfigBlockReader : public AbstractQlfStream {
public:
    explicit ConfigBlockReader(const std::string& bytes)
        : AbstractQlfStream(std::make_shared<std::stringstream>(bytes), read_mode) {
        input_size = bytes.size();
    }
    void close(ErrorHandler&) override { closed = true; }
};

// The values read from a stored configuration, applied only when all of them
// could be read.
struct StoredConfig {
    bool has_grid = false, has_tolerance = false, has_mesh_refinement = false, has_technology = false;
    int64_t grid = 0, tolerance = 0;
    double mesh_refinement = 0;
    std::shared_ptr<Native> time_steppers, kwargs;
    std::shared_ptr<Technology> technology;  // none when none is stored
};

bool set_item(PyObject* dict, const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The dict held by a stored native value; records `message` when the value
// could not be read and `not_dict` when it holds something else.
PyRef native_dict(const std::shared_ptr<Native>& native, const char* message, const char* not_dict,
                  ErrorHandler& error) {
    if (!native) {
        error.error(message);
        return {};
    }
    PyRef value = PyRef::steal(PyNative::get_object(native, true));
    if (!value) {
        PyErr_Clear();
        error.error(message);
        return {};
    }
    if (!PyDict_Check(value.get())) {
        error.error(not_dict);
        return {};
    }
    return value;
}

// Fills the Python dict from the values read and applies them when asked.
PyObject* finish_config(const StoredConfig& stored, bool apply, ErrorHandler& error) {
    PyRef time_steppers, kwargs;
    if (stored.time_steppers) {
        time_steppers = native_dict(stored.time_steppers, "Error de-serializing time steppers",
                                    "'default_time_steppers' must be a dictionary.", error);
        if (!time_steppers) return nullptr;
    }
    if (stored.kwargs) {
        kwargs = native_dict(stored.kwargs, "Error de-serializing default kwargs",
                             "'default_kwargs' must be a dictionary.", error);
        if (!kwargs) return nullptr;
    }

    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    if (stored.has_grid &&
        !set_item(dict.get(), "grid", PyRef::steal(PyFloat_FromDouble(to_user_units(stored.grid)))))
        return nullptr;
    if (stored.has_tolerance &&
        !set_item(dict.get(), "tolerance",
                  PyRef::steal(PyFloat_FromDouble(to_user_units(stored.tolerance)))))
        return nullptr;
    if (stored.has_mesh_refinement &&
        !set_item(dict.get(), "mesh_refinement", PyRef::steal(PyFloat_FromDouble(stored.mesh_refinement))))
        return nullptr;
    if (stored.has_technology &&
        !set_item(dict.get(), "default_technology",
                  stored.technology ? PyRef::steal(technology_to_python(stored.technology)) : PyRef::borrow(Py_None)))
        return nullptr;
    if (time_steppers && !set_item(dict.get(), "default_time_steppers", time_steppers)) return nullptr;
    if (kwargs && !set_item(dict.get(), "default_kwargs", kwargs)) return nullptr;

    if (apply) {
        if (stored.has_grid) config.grid = stored.grid;
        if (stored.has_tolerance) config.tolerance = stored.tolerance;
        if (stored.has_mesh_refinement) config.default_mesh_refinement = stored.mesh_refinement;
        if (stored.time_steppers) config.default_time_steppers = stored.time_steppers;
        if (stored.kwargs) config.default_kwargs = stored.kwargs;
        if (stored.technology) config.default_technology = stored.technology;
    }
    return dict.release();
}

// The configuration values an import may set, put back when it ends without
// a result: a refused document leaves the configuration as it found it.
class ConfigRollback {
public:
    ConfigRollback()
        : grid_(config.grid),
          tolerance_(config.tolerance),
          mesh_refinement_(config.default_mesh_refinement),
          technology_(config.default_technology),
          time_steppers_(config.default_time_steppers),
          kwargs_(config.default_kwargs) {}
    ConfigRollback(const ConfigRollback&) = delete;
    ConfigRollback& operator=(const ConfigRollback&) = delete;
    ~ConfigRollback() {
        if (kept_) return;
        config.grid = grid_;
        config.tolerance = tolerance_;
        config.default_mesh_refinement = mesh_refinement_;
        config.default_technology = std::move(technology_);
        config.default_time_steppers = std::move(time_steppers_);
        config.default_kwargs = std::move(kwargs_);
    }
    void keep() noexcept { kept_ = true; }

private:
    int64_t grid_, tolerance_;
    double mesh_refinement_;
    std::shared_ptr<BaseType> technology_;
    std::shared_ptr<Native> time_steppers_, kwargs_;
    bool kept_ = false;
};

// One configured native value of the store's "config": its JSON form, null
// when none was configured.
std::shared_ptr<Native> read_config_native(Store& store, const nlohmann::json& value, const char* message,
                                           ErrorHandler& error) {
    ErrorHandler inner;
    std::shared_ptr<Native> native;
    try {
        native = json_read(store, value, inner, static_cast<Native*>(nullptr));
    } catch (const std::exception&) {
        native.reset();
    }
    for (const auto& text : inner.warnings) error.warning(text);
    if (!native || inner.has_error()) {
        error.error(message);
        return nullptr;
    }
    return native;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stored configuration

PyObject* read_config_from_qlf(QlfStream& stream, bool set_config, ErrorHandler& error) {
    StoredConfig stored;
    if (stream.config_bytes.empty()) return PyDict_New();  // written without a configuration
    ConfigBlockReader block(stream.config_bytes);
    stored.grid = read_signed_varint(block);
    stored.tolerance = read_signed_varint(block);
    stored.mesh_refinement = block.read_f64();
    uint64_t technology = read_varint(block);
    uint64_t time_steppers = read_varint(block);
    uint64_t kwargs = read_varint(block);
    if (!block.good()) {
        error.error("Truncated or corrupted configuration in qlf stream.");
        return nullptr;
    }
    if (technology != 0) {
        stored.technology = stream.load_object<Technology>(technology, false, "Technology", error);
        if (!stored.technology) {
            error.error(qlf_record_error_message(static_cast<uint8_t>(TypeId::Technology)));
            return nullptr;
        }
    }
    stored.has_grid = stored.has_tolerance = stored.has_mesh_refinement = stored.has_technology = true;
    if (stored.grid < Config::minimal_grid) stored.grid = Config::minimal_grid;

    stored.time_steppers = stream.load_object<Native>(time_steppers, true, "Native", error);
    if (!stored.time_steppers) {
        error.error("Error de-serializing time steppers");
        return nullptr;
    }
    stored.kwargs = stream.load_object<Native>(kwargs, true, "Native", error);
    if (!stored.kwargs) {
        error.error("Error de-serializing default kwargs");
        return nullptr;
    }
    PyObject* result = finish_config(stored, set_config, error);
    // Records read after the configuration see the one it left.
    stream.settings = current_settings();
    return result;
}

PyObject* import_store_contents(Store& store, bool apply, ErrorHandler& error) {
    const nlohmann::json& stored_json = store.config;
    if (!stored_json.is_object()) return PyDict_New();
    StoredConfig stored;
    try {
        if (auto it = stored_json.find("grid"); it != stored_json.end()) {
            stored.has_grid = true;
            stored.grid = std::max<int64_t>(json_int64(*it), Config::minimal_grid);
        }
        if (auto it = stored_json.find("tolerance"); it != stored_json.end()) {
            stored.has_tolerance = true;
            stored.tolerance = json_int64(*it);
            if (stored.tolerance <= 0) stored.tolerance = 500;
        }
        if (auto it = stored_json.find("mesh_refinement"); it != stored_json.end()) {
            stored.has_mesh_refinement = true;
            stored.mesh_refinement = stored_number_from_json(*it);
            if (!(stored.mesh_refinement > 0)) stored.mesh_refinement = 20.0;
        }
        if (auto it = stored_json.find("default_technology"); it != stored_json.end()) {
            if (!it->is_null()) {
                stored.technology = store.read<Technology>(it->get<std::string>(), true, "Technology", error);
                if (!stored.technology) return nullptr;
            }
            stored.has_technology = true;
        }
        if (auto it = stored_json.find("default_time_steppers"); it != stored_json.end() && !it->is_null()) {
            stored.time_steppers = read_config_native(store, *it, "Error de-serializing time steppers", error);
            if (!stored.time_steppers) return nullptr;
        }
        if (auto it = stored_json.find("default_kwargs"); it != stored_json.end() && !it->is_null()) {
            stored.kwargs = read_config_native(store, *it, "Error de-serializing default kwargs", error);
            if (!stored.kwargs) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        error.memory_error("Not enough memory to read the stored configuration.");
        return nullptr;
    } catch (const std::exception& e) {
        error.error(e.what());
        return nullptr;
    }
    return finish_config(stored, apply, error);
}

// ---------------------------------------------------------------------------
// Conversions between Python objects and store content

PyObject* object_to_python(const std::shared_ptr<BaseType>& object) {
    if (!object) return nullptr;
    const TypeBinding* binding = find_core_binding(object->type_id());
    return binding && binding->to_python ? binding->to_python(object) : nullptr;
}

std::shared_ptr<BaseType> python_to_object(PyObject* object) {
    // A core object of a known type (an uninitialised one holds none), else
    // the Python value itself. An object of a type that wraps no core class
    // of its own (a LumpedModel) stands for the core object of the type it
    // derives from (its Model).
    std::shared_ptr<BaseType> core;
    const TypeBinding* binding = find_python_binding(object);
    if (binding && binding->from_python) {
        core = binding->from_python(object);
    } else if (binding) {
        for (const TypeBinding& base : type_bindings()) {
            if (!base.type || !base.from_python || !PyObject_TypeCheck(object, base.type)) continue;
            if ((core = base.from_python(object))) break;
        }
    }
    if (core) return core;
    const TypeBinding* native = find_core_binding(static_cast<uint8_t>(TypeId::Native));
    return native && native->from_python ? native->from_python(object) : nullptr;
}

bool export_object(Store& store, PyObject* objects, ErrorHandler& error) {
    Py_ssize_t count = PyTuple_GET_SIZE(objects);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* object = PyTuple_GET_ITEM(objects, i);
        bool ok = guarded([&] {
            std::shared_ptr<BaseType> core = python_to_object(object);
            const uint8_t type = core ? core->type_id() : 0;
            if (const ClassRecord* record = find_class_record(type))
                record->write(store, core, true, error);
            else
                error.error("Writing '" + type_name(type) + "' objects to a store is not supported.");
        });
        if (!ok || error_handler_to_python(error)) return false;
    }
    return true;
}

PyObject* object_map_to_python(const Store::ObjectMap& objects) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [id, object] : objects) {
        PyRef value = PyRef::steal(object_to_python(object));
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.", object ? object->type_id() : 0);
            return nullptr;
        }
        if (PyDict_SetItemString(dict.get(), id.c_str(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// ---------------------------------------------------------------------------
// Module functions

namespace {

// File-system path conversion that lets None through as "not given".
int path_or_none(PyObject* object, void* address) {
    auto* out = static_cast<PyObject**>(address);
    if (object == Py_None) {
        *out = nullptr;
        return 1;
    }
    return PyUnicode_FSConverter(object, out);
}

std::string path_text(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), PyBytes_GET_SIZE(converted));
}

PyObject* store_type(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"type_id", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_store_type", const_cast<char**>(keywords), &value))
        return nullptr;
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return nullptr;
        uint8_t id = type_id(std::string_view(text, size));
        if (id == 0) {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        return PyLong_FromLong(id);
    }
    if (PyLong_Check(value)) {
        long long id = PyLong_AsLongLong(value);
        if (id == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
            PyErr_Clear();
        }
        if (id < 1 || id >= type_id_count) {
            PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
            return nullptr;
        }
        std::string name = type_name(static_cast<uint8_t>(id));
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    }
    PyErr_SetString(PyExc_TypeError, "Expected str or int type.");
    return nullptr;
}

PyObject* import_store(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "byte_repr", "set_config", nullptr};
    PyObject* converted = nullptr;
    PyObject* byte_repr = nullptr;
    int set_config = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&Op:_import", const_cast<char**>(keywords), path_or_none,
                                     &converted, &byte_repr, &set_config))
        return nullptr;
    PyRef filename = PyRef::steal(converted);
    if (byte_repr == Py_None) byte_repr = nullptr;
    if (!filename == !byte_repr) {
        PyErr_SetString(PyExc_RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set.");
        return nullptr;
    }
    if (byte_repr && !PyBytes_Check(byte_repr)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'byte_repr' must be a bytes instance.");
        return nullptr;
    }

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        std::unique_ptr<Store> store;
        if (byte_repr) {
            auto stream = std::make_shared<std::stringstream>(
                std::string(PyBytes_AS_STRING(byte_repr), PyBytes_GET_SIZE(byte_repr)),
                std::ios::in | std::ios::out | std::ios::binary);
            store = std::make_unique<Store>(stream, 0, error);
        } else {
            store = std::make_unique<Store>(path_text(filename.get()), 0, error);
        }
        if (error_handler_to_python(error)) return;
        store->settings = current_settings();

        // The stored configuration is applied before the objects are read;
        // a refusal after that puts the previous one back.
        std::optional<ConfigRollback> rollback;
        if (set_config) rollback.emplace();
        PyRef config_dict = PyRef::steal(import_store_contents(*store, set_config != 0, error));
        // The objects are read under the configuration the import leaves.
        store->settings = current_settings();
        auto objects = store->read_top_content(error);
        store->write_document(error);
        if (error_handler_to_python(error)) return;
        if (!config_dict) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
            return;
        }

        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(objects.size())));
        if (!list) return;
        for (size_t i = 0; i < objects.size(); ++i) {
            PyObject* item = object_to_python(objects[i]);
            if (!item) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.",
                                 objects[i] ? objects[i]->type_id() : 0);
                return;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        result = PyTuple_Pack(2, list.get(), config_dict.get());
        if (result && rollback) rollback->keep();
    });
    return result;
}

// Writes the positional objects with their dependencies into the store and
// returns the map of everything written, keyed by store id.
PyObject* write_store(Store& store, PyObject* args, ErrorHandler& error) {
    if (error_handler_to_python(error)) return nullptr;
    if (!export_object(store, args, error)) return nullptr;
    Store::ObjectMap objects;
    InterruptCheck interrupt = signal_interrupt_check();
    store.write_document(error, &objects, &interrupt);
    if (error_handler_to_python(error)) return nullptr;
    return object_map_to_python(objects);
}

PyObject* export_store(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* filename_arg = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        filename_arg = PyDict_GetItemString(kwargs, "filename");
        if (!filename_arg || PyDict_GET_SIZE(kwargs) != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'filename' is accepted as a keyword argument.");
            return nullptr;
        }
    }
    PyObject* converted = nullptr;
    if (filename_arg && !path_or_none(filename_arg, &converted)) return nullptr;
    PyRef filename = PyRef::steal(converted);

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        if (filename) {
            Store store(path_text(filename.get()), 1, error);
            store.settings = current_settings();
            result = write_store(store, args, error);
            return;
        }
        auto stream = std::make_shared<MemoryOutputStream>();
        PyRef dict;
        {
            Store store(stream, 1, error);
            store.settings = current_settings();
            dict = PyRef::steal(write_store(store, args, error));
        }
        if (!dict) return;
        const std::string bytes = stream->take();
        PyRef data = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
        if (data) result = PyTuple_Pack(2, dict.get(), data.get());
    });
    return result;
}

PyObject* dependencies(PyObject*, PyObject* args) {
    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        Store store(error);
        store.settings = current_settings();
        result = write_store(store, args, error);
    });
    return result;
}

PyMethodDef store_methods[] = {
    {"_store_type", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_type)),
     METH_VARARGS | METH_KEYWORDS,
     "_store_type(type_id)\n--\n\nConvert between store type names and type ids."},
    {"_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(import_store)),
     METH_VARARGS | METH_KEYWORDS,
     "_import(filename=None, byte_repr=None, set_config=False)\n--\n\n"
     "Load the objects and the configuration of a store document."},
    {"_export", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_store)),
     METH_VARARGS | METH_KEYWORDS,
     "_export(*args, filename=None)\n--\n\nWrite objects and their dependencies to a store document."},
    {"_dependencies", dependencies, METH_VARARGS,
     "_dependencies(*args)\n--\n\nAll objects the arguments depend on, keyed by store id."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions store_registration(store_methods);

}  // namespace

}  // namespace zelk::python
