// The QlfStream type: one design file kept open for reading (listing and
// loading components and technologies, every explicit object) or for writing
// (objects added by any number of write calls until close).
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "component/Component.hpp"
#include "files/QlfFunctions.hpp"
#include "files/QlfStream.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PropertiesObject.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/StructureBinding.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

namespace {

// Also the answer for an object whose __init__ has not succeeded, since it holds no stream either.
constexpr const char* closed_message = "QlfStream instance already closed.";
constexpr const char* not_read_message = "QlfStream not opened in read mode. Contents unavailable.";
constexpr const char* not_write_message = "QlfStream must be opened in write mode.";
constexpr const char* older_message =
    "This QlfStream uses a older version of the qlf format. It does not support this function.";

// tp_alloc supplies raw memory and runs no C++ constructors, so qlf_stream_new builds the
// class-type members in place and qlf_stream_dealloc destroys them by name. A new member with a
// constructor needs a line in both. An empty stream pointer means closed or not yet opened.
struct QlfStreamObject {
    PyObject_HEAD
    std::shared_ptr<AbstractQlfStream> stream;
    // Every object handed out by load_component and load_technology, kept
    // alive until the stream is closed.
    std::unordered_map<PyObject*, PyRef> loaded;
    // The stored configuration of a stream opened for reading.
    PyRef config;
    // Calls under way on the stream: a close from Python code they run (a
    // model built while loading) leaves the stream to them.
    int busy;
    // Writes under way and the thread making them: records written by two
    // threads at once would interleave (each write runs Python code), so a
    // write from another thread meanwhile is refused.
    int writing;
    // Meaningful only while writing is above zero; afterwards it keeps the last writer's id, which
    // is then ignored.
    unsigned long writer;
};

QlfStreamObject* as_stream_object(PyObject* self) { return reinterpret_cast<QlfStreamObject*>(self); }

// Leaves the object in the closed state, so that methods called before or after a failed __init__
// raise a Python error and do not touch an unbuilt member.
PyObject* qlf_stream_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* object = as_stream_object(self);
    new (&object->stream) std::shared_ptr<AbstractQlfStream>();
    new (&object->loaded) std::unordered_map<PyObject*, PyRef>();
    new (&object->config) PyRef();
    // The counters must start at zero: a stale busy value would make close_stream_object skip
    // finishing the file.
    object->busy = 0;
    object->writing = 0;
    object->writer = 0;
    return self;
}

// Finishes and lets go of the held stream (in write mode the file gets its
// tables and takes its target's place, `interrupt` as QlfStream::close takes
// it), the loaded objects and the configuration. The returned report holds
// what closing the stream found.
ErrorHandler close_stream_object(QlfStreamObject* object, InterruptCheck& interrupt) {
    ErrorHandler error;
    // The pointer is moved out before anything else happens, so code that reaches this object
    // while the stream is being closed already finds it closed. A second close finds nothing to do
    // and returns an empty report.
    if (std::shared_ptr<AbstractQlfStream> stream = std::move(object->stream)) {
        // The link back to this object is cut only if it still points here, so a link to another
        // object is left in place.
        if (stream->python_object() == object) stream->set_python_object(nullptr);
        // A call under way holds the stream: it finishes when that call lets go.
        if (object->busy == 0) guarded([&] { stream->close(error, &interrupt); });
    }
    // Released after the members are emptied: a release may run Python code.
    std::unordered_map<PyObject*, PyRef> loaded;
    // Swapping leaves a valid empty map in the member, so a finalizer that calls back into this
    // object does not meet a container that is being destroyed. The local map and the
    // configuration are released when the function returns.
    loaded.swap(object->loaded);
    PyRef config = std::move(object->config);
    return error;
}

// An object opened for writing and dropped without close is finished here, as close would do it,
// but the returned report is discarded. No call can be under way, since a running call keeps a
// reference to the object.
void qlf_stream_dealloc(PyObject* self) {
    auto* object = as_stream_object(self);
    // Nobody hears of the outcome: Ctrl-C ends a wait for a FIFO's reader,
    // and the interpreter raises the KeyboardInterrupt afterwards.
    InterruptCheck interrupt = deferred_interrupt_check();
    close_stream_object(object, interrupt);
    // tp_free returns only the memory, so the destructors have to be run by hand. By now the
    // members are empty and releasing them runs no Python code.
    object->stream.~shared_ptr();
    object->loaded.~unordered_map();
    object->config.~PyRef();
    Py_TYPE(self)->tp_free(self);
}

