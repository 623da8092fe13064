/*
 * Gives Python module-level calls that read design files into dicts or tuples and write Python
 * objects out to them, plus the conversions shared with the stream type. A read opens the stream,
 * takes its configuration first because records are read under the settings then in force, and
 * afterwards loads and wraps the objects. A write stores the arguments one by one, and close
 * completes the file. Core code reports through an ErrorHandler that is turned into a Python
 * exception between steps, and the core work runs inside guarded so that C++ exceptions do not
 * cross into the interpreter.
 */
#include "files/QlfFunctions.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "component/Component.hpp"
#include "files/ClassRecord.hpp"
#include "files/NativeFiles.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/ConfigObject.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PyNative.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/TypeId.hpp"
#include "object/Units.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

namespace {

constexpr const char* unsupported_type_message = "Unsupported type in qlf stream.";

}  // namespace

// ---------------------------------------------------------------------------
// Conversions

PyObject* stored_object_to_python(uint64_t offset, uint8_t type, QlfStream& stream, ErrorHandler& error) {
    // The type byte comes from the file's object list, so both ends of the range are tested before
    // it is used for a lookup: a value equal to type_id_count is already out.
    if (type < static_cast<uint8_t>(TypeId::Properties) || type >= type_id_count) {
        PyErr_SetString(PyExc_RuntimeError, unsupported_type_message);
        return nullptr;
    }
    const ClassRecord* record = find_class_record(type);
    if (!record) {
        // Every class of the type table registers a record; this guards a build
        // that leaves one out.
        const std::string message = "Reading '" + type_name(type) + "' objects from a qlf stream is not supported.";
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return nullptr;
    }
    std::shared_ptr<BaseType> object;
    // Failures arrive in two ways: guarded returns false when an exception ended the load, while a
    // loader that returned normally may still have left a report in the error handler.
    if (!guarded([&] { object = record->load(stream, offset, true, error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (!object) {
        // Loaded before as an object of another class than the entry names.
        PyErr_SetString(PyExc_RuntimeError, qlf_record_error_message(type).c_str());
        return nullptr;
    }
    PyObject* result = object_to_python(object);
    // CPython raises SystemError when a function returns null with no exception set, so a silent
    // failure gets a message here and an exception already set is kept.
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, unsupported_type_message);
    return result;
}

bool write_python_object(QlfStream& stream, PyObject* object) {
    ErrorHandler error;
    bool ok = guarded([&] {
        // Failure of the conversion is read from the Python error state, not from a null pointer.
        // A null core with no error pending goes on as type 0 and is handed to the record
        // registered under that type, if there is one.
        std::shared_ptr<BaseType> core = python_to_object(object);
        if (PyErr_Occurred()) return false;
        const uint8_t type = core ? core->type_id() : 0;
        if (const ClassRecord* record = find_class_record(type))
            record->store(stream, core, true, error);
        else
            error.error("Writing '" + type_name(type) + "' objects to a qlf stream is not supported.");
        return true;
    });
    // The report is converted before ok is looked at, so an error recorded by store is raised even
    // though the lambda returned true after it.
    return !error_handler_to_python(error) && ok;
}

PyObject* stored_config_to_python(AbstractQlfStream& stream, bool set_config, ErrorHandler& error) {
    // The dynamic type of the stream selects the format: a QlfStream holds a full configuration
    // record, other readers offer at most grid and tolerance.
    if (auto* current = dynamic_cast<QlfStream*>(&stream)) {
        PyObject* dict = read_config_from_qlf(*current, set_config, error);
        // Has to follow the read, which may just have changed the global configuration.
        stream.settings = current_settings();
        return dict;
    }

    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    int64_t grid = 0, tolerance = 0;
    // The stored values are database integers and the dict gets them in user units, so a grid
    // equal to user_to_database comes out as 1.0. When the stream reports no values, the dict
    // stays empty and the global configuration is left alone even with set_config.
    if (stream.stored_grid_and_tolerance(grid, tolerance)) {
        PyRef grid_value = PyRef::steal(PyFloat_FromDouble(static_cast<double>(grid) / user_to_database));
        PyRef tolerance_value = PyRef::steal(PyFloat_FromDouble(static_cast<double>(tolerance) / user_to_database));
        if (!grid_value || !tolerance_value || PyDict_SetItemString(dict.get(), "grid", grid_value.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "tolerance", tolerance_value.get()) < 0)
            return nullptr;
        // Applied only once both dict entries are in place, so a Python failure above leaves the
        // global configuration as it was. The integers are assigned directly, without a round trip
        // through the floats.
        if (set_config) {
            config.grid = grid;
            config.tolerance = tolerance;
        }
    }
    stream.settings = current_settings();
    return dict.release();
}

namespace {

// ---------------------------------------------------------------------------
// Module functions

// The path argument converted by PyUnicode_FSConverter, released on return.
struct PathArgument {
    // Owns the bytes object that the converter creates. It is still null if parsing fails before
    // reaching the filename, which Py_XDECREF accepts.
    PyObject* converted = nullptr;
    ~PathArgument() { Py_XDECREF(converted); }
    // Call only after a successful parse, because converted_path reads the bytes object without a
    // null test.
    std::string text() const { return converted_path(converted); }
};

PyObject* load_qlf_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "only_explicit", "set_config", nullptr};
    PathArgument filename;
    // The p format stores a C int through the pointer, so these must not become bool.
    int only_explicit = 1, set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|pp:load_qlf", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename.converted, &only_explicit, &set_config))
        return nullptr;

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        std::shared_ptr<AbstractQlfStream> stream = open_qlf_for_reading(filename.text(), error);
        if (error_handler_to_python(error)) return;
        if (!stream) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to open qlf stream.");
            return;
        }
        // The dict itself is not returned to the caller. The call is made for its effects on the
        // stream's settings and, with set_config, on the global configuration, so it must stay
        // ahead of the loads.
        PyRef config_dict = PyRef::steal(stored_config_to_python(*stream, set_config != 0, error));
        // The report is tested first because a null dict can come with an error that is so far
        // only recorded in the handler and still has to be raised.
        if (error_handler_to_python(error) || !config_dict) return;

        auto components = stream->load_components(only_explicit != 0, error);
        if (error_handler_to_python(error)) return;
        auto technologies = stream->load_technologies(only_explicit != 0, error);
        if (error_handler_to_python(error)) return;
        // Closed before any result is built, so an error found on closing makes the whole call
        // fail. The loaded objects are held by the shared pointers in the two vectors.
        stream->close(error);
        if (error_handler_to_python(error)) return;

        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return;
        PyRef component_list = PyRef::steal(object_list_to_python(components));
        if (!component_list || PyDict_SetItemString(dict.get(), "components", component_list.get()) < 0) return;
        PyRef technology_list = PyRef::steal(object_list_to_python(technologies));
        if (!technology_list || PyDict_SetItemString(dict.get(), "technologies", technology_list.get()) < 0)
            return;
        // Set only when everything has succeeded: each earlier return leaves result null, and the
        // PyRef holders release what was built so far.
        result = dict.release();
    });
    return result;
}

