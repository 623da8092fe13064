/*
 * Keeps a function name, a keyword dict and a list of random variables as Python objects behind
 * the core's parametric data interface. Core code copies, compares, writes and reads them through
 * the virtual methods, which take the interpreter lock before they run Python code. Python
 * attributes go through the free getters and setters, and the setters create the record when a
 * value is first accepted. The file methods report through an ErrorHandler, while the attribute
 * functions and call_registered_function leave a Python exception pending.
 */
#include <cctype>
#include "object/PyParametricData.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "files/NativeValueCodec.hpp"
#include "files/Qlf6PythonValues.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/RandomVariableFiles.hpp"
#include "object/Config.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/JsonTree.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/PyRandomVariable.hpp"
#include "object/RandomVariableObject.hpp"
#include "object/Registry.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// These bits tell the reader which parts follow the flag byte. Files depend on the values: a
// record with a name and a list but no keywords starts with 0x01 | 0x04 = 0x05.
constexpr uint8_t function_flag = 0x01;
constexpr uint8_t kwargs_flag = 0x02;
constexpr uint8_t random_variables_flag = 0x04;
constexpr const char* kwargs_keys_message = "'parametric_kwargs' keys must be str.";
constexpr const char* items_message = "'random_variables' items must be RandomVariable instances.";

// A null reference and None both count as absent, so a member set to None is written and compared
// like one never set.
bool present(const PyRef& object) { return object && object.get() != Py_None; }

// UTF-8 text of a str; false (error recorded) otherwise.
bool utf8_text(PyObject* object, std::string& text, const char* message, ErrorHandler& error) {
    Py_ssize_t size = 0;
    // The conversion can fail even for a str, for example one with a lone surrogate, so both
    // failures share the path below.
    const char* utf8 = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
    if (!utf8) {
        // The failure goes to the handler, so no Python exception may stay pending beside it.
        PyErr_Clear();
        error.error(message);
        return false;
    }
    // The explicit size keeps null characters inside the text.
    text.assign(utf8, static_cast<size_t>(size));
    return true;
}

// Strict decoding: malformed bytes give a null result and a recorded error instead of replacement
// characters.
PyRef decode_utf8(const std::string& text, ErrorHandler& error) {
    PyRef result = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!result) {
        PyErr_Clear();
        error.error("Invalid parametric function name: not UTF-8 text.");
    }
    return result;
}

// Index of the first item of `list` that is not a RandomVariable; -1 when all are.
Py_ssize_t first_other_item(PyObject* list) {
    // The argument must already be known to be a list, since the macros do not check it. An empty
    // list gives -1, and [variable, 3] gives 1.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!is_random_variable(PyList_GET_ITEM(list, i))) return i;
    return -1;
}

// Python == of two optional values, an absent one standing for `empty`.
int equal_or_empty(const PyRef& a, const PyRef& b, PyObject* (*empty)()) {
    // Returns 1 for equal, 0 for different and -1 with a Python exception. With new_dict as the
    // default, an absent dict equals {} and differs from {"a": 1}.
    if (!present(a) && !present(b)) return 1;
    PyRef left = present(a) ? a : PyRef::steal(empty());
    PyRef right = present(b) ? b : PyRef::steal(empty());
    if (!left || !right) return -1;
    return PyObject_RichCompareBool(left.get(), right.get(), Py_EQ);
}

PyObject* new_dict() { return PyDict_New(); }
PyObject* new_list() { return PyList_New(0); }
PyObject* new_none() { return Py_NewRef(Py_None); }

// The prototype stays empty; the read methods are called on it and return new records.
RegisterPrototype parametric_data_prototype(
    [] { zelk::config.parametric_data_prototype = std::make_shared<PyParametricData>(); });

}  // namespace

// Like native values, a record may be released by core code that does not hold the interpreter
// lock, so the references are dropped through the helper.
PyParametricData::~PyParametricData() { drop_references(function, kwargs, random_variables); }