// The stream of a call, held for its duration, with the object marked busy;
// empty after raising "QlfStream instance already closed." for a stream that
// is closed or was never opened.
class StreamCall {
public:
    // The stream is copied from the object just stored, so object_ must stay declared ahead of
    // stream_. The copy keeps the core stream alive even if the member is emptied during the call.
    explicit StreamCall(PyObject* self) : object_(as_stream_object(self)), stream_(object_->stream) {
        // Counted before the closed test because the destructor runs in either case and takes one
        // off again.
        ++object_->busy;
        if (!stream_ || stream_->closed) {
            PyErr_SetString(PyExc_RuntimeError, closed_message);
            stream_.reset();
        }
    }
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;
    ~StreamCall() {
        // When a model built during load_component calls close(), close_stream_object sees busy at
        // 1, empties the member and skips the core close. Back here the member is null and differs
        // from the held pointer, so the postponed close is made now. In an ordinary call both are
        // equal and nothing more happens.
        --object_->busy;
        // Closed from Python during the call: this is the stream's last
        // holder, and it finishes the stream now, its report dropped.
        if (stream_ && object_->stream != stream_) {
            // The call may be ending with an exception of its own. It is set aside while closing
            // runs and put back afterwards, so the caller sees the original error and nothing from
            // the close.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            // Destructors are noexcept by default, so an exception leaving this one would
            // terminate the interpreter.
            try {
                ErrorHandler dropped;
                InterruptCheck interrupt = deferred_interrupt_check();
                stream_->close(dropped, &interrupt);
            } catch (...) {
                // As when the stream is dropped without a close.
            }
            PyErr_Restore(type, value, traceback);
        }
    }

    AbstractQlfStream* get() const { return stream_.get(); }
    explicit operator bool() const { return stream_ != nullptr; }
    AbstractQlfStream* operator->() const { return stream_.get(); }

    // The stream in read mode; null after raising the read-mode error.
    AbstractQlfStream* reading() const {
        // Valid only on a call that tested true, because the held pointer is used without a null
        // check.
        if (stream_->mode != AbstractQlfStream::read_mode) {
            PyErr_SetString(PyExc_RuntimeError, not_read_message);
            return nullptr;
        }
        return stream_.get();
    }

private:
    QlfStreamObject* object_;
    std::shared_ptr<AbstractQlfStream> stream_;
};

int qlf_stream_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "mode", "set_config", nullptr};
    // The reference is taken over by the PyRef once parsing succeeds. If a later argument fails to
    // parse, the converter is called again by CPython to release it.
    PyObject* converted = nullptr;
    const char* mode = "r";
    int set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|sp:QlfStream", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &mode, &set_config))
        return -1;
    PyRef filename = PyRef::steal(converted);
    const std::string mode_text = mode;
    // Arguments are checked before the held stream is touched, so a repeated __init__ with a bad
    // mode leaves the open file as it is.
    if (mode_text != "r" && mode_text != "w") {
        PyErr_SetString(PyExc_ValueError, "Argument 'mode' must be one of 'r' or 'w'.");
        return -1;
    }

    auto* object = as_stream_object(self);
    InterruptCheck interrupt = signal_interrupt_check();
    // Calling __init__ again first finishes the file held so far. If that reports an error, the
    // new file is not opened and the object stays closed. On a fresh object this does nothing.
    if (error_handler_to_python(close_stream_object(object, interrupt))) return -1;

    const std::string path = converted_path(filename.get());
    filename.reset();
    // guarded passes on the lambda's bool, which becomes the 0 or -1 that tp_init has to return.
    return guarded([&] {
               ErrorHandler error;
               std::shared_ptr<AbstractQlfStream> stream;
               if (mode_text == "w")
                   stream = std::make_shared<QlfStream>(path, AbstractQlfStream::write_mode, error);
               else
                   stream = open_qlf_for_reading(path, error);
               if (error_handler_to_python(error)) {
                   // Abandoning keeps a file whose opening failed from taking its target's place.
                   // The cast of an empty pointer gives null, so an open that produced no stream
                   // passes through here too.
                   if (auto* current = dynamic_cast<QlfStream*>(stream.get())) current->abandon();
                   return false;
               }
               if (!stream) {
                   PyErr_SetString(PyExc_RuntimeError, "Unable to open qlf stream.");
                   return false;
               }
               // In write mode there is no stored configuration, so set_config has no effect and
               // the config attribute reads as None.
               if (mode_text == "r") {
                   PyRef config = PyRef::steal(stored_config_to_python(*stream, set_config != 0, error));
                   if (error_handler_to_python(error) || !config) return false;
                   object->config = std::move(config);
               }
               stream->set_python_object(self);
               // Stored last: each failure above returns with the member still empty, and the
               // object then behaves as closed.
               object->stream = std::move(stream);
               return true;
           })
               ? 0
               : -1;
}