PyObject* load_full_qlf_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "set_config", nullptr};
    PathArgument filename;
    int set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|p:load_full_qlf", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename.converted, &set_config))
        return nullptr;

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        // The current version only: older files are refused by the header step.
        QlfStream stream(filename.text(), AbstractQlfStream::read_mode, error);
        if (error_handler_to_python(error)) return;
        PyRef config_dict = PyRef::steal(stored_config_to_python(stream, set_config != 0, error));
        if (error_handler_to_python(error) || !config_dict) return;

        // A copy: loading may run Python code, but not on this stream.
        const std::vector<QlfStream::ObjectEntry> entries = stream.explicit_entries;
        // The slots start out null and PyTuple_SET_ITEM takes over the reference to each item. An
        // early return releases a partly filled tuple, which CPython allows.
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(entries.size())));
        if (!tuple) return;
        for (size_t i = 0; i < entries.size(); ++i) {
            PyObject* item = stored_object_to_python(entries[i].offset, entries[i].type, stream, error);
            if (!item) return;
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
            if (error_handler_to_python(error)) return;
        }
        result = tuple.release();
    });
    return result;
}

// Takes positional arguments only, with the filename at index 0 and the objects after it:
// write_qlf(path, a, b) has count 3 and stores indexes 1 and 2. With count 1 the file is written
// with no explicit objects.
PyObject* write_qlf_function(PyObject*, PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "write_qlf() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PathArgument filename;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &filename.converted)) return nullptr;

    // Declared outside the lambda so that it outlives a failure inside and can still be abandoned.
    // It stays null if the constructor throws.
    std::unique_ptr<QlfStream> stream;
    bool ok = guarded([&] {
        ErrorHandler error;
        stream = std::make_unique<QlfStream>(filename.text(), AbstractQlfStream::write_mode, error);
        if (error_handler_to_python(error)) return false;
        for (Py_ssize_t i = 1; i < count; ++i)
            if (!write_python_object(*stream, PyTuple_GET_ITEM(args, i))) return false;
        InterruptCheck interrupt = signal_interrupt_check();
        stream->close(error, &interrupt);
        return !error_handler_to_python(error);
    });
    // A file without every object is not written: the old one stays.
    if (!ok && stream) stream->abandon();
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// Keywords are checked by hand because any number of positional values is accepted, which a fixed
// format string cannot describe.
PyObject* content_repr_function(PyObject*, PyObject* args, PyObject* kwargs) {
    bool include_config = true;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject* value = PyDict_GetItemString(kwargs, "include_config");
        // A wrong single keyword gives a null value, and include_config together with another one
        // gives a size other than 1, so both cases end here.
        if (!value || PyDict_GET_SIZE(kwargs) != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'include_config' accepted as keyword argument.");
            return nullptr;
        }
        // The truth test can run Python code and fail, which it shows by returning -1 with an
        // exception set.
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return nullptr;
        include_config = truth > 0;
    }

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        // The whole argument tuple becomes one native value, so a single argument is still
        // serialized inside a tuple of one.
        std::shared_ptr<zelk::Native> native = make_py_native(args);
        std::string bytes = qlf_content_bytes(native, false, include_config, error);
        if (error_handler_to_python(error)) return;
        // The size is passed explicitly because the content is binary and may hold zero bytes.
        result = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    });
    return result;
}