std::shared_ptr<zelk::ParametricData> PyParametricData::copy(bool deep, DeepCopyMap& memo) const {
    // A shallow copy is a new record around the same three Python objects, so a change inside the
    // dict or list shows in both records.
    if (!deep) return std::make_shared<PyParametricData>(function, kwargs, random_variables);
    GilScope gil;
    // Python code must not be started with an exception already pending, for example one left by
    // an earlier step of the same copy.
    if (PyErr_Occurred()) return nullptr;
    // Held: copying runs Python code, during which another thread may set
    // the members. The names shadow the members on purpose.
    const PyRef kwargs = this->kwargs, random_variables = this->random_variables;
    PyRef kwargs_copy, variables_copy;
    // Both members are copied with one memo, so an object reachable from the dict and from the
    // list is copied once and stays shared.
    if (kwargs && !(kwargs_copy = PyRef::steal(deepcopy_python_value(kwargs.get(), memo)))) return nullptr;
    if (random_variables &&
        !(variables_copy = PyRef::steal(deepcopy_python_value(random_variables.get(), memo))))
        return nullptr;
    // The function is a name, and a str cannot change, so the copy can share it.
    return std::make_shared<PyParametricData>(function, std::move(kwargs_copy), std::move(variables_copy));
}

bool PyParametricData::equals(const std::shared_ptr<zelk::ParametricData>& other, ErrorHandler& error) const {
    // A null pointer or a record of another class compares as different, with no error recorded.
    auto data = dynamic_cast<const PyParametricData*>(other.get());
    if (!data) return false;
    // Comes before the interpreter check, so a record equals itself even after shutdown.
    if (data == this) return true;
    if (interpreter_gone("Parametric data", error)) return false;
    GilScope gil;
    int equal = equal_or_empty(function, data->function, new_none);
    // Each step runs only while the parts so far are equal; a difference (0) or a failure (-1)
    // skips the rest and keeps its value for the checks below.
    if (equal > 0) equal = equal_or_empty(kwargs, data->kwargs, new_dict);
    if (equal > 0) equal = equal_or_empty(random_variables, data->random_variables, new_list);
    if (equal < 0) python_error_to_handler("Unable to compare parametric data: ", error);
    return equal > 0;
}

bool PyParametricData::write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Parametric data", error)) return false;
    GilScope gil;
    // Held for the whole write: writing a value runs Python code, during
    // which another thread may set the members. The names shadow the members
    // on purpose: the writer reads only these.
    const PyRef function = this->function, kwargs = this->kwargs, random_variables = this->random_variables;
    // Computed once from the held references, so the flag byte and the parts written after it
    // cannot disagree.
    const uint8_t flags = (present(function) ? function_flag : 0) | (present(kwargs) ? kwargs_flag : 0) |
                          (present(random_variables) ? random_variables_flag : 0);
    std::string name;
    // The name is converted before the first byte goes out, so a bad name leaves the stream
    // untouched.
    if ((flags & function_flag) &&
        !utf8_text(function.get(), name, "'parametric_function' must be a string or None.", error))
        return false;
    write_u8(out, flags);
    if (flags & function_flag) write_string(out, name);
    // The order name, dict, list is part of the format; read_qlf reads the parts in the same
    // order.
    if ((flags & kwargs_flag) && !native_value_write_qlf(kwargs.get(), out, stream, error)) return false;
    if ((flags & random_variables_flag) && !native_value_write_qlf(random_variables.get(), out, stream, error))
        return false;
    return true;
}

std::shared_ptr<zelk::ParametricData> PyParametricData::read_qlf(QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Parametric data", error)) return nullptr;
    // The flag byte and the name are plain stream data and need no interpreter lock, so they are
    // read before it is taken.
    const uint8_t flags = stream.read_u8();
    std::string name;
    if (flags & function_flag) name = stream.read_string();
    // One check covers both reads above. Unknown bits are refused, since the length of what they
    // announce is not known: flags 0x09 leaves 0x08 after the mask and fails.
    if (!stream.good() || (flags & ~(function_flag | kwargs_flag | random_variables_flag))) {
        error.error("Truncated or corrupted parametric data in qlf stream.");
        return nullptr;
    }
    GilScope gil;
    auto data = std::make_shared<PyParametricData>();
    if ((flags & function_flag) && !(data->function = decode_utf8(name, error))) return nullptr;
    if (flags & kwargs_flag) {
        data->kwargs = native_value_read_qlf(stream, error);
        if (!data->kwargs) return nullptr;
        // The codec can return a value of any type it supports, so the type is checked before the
        // record is handed out.
        if (!PyDict_Check(data->kwargs.get())) {
            error.error("Invalid parametric data: keyword arguments are not a dictionary.");
            return nullptr;
        }
    }
    if (flags & random_variables_flag) {
        data->random_variables = native_value_read_qlf(stream, error);
        if (!data->random_variables) return nullptr;
        // The list check must come first, because first_other_item uses unchecked list macros.
        if (!PyList_Check(data->random_variables.get()) || first_other_item(data->random_variables.get()) >= 0) {
            error.error("Invalid parametric data: random variables are not a list of RandomVariable instances.");
            return nullptr;
        }
    }
    return data;
}