PyObject* qlf_stream_close(PyObject* self, PyObject*) {
    // If a call is under way on the stream, the close only detaches it and returns None at once.
    // The file is then finished when that call ends, and what it reports is dropped, not raised
    // here.
    InterruptCheck interrupt = signal_interrupt_check();
    if (error_handler_to_python(close_stream_object(as_stream_object(self), interrupt))) return nullptr;
    Py_RETURN_NONE;
}

// A new set of str from core names, or null with a Python error.
PyObject* name_set(const std::unordered_set<std::string>& names) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const auto& name : names) {
        // PySet_Add takes its own reference, so the local one is released on each pass. A name
        // that cannot be converted fails the whole set.
        PyRef text = PyRef::steal(utf8_to_python(name));
        if (!text || PySet_Add(set.get(), text.get()) < 0) return nullptr;
    }
    return set.release();
}

PyObject* name_pair_set(const TechnologyNames& names) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    // Two versions of one technology stay apart: names A with 1 and A with 2 give the tuples (A,
    // 1) and (A, 2).
    for (const auto& [name, version] : names) {
        PyRef first = PyRef::steal(utf8_to_python(name));
        PyRef second = PyRef::steal(utf8_to_python(version));
        // Both strings are tested before packing because PyTuple_Pack needs valid objects. It adds
        // its own references to them.
        if (!first || !second) return nullptr;
        PyRef pair = PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
        if (!pair || PySet_Add(set.get(), pair.get()) < 0) return nullptr;
    }
    return set.release();
}

PyObject* qlf_stream_contents(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"only_explicit", nullptr};
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:contents", const_cast<char**>(keywords), &only_explicit))
        return nullptr;
    // Lives until the function returns, so the stream stays held and marked busy through the
    // conversion to Python objects. Arguments are parsed before it, and a bad argument is
    // therefore reported even on a closed stream.
    StreamCall call(self);
    if (!call) return nullptr;
    AbstractQlfStream* stream = call.reading();
    if (!stream) return nullptr;

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        // Each listing is followed by its own check, so a failure in the components is raised
        // before the technologies are asked for.
        auto components = stream->component_names(only_explicit != 0, error);
        if (error_handler_to_python(error)) return;
        auto technologies = stream->technology_names(only_explicit != 0, error);
        if (error_handler_to_python(error)) return;
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return;
        PyRef component_set = PyRef::steal(name_set(components));
        if (!component_set || PyDict_SetItemString(dict.get(), "components", component_set.get()) < 0) return;
        PyRef technology_set = PyRef::steal(name_pair_set(technologies));
        if (!technology_set || PyDict_SetItemString(dict.get(), "technologies", technology_set.get()) < 0) return;
        result = dict.release();
    });
    return result;
}

// The list of Python objects of `objects`, each kept by the stream object.
template <typename T>
PyObject* loaded_list(PyObject* self, const std::vector<std::shared_ptr<T>>& objects) {
    // The list owns its items, and the map then takes a further reference to each. Dropping the
    // list in Python therefore does not end the objects while the stream is open.
    PyRef list = PyRef::steal(object_list_to_python(objects));
    if (!list) return nullptr;
    auto& loaded = as_stream_object(self)->loaded;
    const Py_ssize_t count = PyList_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        // try_emplace leaves an existing entry alone, so loading the same Python object twice
        // keeps one reference in the map. The key cannot go stale because the value keeps that
        // object alive. Growing the map may throw, hence the guard.
        if (!guarded([&] { loaded.try_emplace(item, PyRef::borrow(item)); })) return nullptr;
    }
    return list.release();
}

