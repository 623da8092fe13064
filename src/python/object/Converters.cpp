/*
 * Turns Python arguments into the dicts, sequences and number vectors the bindings work with, and
 * JSON values back into Python objects. The vector readers copy a plain 1-D NumPy array whole and
 * go through anything else item by item. Public wrappers run those readers under guarded and keep
 * the result outside the call. Failure travels as a pending Python error, so a null or an empty
 * vector alone does not tell a caller whether something went wrong. The functions use the Python C
 * API throughout, so the calling thread must hold the interpreter.
 */
#include "object/Converters.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/PyNative.hpp"
#include "object/SequenceCopies.hpp"
#include "object/Config.hpp"

namespace zelk::python {

namespace {

constexpr const char* memo_not_dict = "Deepcopy memo must be a dictionary.";

// PyDict_GetItemString with the key strings of the few names in use made
// once: builders look their defaults up on every call.
PyObject* dict_item(PyObject* dict, const char* name) {
    struct Key {
        std::string name;
        PyRef key;
    };
    static std::vector<Key> keys;
    // Names are compared by content, so equal strings at different addresses share one key object.
    for (const Key& entry : keys)
        if (entry.name == name) return PyDict_GetItem(dict, entry.key.get());
    // The cache stops growing at 16 names; a seventeenth is still found, through a key made for
    // that one lookup.
    if (keys.size() >= 16) return PyDict_GetItemString(dict, name);
    PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
    if (!key) {
        // Without this, a null meaning "absent" would leave an error pending, and a lookup that is
        // not required must end with none.
        PyErr_Clear();
        return nullptr;
    }
    keys.push_back({name, key});
    return PyDict_GetItem(dict, key.get());
}

}  // namespace

// The group's own entry wins over the top-level one. With {"a": {"x": 1}, "x": 2}, name "x" gives
// 1 for group "a" and 2 for group "b" or a null group. A stored None counts as found and is
// returned as None.
PyObject* config_default_kwarg(const char* name, const char* group, bool required) {
    // Held: a lookup may compare keys with Python code, during which another
    // thread may set the configuration's dict or change the group's.
    PyRef kwargs = PyRef::steal(
        zelk::config.default_kwargs ? PyNative::get_object(zelk::config.default_kwargs, true) : nullptr);
    if (!kwargs) {
        // A configuration that cannot be read is treated as one without defaults, so only
        // `required` decides whether the caller gets an error.
        PyErr_Clear();
    } else if (PyDict_Check(kwargs.get())) {
        if (group) {
            // The group's dict gets its own reference because the lookup of `name` inside it may
            // run Python code that removes it from the outer dict.
            PyRef group_dict = PyRef::borrow(dict_item(kwargs.get(), group));
            if (group_dict && PyDict_Check(group_dict.get())) {
                PyObject* value = dict_item(group_dict.get(), name);
                // The lookup result is borrowed from the dict, so a new reference is taken before
                // group_dict and kwargs are released on return.
                if (value) return Py_NewRef(value);
            }
        }
        PyObject* value = dict_item(kwargs.get(), name);
        if (value) return Py_NewRef(value);
    }
    if (required) {
        if (group)
            PyErr_Format(PyExc_RuntimeError,
                         "Please set 'config.default_kwargs[\"%s\"][\"%s\"]' or 'config.default_kwargs[\"%s\"]' "
                         "before trying to use it.",
                         group, name, name);
        else
            PyErr_Format(PyExc_RuntimeError, "Please set 'config.default_kwargs[\"%s\"]' before trying to use it.",
                         name);
    }
    return nullptr;
}

PyObject* config_get_setting(const char* name) {
    PyRef module = PyRef::steal(PyImport_ImportModule("zelphane._config"));
    if (!module) return nullptr;
    return PyObject_CallMethod(module.get(), "get_setting", "s", name);
}

bool reject_delete(PyObject* value, const char* name) {
    // CPython calls an attribute setter with a null value for `del obj.attr`, so null means
    // deletion here and None is an ordinary value.
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Cannot delete the '%s' attribute.", name);
    return true;
}

PyObject* dict_from_setter_value(PyObject* value, const char* name) {
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
        return nullptr;
    }
    // Null without an error stands for "nothing set", so a setter must check PyErr_Occurred before
    // taking null as a failure.
    if (PyDict_Size(value) == 0) return nullptr;
    return Py_NewRef(value);
}

PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"memo", nullptr};
    PyObject* memo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__deepcopy__", const_cast<char**>(keywords), &memo))
        return nullptr;
    // Absence and None both yield a fresh dict, so on success the caller has a dict to pass on as
    // the memo of nested copies.
    if (!memo || memo == Py_None) return PyDict_New();
    if (!PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, memo_not_dict);
        return nullptr;
    }
    return Py_NewRef(memo);
}