std::shared_ptr<zelk::ParametricData> PyParametricData::read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Parametric data", error)) return nullptr;
    GilScope gil;
    auto data = std::make_shared<PyParametricData>();
    // The old format holds the three slots in this order. No type is checked here, so the writers
    // and getters test the members themselves.
    for (PyRef* slot : {&data->function, &data->kwargs, &data->random_variables})
        if (!read_qlf6_slot(stream, *slot, error)) return nullptr;
    return data;
}

bool PyParametricData::write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const {
    if (interpreter_gone("Parametric data", error)) return false;
    GilScope gil;
    // Held for the whole write, as write_qlf holds them.
    const PyRef function = this->function, kwargs = this->kwargs, random_variables = this->random_variables;
    // Built apart from the output, which is changed only by the swap at the end; on failure the
    // caller's value stays as it was.
    JsonTree result = nlohmann::json::object();
    // All three keys are always present, null for an absent part, because read_json looks each one
    // up with at().
    json_set(result, "function", nullptr);
    json_set(result, "kwargs", nullptr);
    json_set(result, "random_variables", nullptr);
    if (present(function)) {
        std::string name;
        if (!utf8_text(function.get(), name, "'parametric_function' must be a string or None.", error)) return false;
        json_set(result, "function", std::move(name));
    }
    if (present(kwargs)) {
        if (!PyDict_Check(kwargs.get())) {
            error.error("Value assigned to 'parametric_kwargs' must be a dictionary.");
            return false;
        }
        // A snapshot: writing a value may run Python code that changes the dict.
        PyRef items = PyRef::steal(PyDict_Items(kwargs.get()));
        if (!items) {
            python_error_to_handler("Unable to serialize parametric data: ", error);
            return false;
        }
        // Keywords are stored as an array of pairs, which keeps the dict's order: {"b": 1, "a": 2}
        // gives the pair for "b" first, each value in the codec's encoding.
        JsonTree entries = nlohmann::json::array();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            // Borrowed from the tuples of the snapshot, so key and value stay alive even when the
            // dict drops them meanwhile.
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
            std::string name;
            if (!utf8_text(key, name, kwargs_keys_message, error)) return false;
            JsonTree encoded;
            if (!native_value_write_json(value, encoded, store, error)) return false;
            json_append(entries, json_array(std::move(name), std::move(encoded)));
        }
        json_set(result, "kwargs", std::move(entries));
    }
    if (present(random_variables)) {
        // Checked before the snapshot is made, as the loop below casts each item without a check
        // of its own.
        if (!PyList_Check(random_variables.get()) || first_other_item(random_variables.get()) >= 0) {
            error.error(items_message);
            return false;
        }
        // A snapshot of the list, as of the dict above.
        PyRef variables = sequence_list(random_variables.get());
        if (!variables) {
            python_error_to_handler("Unable to serialize parametric data: ", error);
            return false;
        }
        JsonTree items = nlohmann::json::array();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(variables.get()); ++i) {
            // A shared pointer of its own keeps the core variable alive while it is written,
            // whatever happens to the Python object's link.
            const std::shared_ptr<zelk::RandomVariable> core =
                as_core_object<zelk::RandomVariable>(PyList_GET_ITEM(variables.get(), i))->core;
            if (!core) {
                error.error(items_message);
                return false;
            }
            JsonTree item = json_write(store, *core, error);
            // A null result means that the item could not be written, so the whole record fails.
            if (item.is_null()) return false;
            json_append(items, std::move(item));
        }
        json_set(result, "random_variables", std::move(items));
    }
    // Reached only when every part has been encoded.
    out.swap(result);
    return true;
}