PyObject* qlf_stream_load_component(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "only_explicit", nullptr};
    const char* name = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sp:load_component", const_cast<char**>(keywords), &name,
                                     &only_explicit))
        return nullptr;
    StreamCall call(self);
    if (!call) return nullptr;
    AbstractQlfStream* stream = call.reading();
    if (!stream) return nullptr;

    PyObject* result = nullptr;
    // The lambda returns early on failure with result still null, and the Python error already set
    // is what the caller sees.
    guarded([&] {
        ErrorHandler error;
        std::vector<std::shared_ptr<Component>> components;
        if (name)
            components = stream->load_components_named(name, error);
        else
            components = stream->load_components(only_explicit != 0, error);
        if (error_handler_to_python(error)) return;
        result = loaded_list(self, components);
    });
    return result;
}

// Only a full name and version pair is looked up directly in the stream. With one of them or
// neither, the technologies selected by only_explicit are loaded and then filtered.
PyObject* qlf_stream_load_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "version", "only_explicit", nullptr};
    const char* name = nullptr;
    const char* version = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ssp:load_technology", const_cast<char**>(keywords), &name,
                                     &version, &only_explicit))
        return nullptr;
    StreamCall call(self);
    if (!call) return nullptr;
    AbstractQlfStream* stream = call.reading();
    if (!stream) return nullptr;

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        // A missing argument gets a placeholder text that is not compared, since the filter tests
        // the pointer before using the string.
        const std::string name_text = name ? name : "";
        const std::string version_text = version ? version : "";
        std::vector<std::shared_ptr<Technology>> technologies;
        if (name && version) {
            technologies = stream->load_technologies_named(name_text, version_text, error);
        } else {
            technologies = stream->load_technologies(only_explicit != 0, error);
            // Each argument given must match. With (A, 1), (A, 2) and (B, 1) loaded, name A keeps
            // the first two and version 1 keeps the first and the third. Technologies removed here
            // are loaded in the core but get no Python object from this call.
            std::erase_if(technologies, [&](const auto& technology) {
                return (name && technology->name != name_text) || (version && technology->version != version_text);
            });
        }
        if (error_handler_to_python(error)) return;
        result = loaded_list(self, technologies);
    });
    return result;
}

PyObject* qlf_stream_write(PyObject* self, PyObject* args) {
    StreamCall call(self);
    if (!call) return nullptr;
    // The cast comes before the mode test because writing is offered by QlfStream alone and not by
    // the abstract stream.
    auto* stream = dynamic_cast<QlfStream*>(call.get());
    if (!stream) {
        // The reader of older files never writes.
        PyErr_SetString(PyExc_RuntimeError, closed_message);
        return nullptr;
    }
    if (stream->mode != AbstractQlfStream::write_mode) {
        PyErr_SetString(PyExc_RuntimeError, not_write_message);
        return nullptr;
    }
    QlfStreamObject* object = as_stream_object(self);
    const unsigned long thread = PyThread_get_thread_ident();
    // The writing thread itself may enter again, when Python code run by a store calls write on
    // the same stream.
    if (object->writing > 0 && object->writer != thread) {
        PyErr_SetString(PyExc_RuntimeError, "QlfStream instance is being written by another thread.");
        return nullptr;
    }
    // The destructor takes the count back on each way out, including a failed store. A count is
    // needed, not a flag: a nested write raises it from 1 to 2, and its end must return it to 1 so
    // that other threads stay refused until the outer write is done.
    struct Writing {
        QlfStreamObject* object;
        ~Writing() { --object->writing; }
    } writing{object};
    ++object->writing;
    object->writer = thread;
    // Objects are stored in argument order and the loop ends at the first failure. Those stored
    // before it remain in the stream, which can still be written to and closed.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!write_python_object(*stream, PyTuple_GET_ITEM(args, i))) return nullptr;
    // Returning a new reference to the stream is what allows write(a).close() to be chained.
    return Py_NewRef(self);
}