// The flags must match the signatures: entries with METH_KEYWORDS take three parameters and are
// cast through void (*)() to fit the PyCFunction field, while write_qlf takes two and needs no
// cast. The null entry ends the table.
PyMethodDef qlf_methods[] = {
    {"load_qlf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_qlf_function)),
     METH_VARARGS | METH_KEYWORDS,
     "load_qlf(filename, only_explicit=True, set_config=True)\n--\n\n"
     "Load the contents of a qlf file.\n\n"
     "Args:\n"
     "    filename (str | bytes | os.PathLike): Name of the qlf file.\n"
     "    only_explicit (bool): Load only the components and technologies\n"
     "      that were written explicitly, not those included as\n"
     "      dependencies.\n"
     "    set_config (bool): Set the configuration with the values stored\n"
     "      in the file.\n\n"
     "Returns:\n"
     "    dict: \"components\" (list of Component) and \"technologies\"\n"
     "    (list of Technology)."},
    {"load_full_qlf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_full_qlf_function)),
     METH_VARARGS | METH_KEYWORDS,
     "load_full_qlf(filename, set_config=True)\n--\n\n"
     "Load all the contents of a qlf file.\n\n"
     "This function does not support qlf files created with versions  1.1.7\n"
     "or older.\n\n"
     "Args:\n"
     "    filename (str | bytes | os.PathLike): Name of the qlf file.\n"
     "    set_config (bool): Set the configuration with the values stored\n"
     "      in the file.\n\n"
     "Returns:\n"
     "    tuple: Every object written explicitly, in the order written."},
    {"write_qlf", write_qlf_function, METH_VARARGS,
     "write_qlf(filename, *args)\n--\n\n"
     "Save a qlf file with zelphane or other objects.\n\n"
     "Args:\n"
     "    filename (str | bytes | os.PathLike): Name of the qlf file.\n"
     "    *args: Objects to store: the package's objects, serializable\n"
     "      objects of the simulation package and native Python and NumPy\n"
     "      values.\n\n"
     "Component dependencies and technologies are included automatically,\n"
     "and so is the configuration. The file is written beside its target\n"
     "and takes its place only when every object was stored."},
    {"_content_repr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(content_repr_function)),
     METH_VARARGS | METH_KEYWORDS, "_content_repr(*args, include_config=True)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialization, which hands over the table before any function here is
// called.
RegisterFunctions qlf_registration(qlf_methods);

}  // namespace

}  // namespace zelk::python