// Unlike parse_deepcopy_memo, this refuses None as a memo: only a null pointer means that no memo
// is passed on.
PyObject* call_deepcopy(PyObject* object, PyObject* memo) {
    if (memo && !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, memo_not_dict);
        return nullptr;
    }
    // The function held by orthovex_classes() is preferred; the copy module is imported only when
    // that one is null. The local PyRef keeps it alive during the call, which can run arbitrary
    // __deepcopy__ methods.
    PyRef deepcopy = orthovex_classes().deepcopy;
    if (!deepcopy) {
        PyRef copy = PyRef::steal(PyImport_ImportModule("copy"));
        if (!copy) return nullptr;
        deepcopy = PyRef::steal(PyObject_GetAttrString(copy.get(), "deepcopy"));
        if (!deepcopy) return nullptr;
    }
    if (memo) return PyObject_CallFunctionObjArgs(deepcopy.get(), object, memo, nullptr);
    return PyObject_CallOneArg(deepcopy.get(), object);
}

// Containers are built depth first. A failure below returns null with its error pending, and each
// level then drops its partly built container and passes the null up.
PyObject* json_to_python(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: Py_RETURN_NONE;
        case Type::boolean: return PyBool_FromLong(value.get<bool>());
        case Type::number_integer: return PyLong_FromLongLong(value.get<int64_t>());
        // Unsigned numbers need their own branch: 18446744073709551615 fits uint64_t but would
        // come out as -1 through int64_t.
        case Type::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
        case Type::number_float: return PyFloat_FromDouble(value.get<double>());
        case Type::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Bytes that are not valid UTF-8 become lone surrogates instead of an error, for
            // example 0xFF becomes U+DCFF. Encoding with the same handler gives the bytes back.
            return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
        }
        case Type::array: {
            // Deep nesting raises RecursionError here rather than exhausting the C stack. Once
            // this call succeeds, each path must reach Py_LeaveRecursiveCall, which is why the
            // loop breaks instead of returning.
            if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
            PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
            Py_ssize_t i = 0;
            for (const auto& item : value) {
                if (!list) break;
                PyObject* converted = json_to_python(item);
                if (!converted) {
                    // Slots not filled yet are null, which list deallocation accepts, so a partly
                    // filled list can be dropped here.
                    list.reset();
                    break;
                }
                // PyList_SET_ITEM takes over the reference to `converted`, so it must not be
                // released here as well.
                PyList_SET_ITEM(list.get(), i++, converted);
            }
            Py_LeaveRecursiveCall();
            return list.release();
        }
        case Type::object: {
            if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
            PyRef dict = PyRef::steal(PyDict_New());
            for (auto it = value.begin(); dict && it != value.end(); ++it) {
                const std::string& key = it.key();
                PyRef name = PyRef::steal(
                    PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogateescape"));
                PyRef converted = name ? PyRef::steal(json_to_python(it.value())) : PyRef();
                // PyDict_SetItem takes references of its own, so both PyRefs may let go after each
                // round. An empty `converted` also covers a key that failed to decode; resetting
                // the dict ends the loop.
                if (!converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) dict.reset();
            }
            Py_LeaveRecursiveCall();
            return dict.release();
        }
        default:
            PyErr_SetString(PyExc_RuntimeError, "Unsupported JSON value.");
            return nullptr;
    }
}

// The shortcuts take exact types only, because a subclass of tuple or list may define its own
// iteration; such a value goes through sequence_list.
PyRef fast_sequence(PyObject* value, const char* message, bool accepted) {
    if (!accepted) {
        PyErr_SetString(PyExc_TypeError, message);
        return {};
    }
    if (PyTuple_CheckExact(value)) return PyRef::borrow(value);
    if (PyList_CheckExact(value)) return list_items_tuple(value);
    PyRef items = sequence_list(value);
    if (!items) raise_conversion_error(PyExc_TypeError, "%s", message);
    return items;
}

bool set_owned_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef held = PyRef::steal(value);
    // A null value stops the test before the dict is touched, leaving its error pending. Otherwise
    // the dict adds its own reference and `held` drops the one passed in.
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