PyObject* qlf_stream_data(PyObject* self, PyObject*) {
    StreamCall call(self);
    if (!call) return nullptr;
    // Older formats are refused first with their own message, and only then is the mode tested.
    // The raw pointer stays valid through the loop because the call object holds the stream.
    auto* stream = dynamic_cast<QlfStream*>(call.get());
    if (!stream) {
        PyErr_SetString(PyExc_RuntimeError, older_message);
        return nullptr;
    }
    if (!call.reading()) return nullptr;

    PyObject* result = nullptr;
    guarded([&] {
        ErrorHandler error;
        // A copy: loading runs Python code, which may close the stream.
        const std::vector<QlfStream::ObjectEntry> entries = stream->explicit_entries;
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
        if (!list) return;
        for (size_t i = 0; i < entries.size(); ++i) {
            // The type byte listed with the entry chooses the loader. PyList_SET_ITEM below takes
            // over the new reference, and an early return frees the list with its remaining slots
            // still null.
            PyObject* item = stored_object_to_python(entries[i].offset, entries[i].type, *stream, error);
            if (!item) return;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            if (error_handler_to_python(error)) return;
        }
        result = list.release();
    });
    return result;
}

// The core stream of `self` for the attributes; null after raising the
// closed-stream error.
AbstractQlfStream* open_stream(PyObject* self) {
    // Covers both forms of closed: no stream held, and a held one whose core is marked closed. The
    // mode is not tested, so the attributes built on this work for reading and writing alike.
    AbstractQlfStream* stream = as_stream_object(self)->stream.get();
    if (!stream || stream->closed) {
        PyErr_SetString(PyExc_RuntimeError, closed_message);
        return nullptr;
    }
    return stream;
}

PyObject* qlf_stream_get_properties(PyObject* self, void*) {
    AbstractQlfStream* stream = open_stream(self);
    return stream ? properties_getter(*stream) : nullptr;
}

int qlf_stream_set_properties(PyObject* self, PyObject* value, void*) {
    AbstractQlfStream* stream = open_stream(self);
    // Attribute setters signal failure with -1 and an exception, where getters return null.
    return stream ? properties_setter(*stream, value) : -1;
}

PyObject* qlf_stream_get_id(PyObject* self, void*) {
    AbstractQlfStream* stream = open_stream(self);
    return stream ? id_getter(*stream) : nullptr;
}

int qlf_stream_set_id(PyObject* self, PyObject* value, void*) {
    AbstractQlfStream* stream = open_stream(self);
    return stream ? id_setter(*stream, value) : -1;
}

// Does not go through open_stream, so on a closed stream it gives None and raises nothing. Callers
// who need the dict after close must fetch it before.
PyObject* qlf_stream_get_config(PyObject* self, void*) {
    const PyRef& config = as_stream_object(self)->config;
    return config ? config.new_ref() : Py_NewRef(Py_None);
}

// One body serves both tp_repr and tp_str, with the flag chosen at compile time to fit their
// one-argument signature.
template <bool repr>
PyObject* qlf_stream_text(PyObject* self) {
    const auto& stream = as_stream_object(self)->stream;
    // A missing stream gives a fixed text and no exception, so a closed object can still be
    // printed or shown in a debugger.
    if (!stream) return PyUnicode_FromString(repr ? "QlfStream(...)" : "QlfStream closed");
    std::string text;
    if (!guarded([&] { text = stream->str(repr); })) return nullptr;
    return utf8_to_python(text);
}