std::shared_ptr<zelk::ParametricData> PyParametricData::read_json(const nlohmann::json& in, Store& store,
                                                                  ErrorHandler& error) const {
    if (interpreter_gone("Parametric data", error)) return nullptr;
    // at() throws when the key is missing, so null is the only way to mark a part as absent.
    const nlohmann::json& function_json = in.at("function");
    const nlohmann::json& kwargs_json = in.at("kwargs");
    const nlohmann::json& variables_json = in.at("random_variables");
    GilScope gil;
    auto data = std::make_shared<PyParametricData>();
    if (!function_json.is_null() &&
        !(data->function = decode_utf8(function_json.get_ref<const std::string&>(), error)))
        return nullptr;
    if (!kwargs_json.is_null()) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const nlohmann::json& entry : kwargs_json) {
            // The size is tested before entry[0] and entry[1] are used, since indexing a const
            // array out of range is undefined.
            if (!entry.is_array() || entry.size() != 2) {
                error.error("Invalid parametric data: a keyword argument is not a [name, value] pair.");
                return nullptr;
            }
            PyRef name = decode_utf8(entry[0].get_ref<const std::string&>(), error);
            if (!name) return nullptr;
            PyRef value = native_value_read_json(entry[1], store, error);
            if (!value) return nullptr;
            // Entries are inserted in file order, which restores the order of the dict. When a
            // name occurs twice, the later value replaces the earlier one.
            if (PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) {
                python_error_to_handler("Invalid parametric data: ", error);
                return nullptr;
            }
        }
        // Assigned only when complete. An empty array gives an empty dict, while null leaves the
        // member unset.
        data->kwargs = std::move(dict);
    }
    if (!variables_json.is_null()) {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const nlohmann::json& item : variables_json) {
            // The null pointer carries no object; its type alone selects the json_read overload
            // for random variables.
            auto variable = json_read(store, item, error, static_cast<zelk::RandomVariable*>(nullptr));
            if (!variable) return nullptr;
            // The list holds Python objects, so each core variable is turned into one before it is
            // appended.
            PyRef object = PyRef::steal(get_random_variable_object(variable));
            if (!object || PyList_Append(list.get(), object.get()) < 0) {
                python_error_to_handler("Invalid parametric data: ", error);
                return nullptr;
            }
        }
        data->random_variables = std::move(list);
    }
    return data;
}

// Gives the name for core code and never fails: an absent function, a value that is not a str and
// text without a UTF-8 form all give an empty string.
std::string PyParametricData::function_name() const {
    // The finalized test must come before GilScope, because the lock cannot be taken once the
    // interpreter has finished.
    if (!function || python_finalized) return {};
    GilScope gil;
    if (!PyUnicode_Check(function.get())) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(function.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Attributes of the parametric types

PyParametricData* py_parametric_data(std::shared_ptr<zelk::ParametricData>& data) {
    // Creates the record in the caller's slot on first use. The result is borrowed from that slot
    // and is valid only while the slot keeps the record.
    if (!data) data = std::make_shared<PyParametricData>();
    auto* result = dynamic_cast<PyParametricData*>(data.get());
    if (!result) PyErr_SetString(PyExc_RuntimeError, "Parametric data of another kind cannot be used from Python.");
    return result;
}

namespace {

// For reading only: unlike py_parametric_data it neither creates a record nor sets an exception,
// so a getter leaves an object without data unchanged.
const PyParametricData* existing(const std::shared_ptr<zelk::ParametricData>& data) {
    return dynamic_cast<const PyParametricData*>(data.get());
}

}  // namespace

PyObject* parametric_function_getter(const std::shared_ptr<zelk::ParametricData>& data) {
    const PyParametricData* record = existing(data);
    return record && record->function ? record->function.new_ref() : Py_NewRef(Py_None);
}

int parametric_function_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value) {
    if (reject_delete(value, "parametric_function")) return -1;
    // The value is checked before the record is fetched, so a refused assignment neither creates a
    // record nor changes the old name.
    if (value != Py_None && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'parametric_function' must be a string or None.");
        return -1;
    }
    PyParametricData* record = py_parametric_data(data);
    if (!record) return -1;
    // None is stored as a null reference, which the getter turns back into None.
    record->function = value == Py_None ? PyRef() : PyRef::borrow(value);
    return 0;
}

PyObject* parametric_kwargs_getter(const std::shared_ptr<zelk::ParametricData>& data) {
    const PyParametricData* record = existing(data);
    // The stored dict itself is returned, so changes made to it reach the record. The new dict
    // given otherwise is not stored, and changes to it stay outside the record.
    if (record && record->kwargs && PyDict_Check(record->kwargs.get())) return record->kwargs.new_ref();
    return PyDict_New();
}

int parametric_kwargs_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value) {
    if (reject_delete(value, "parametric_kwargs")) return -1;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary.");
        return -1;
    }
    PyParametricData* record = py_parametric_data(data);
    if (!record) return -1;
    // Keeps the caller's dict and not a copy, so later changes on either side are shared. Keys are
    // not checked here; write_json refuses one that is not a str.
    record->kwargs = value == Py_None ? PyRef() : PyRef::borrow(value);
    return 0;
}