bool conversion_is_final() {
    // Needs a pending exception, as PyErr_ExceptionMatches inspects the current one. Subclasses
    // match too, so a UnicodeDecodeError counts as final through ValueError.
    return PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

namespace {

void read_complex_vector(PyObject* object, const char* name, bool required, std::vector<std::complex<double>>& result) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return;
    }
    if (PyArray_Check(object)) {
        auto array = reinterpret_cast<PyArrayObject*>(object);
        int type = PyArray_TYPE(array);
        if (PyArray_NDIM(array) == 1 && (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) ||
                                         PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type))) {
            // The converted array is contiguous and aligned, so even a strided view such as a[::2]
            // can be copied in one block below. FORCECAST admits narrowing, for instance from long
            // double.
            PyRef converted = PyRef::steal(PyArray_FROM_OTF(object, NPY_CDOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
            if (converted) {
                auto values = reinterpret_cast<PyArrayObject*>(converted.get());
                npy_intp size = PyArray_SIZE(values);
                if (!reserve_items(result, size, name)) return;
                result.resize(static_cast<size_t>(size));
                // An empty vector may have a null data pointer, which memcpy must not receive even
                // for zero bytes. The block copy works because NPY_CDOUBLE and
                // std::complex<double> both hold the real part followed by the imaginary one.
                if (size > 0) std::memcpy(result.data(), PyArray_DATA(values), static_cast<size_t>(size) * sizeof(result[0]));
                return;
            }
            if (!clear_conversion_failure()) return;
        }
    }
    // Arrays that skipped the block copy, such as those of dtype object, are read here as ordinary
    // sequences. -1 covers both a value that is no sequence and one whose length cannot be taken.
    Py_ssize_t size = PySequence_Check(object) ? PySequence_Size(object) : -1;
    if (size < 0) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of numbers.", name);
        return;
    }
    if (!reserve_items(result, size, name)) return;
    for (Py_ssize_t i = 0; i < size; ++i) {
        // The length is taken once, while converting an item can run Python code. If the sequence
        // shrinks meanwhile, this fetch fails and is reported with its index.
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        if (!item) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return;
        }
        // Rows of a 2-D array end here, as does a one-element array such as np.array([1.0]). A
        // zero-dimensional array passes on to the number conversion.
        if (PyArray_Check(item.get()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item.get())) >= 1) {
            raise_conversion_error(PyExc_RuntimeError, "Cannot convert array '%s[%zd]' to complex number.", name, i);
            return;
        }
        Py_complex value = PyComplex_AsCComplex(item.get());
        // -1.0 is both the error marker and a legitimate real part, so only the pending exception
        // tells them apart.
        if (value.real == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return;
        }
        result.emplace_back(value.real, value.imag);
    }
}

void read_double_vector(PyObject* object, const char* name, bool required, std::vector<double>& result) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return;
    }
    if (PyArray_Check(object)) {
        auto array = reinterpret_cast<PyArrayObject*>(object);
        int type = PyArray_TYPE(array);
        // Complex arrays are kept out of the block copy, where the forced cast would drop
        // imaginary parts. They fall through to the item loop, which refuses the first complex
        // item.
        if (PyArray_NDIM(array) == 1 &&
            (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type))) {
            PyRef converted =
                PyRef::steal(PyArray_FROM_OTF(object, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST));
            if (!converted) return;
            auto values = reinterpret_cast<PyArrayObject*>(converted.get());
            auto data = static_cast<const double*>(PyArray_DATA(values));
            if (!reserve_items(result, PyArray_SIZE(values), name)) return;
            result.assign(data, data + PyArray_SIZE(values));
            return;
        }
    }
    Py_ssize_t size = PySequence_Check(object) ? PySequence_Size(object) : -1;
    if (size < 0) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of numbers.", name);
        return;
    }
    if (!reserve_items(result, size, name)) return;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        if (!item) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return;
        }
        bool complex_array = PyArray_Check(item.get()) &&
                             PyTypeNum_ISCOMPLEX(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(item.get())));
        // Three forms of complex need testing: Python's own type and its subclasses, NumPy scalars
        // such as complex64 that do not derive from it, and zero-dimensional complex arrays.
        // Arrays with dimensions get the message below instead.
        if (PyComplex_Check(item.get()) || PyArray_IsScalar(item.get(), ComplexFloating) ||
            (complex_array && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item.get())) == 0)) {
            raise_conversion_error(PyExc_RuntimeError, "Expected real values. '%s[%zd]' is complex.", name, i);
            return;
        }
        if (PyArray_Check(item.get()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item.get())) >= 1) {
            raise_conversion_error(PyExc_RuntimeError, "Cannot convert array '%s[%zd]' to number.", name, i);
            return;
        }
        double value = PyFloat_AsDouble(item.get());
        if (value == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return;
        }
        result.push_back(value);
    }
}

}  // namespace

std::vector<std::complex<double>> complex_vector_from_object(PyObject* object, const char* name, bool required) {
    std::vector<std::complex<double>> result;
    guarded([&] { read_complex_vector(object, name, required, result); });
    return result;
}

std::vector<double> parse_double_vector(PyObject* object, const char* name, bool required) {
    std::vector<double> result;
    guarded([&] { read_double_vector(object, name, required, result); });
    return result;
}

std::vector<double> double_vector_from_object(PyObject* object, const char* name, bool required) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return {};
    }
    // Arrays are excluded because ndarray supports the number protocol too and would be taken for
    // a single value. So 2.5 gives {2.5}, while np.array([1, 2]) goes on and gives {1.0, 2.0}.
    if (PyNumber_Check(object) && !PyArray_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {};
        }
        return {value};
    }
    return parse_double_vector(object, name, required);
}

}  // namespace zelk::python