// Functions that take keywords go through method_cast because they have a third parameter. The
// others already have the PyCFunction signature, and those marked METH_NOARGS still receive an
// unused second argument. The null entry ends the table.
PyMethodDef qlf_stream_methods[] = {
    {"close", qlf_stream_close, METH_NOARGS, "close(self)\n--\n\nClose the stream."},
    {"contents", method_cast(qlf_stream_contents), METH_VARARGS | METH_KEYWORDS,
     "contents(self, only_explicit=True)\n--\n\n"
     "Index of the stream contents.\n\n"
     "Args:\n"
     "    only_explicit (bool): Exclude automatically included dependencies.\n\n"
     "Returns:\n"
     "    dict: \"components\", the set of component names, and\n"
     "    \"technologies\", the set of (name, version) tuples."},
    {"load_component", method_cast(qlf_stream_load_component), METH_VARARGS | METH_KEYWORDS,
     "load_component(self, name=None, only_explicit=True)\n--\n\n"
     "Load components from this stream.\n\n"
     "Args:\n"
     "    name (str): Name of the components to load (all by default).\n"
     "    only_explicit (bool): Exclude automatically included dependencies.\n"
     "      Ignored when 'name' is given.\n\n"
     "Returns:\n"
     "    list[Component]: Loaded components."},
    {"load_technology", method_cast(qlf_stream_load_technology), METH_VARARGS | METH_KEYWORDS,
     "load_technology(self, name=None, version=None, only_explicit=True)\n--\n\n"
     "Load technologies from this stream.\n\n"
     "Args:\n"
     "    name (str): Technology name (any by default).\n"
     "    version (str): Technology version (any by default).\n"
     "    only_explicit (bool): Exclude automatically included dependencies.\n"
     "      Ignored when both 'name' and 'version' are given.\n\n"
     "Returns:\n"
     "    list[Technology]: Loaded technologies."},
    {"write", qlf_stream_write, METH_VARARGS,
     "write(self, *args)\n--\n\n"
     "Write objects to this qlf stream file.\n\n"
     "Accepts all the package's objects, serializable objects of the\n"
     "simulation package and many native Python and NumPy values.\n\n"
     "Returns:\n"
     "    This stream."},
    {"data", qlf_stream_data, METH_NOARGS,
     "data(self)\n--\n\n"
     "List of all objects stored in the qlf stream file.\n\n"
     "Returns:\n"
     "    list: The objects written explicitly, in the order in which they\n"
     "    were stored."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes config read only, so assigning to it raises AttributeError.
PyGetSetDef qlf_stream_getset[] = {
    {"properties", qlf_stream_get_properties, qlf_stream_set_properties, properties_doc, nullptr},
    {"_id", qlf_stream_get_id, qlf_stream_set_id, id_doc, nullptr},
    {"config", qlf_stream_get_config, nullptr,
     "dict[str, object] | None: Configuration present in qlf files (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython reads the first line up to the -- marker as the text signature, which help() and inspect
// show, and leaves it out of __doc__. The name there has to match the last part of tp_name.
constexpr const char* qlf_stream_doc =
    "QlfStream(filename, mode=\"r\", set_config=True)\n--\n\n"
    "Create a QlfStream object for writing or loading qlf files.\n\n"
    "Args:\n"
    "    filename (str | bytes | os.PathLike): Name of the qlf file.\n"
    "    mode (str): \"r\" or \"w\" for reading or writing.\n"
    "    set_config (bool): With mode \"r\", set the configuration with the\n"
    "      values loaded from the file.\n\n"
    "A file opened for writing is written beside its target and takes its\n"
    "place when the stream is closed.\n\n"
    "Example:\n"
    "    >>> with_stream = QlfStream(\"design.qlf\", \"w\")\n"
    "    >>> with_stream.write(component, technology).close()";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so instances have exactly the
// layout of QlfStreamObject. Designated initializers must follow the order in which CPython
// declares the fields, and the head macro brings its own trailing comma.
PyTypeObject qlf_stream_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelphane.QlfStream",
    .tp_basicsize = sizeof(QlfStreamObject),
    .tp_dealloc = qlf_stream_dealloc,
    .tp_repr = qlf_stream_text<true>,
    .tp_str = qlf_stream_text<false>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = qlf_stream_doc,
    .tp_methods = qlf_stream_methods,
    .tp_getset = qlf_stream_getset,
    .tp_init = qlf_stream_init,
    .tp_new = qlf_stream_new,
};
#pragma GCC diagnostic pop

// Runs during static initialization and passes on only the type's address and name; no Python call
// is made in this file at that point.
RegisterType register_qlf_stream({.type = &qlf_stream_type, .name = "QlfStream"});

}  // namespace

}  // namespace zelk::python