PyObject* random_variables_getter(const std::shared_ptr<zelk::ParametricData>& data,
                                  const std::shared_ptr<BaseType>& owner) {
    const PyParametricData* record = existing(data);
    // This empty list is not stored either, so appending to it does not change the record.
    if (!record || !record->random_variables) return PyList_New(0);
    PyObject* list = record->random_variables.get();
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "'random_variables' must be a list.");
        return nullptr;
    }
    // The stored list can be changed from Python after it was handed out, so its items are checked
    // on every read.
    if (Py_ssize_t index = first_other_item(list); index >= 0) {
        PyErr_Format(PyExc_TypeError, "Item 'random_variables[%zd]' is not a RandomVariable instance.", index);
        return nullptr;
    }
    // Each read sets the parent of the items again, which also covers variables that were appended
    // since the last read. Without an owner the parents stay as they are.
    if (owner) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            auto* variable =
                dynamic_cast<PyRandomVariable*>(as_core_object<zelk::RandomVariable>(PyList_GET_ITEM(list, i))->core.get());
            if (variable) variable->parent = owner;
        }
    }
    return Py_NewRef(list);
}

int random_variables_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value) {
    if (reject_delete(value, "random_variables")) return -1;
    PyRef list;
    if (value != Py_None) {
        // A str is a sequence too and is refused by name; otherwise "" would pass as an empty
        // list, having no item to fail the check.
        if (!PySequence_Check(value) || PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "'random_variables' must be a sequence of RandomVariable instances.");
            return -1;
        }
        // The items are taken into a list first, so the check and the record see the same items
        // even if the caller's sequence changes later.
        list = sequence_list(value);
        if (!list) return -1;
        if (Py_ssize_t index = first_other_item(list.get()); index >= 0) {
            PyErr_Format(PyExc_TypeError, "Item 'random_variables[%zd]' is not a RandomVariable instance.", index);
            return -1;
        }
    }
    PyParametricData* record = py_parametric_data(data);
    if (!record) return -1;
    // None arrives here as a null reference and clears the member; the getter then returns a new
    // empty list.
    record->random_variables = std::move(list);
    return 0;
}

// Calls the function that the registry holds under the stored name. Returns its result, or null
// with a Python exception. The name is handed out once the parametric data is accepted, so the
// caller has it even when the lookup or the call fails.
PyRef call_registered_function(PyObject* registry, const zelk::ParametricData* data, const char* kind,
                               PyObject* args, PyObject* kwargs, PyRef& name) {
    std::string Kind = kind;
    // Only for a message that starts with the word: "cell" becomes "Cell". The cast is needed
    // because toupper is undefined for negative char values.
    if (!Kind.empty()) Kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Kind[0])));
    if (!registry || !PyDict_Check(registry)) {
        PyErr_Format(PyExc_RuntimeError, "%s registry is invalid.", Kind.c_str());
        return PyRef();
    }
    auto parametric = dynamic_cast<const PyParametricData*>(data);
    // A stored dict is required, even an empty one; a record with a name but no keywords counts as
    // missing data.
    if (!parametric || !parametric->function || parametric->function.get() == Py_None || !parametric->kwargs ||
        !PyDict_Check(parametric->kwargs.get())) {
        PyErr_Format(PyExc_RuntimeError, "Missing parametric data in %s.", kind);
        return PyRef();
    }
    // Both held: Python code run from here on (the dict's copy may start a
    // finaliser) may give the object other parametric data.
    name = parametric->function;
    const PyRef stored_kwargs = parametric->kwargs;
    // The lookup result is borrowed from the registry, so a reference is taken: the function must
    // survive its entry being replaced during the call.
    PyRef function = PyRef::borrow(PyDict_GetItemWithError(registry, name.get()));
    if (!function) {
        // A lookup that failed, for example in hashing or comparing keys, keeps its own exception;
        // only a plain miss gets this message.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Parametric %s function not found in %s registry.", kind, kind);
        return PyRef();
    }
    // Works on a copy, so the record's dict is not changed. Later steps win: stored {"w": 1, "h":
    // 2} with call keywords {"w": 3} gives w=3, h=2.
    PyRef call_kwargs = PyRef::steal(PyDict_Copy(stored_kwargs.get()));
    if (!call_kwargs || (kwargs && PyDict_Update(call_kwargs.get(), kwargs) < 0) ||
        PyDict_SetItemString(call_kwargs.get(), "use_parametric_cache", Py_False) < 0)
        return PyRef();
    return PyRef::steal(PyObject_Call(function.get(), args, call_kwargs.get()));
}

}  // namespace zelk::python
