/*
 * Exposes a native set of named value lists to Python as the mutable mapping
 * `zelphane.Properties`. A Python object and its set point at each other: the object shares
 * ownership of the set, and the set keeps a link back so that `get_properties_object` can return
 * the same Python object again. Writes are converted in full before the set is touched, and values
 * are copied out before Python objects are made from them, because either conversion can run
 * Python code that changes the set. The functions at the end connect the type to attributes of
 * other native objects.
 */
#include "object/PropertiesObject.hpp"

#include <new>
#include <string>
#include <vector>

#include "object/BaseType.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

using zelk::Properties;
using zelk::PropertyScalar;
using zelk::PropertyValue;

// Unchecked cast, so `self` must already be known to be a Properties object.
PropertiesObject* as_properties(PyObject* self) { return reinterpret_cast<PropertiesObject*>(self); }

// Installs `properties` in the object, releasing the set it held before.
void install(PropertiesObject* self, std::shared_ptr<Properties> properties) {
    // Only a link that still points here is cleared. This must happen while the old set is held,
    // as the assignment below may destroy it. `properties` may be null, which is how
    // `properties_dealloc` detaches the object.
    if (self->properties && self->properties->python_object() == self)
        self->properties->set_python_object(nullptr);
    self->properties = std::move(properties);
    if (self->properties) self->properties->set_python_object(self);
}

PyObject* allocate(PyTypeObject* type, std::shared_ptr<Properties> properties) {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    auto self = as_properties(object);
    // tp_alloc returns zeroed bytes, not a constructed shared_ptr, so one is created in place
    // before `install` reads and assigns it. `properties_dealloc` makes the matching destructor
    // call.
    new (&self->properties) std::shared_ptr<Properties>();
    install(self, std::move(properties));
    return object;
}

// Names are bytes in the core; surrogateescape keeps names that are not valid
// UTF-8 (read from layout files) round-trippable.
PyObject* text_to_python(const std::string& name) {
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape");
}

// The inverse of `text_to_python`: the bytes 66 FF read as 'f' plus the surrogate U+DCFF and
// encode back to the same two bytes. A lone surrogate outside U+DC80 to U+DCFF stands for no byte
// and fails with UnicodeEncodeError. The size is passed on, so embedded zero bytes survive.
bool text_from_python(PyObject* key, std::string& name) {
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(key, "utf-8", "surrogateescape"));
    if (!bytes) return false;
    return guarded(
        [&] { name.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))); });
}

// Looks a name up; false with no error for a missing name or a non-str key.
Properties::Map::iterator find(PropertiesObject* self, PyObject* key, bool& found) {
    found = false;
    auto& entries = self->properties->entries;
    std::string name;
    if (!PyUnicode_Check(key)) return entries.end();
    // A str that cannot be encoded also ends as not found, but with the error set; callers
    // therefore test PyErr_Occurred before they treat the name as missing.
    if (!text_from_python(key, name)) return entries.end();
    auto it = entries.find(name);
    found = it != entries.end();
    return it;
}

PyObject* scalar_to_python(const PropertyScalar& value) {
    // The case numbers are positions in the variant: integer, float, bytes. Swapping the two
    // number types there could still compile, since they convert silently, and would give wrong
    // values.
    switch (value.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(value));
        case 1: return PyFloat_FromDouble(std::get<1>(value));
        default: {
            const auto& bytes = std::get<2>(value);
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
    }
}

PyObject* value_to_python(const PropertyValue& value) {
    const auto& v = value.value();
    // Same order as in `scalar_to_python`, with a list of scalars as the fourth alternative. Such
    // a list cannot hold another list, so no recursion is needed.
    switch (v.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(v));
        case 1: return PyFloat_FromDouble(std::get<1>(v));
        case 2: {
            const auto& bytes = std::get<2>(v);
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
        default: {
            const auto& items = std::get<3>(v);
            PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
            if (!list) return nullptr;
            for (size_t i = 0; i < items.size(); ++i) {
                PyObject* item = scalar_to_python(items[i]);
                if (!item) return nullptr;
                // Takes over the reference to `item` and is meant for slots that are still empty.
                // If a later item fails, the list is released with its remaining slots null, which
                // Python allows.
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
    }
}

PyObject* values_to_python(const std::vector<PropertyValue>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = value_to_python(values[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// The entries as they are now, copied before any Python object is made from
// them: making one can run Python code (a finaliser) that changes the set or
// initialises this object again.
auto entries_of(PyObject* self) {
    const std::shared_ptr<Properties> held = as_properties(self)->properties;
    return copied_items(held->entries);
}

// A copy of the values of the entry `it` points to, which Python code may
// remove once their objects are being made; null with MemoryError.
PyObject* found_values_to_python(Properties::Map::iterator it) {
    std::vector<PropertyValue> values;
    if (!guarded([&] { values = it->second; })) return nullptr;
    return values_to_python(values);
}

bool unsupported(PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Property value of type '%s' is not supported: values must be int, float, str, bytes, or a list "
                 "of those.",
                 Py_TYPE(value)->tp_name);
    return false;
}

// The order of the tests decides the stored type. Float subclasses become doubles; bool is an int
// subclass, so True is stored as 1; other objects with __index__ count as integers; str is stored
// as its encoded bytes. Copies into `out` may throw, which the guard in `set_entry`, the root of
// these conversions, turns into a Python error.
bool scalar_from_python(PyObject* value, PropertyScalar& out) {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_Check(value) || (PyIndex_Check(value) && !PyBytes_Check(value) && !PyUnicode_Check(value))) {
        PyRef index = PyRef::steal(PyNumber_Index(value));
        if (!index) return false;
        int overflow = 0;
        // Reports a value beyond 64 bits through `overflow` instead of an exception, so the
        // message can show it: 2**63 - 1 is stored, 2**63 is refused.
        long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow) {
            PyErr_Format(PyExc_OverflowError, "Property value '%R' does not fit in a 64-bit integer.", value);
            return false;
        }
        // -1 is also a legitimate value, so it means failure only with an error set.
        if (number == -1 && PyErr_Occurred()) return false;
        out = static_cast<int64_t>(number);
        return true;
    }
    if (PyUnicode_Check(value)) {
        std::string text;
        if (!text_from_python(value, text)) return false;
        out = std::move(text);
        return true;
    }
    if (PyBytes_Check(value)) {
        out = std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        return true;
    }
    return unsupported(value);
}

// Lists are read from a tuple of their items as they are now: converting an
// item runs Python code (__index__) that may change the list.
bool value_from_python(PyObject* value, PropertyValue& out) {
    if (PyList_Check(value) || PyTuple_Check(value)) {
        PyRef items = sequence_tuple(value);
        if (!items) return false;
        Py_ssize_t size = PyTuple_GET_SIZE(items.get());
        PropertyValue::List list;
        if (!reserve_items(list, size, "value")) return false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            // Nesting stops here: assigning [1, [2, 3]] stores two values, the second a list,
            // while [1, [2, [3]]] is refused at the inner [3].
            if (PyList_Check(item) || PyTuple_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "Property list values can only hold int, float, str or bytes items.");
                return false;
            }
            PropertyScalar scalar;
            if (!scalar_from_python(item, scalar)) return false;
            list.push_back(std::move(scalar));
        }
        out = PropertyValue(std::move(list));
        return true;
    }
    PropertyScalar scalar;
    if (!scalar_from_python(value, scalar)) return false;
    out = PropertyValue(scalar);
    return true;
}

// A list or tuple is the entry's list of values; anything else one value.
bool values_from_python(PyObject* value, std::vector<PropertyValue>& out) {
    // Assigning 5 or [5] stores the same single value, [[5]] stores one value that is a list, and
    // [] stores a name with no values.
    out.clear();
    if (PyList_Check(value) || PyTuple_Check(value)) {
        // The tuple holds its own references, so the borrowed items stay alive even if the
        // __index__ of one of them empties the caller's list.
        PyRef items = sequence_tuple(value);
        if (!items) return false;
        Py_ssize_t size = PyTuple_GET_SIZE(items.get());
        if (!reserve_items(out, size, "value")) return false;
        out.resize(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!value_from_python(PyTuple_GET_ITEM(items.get(), i), out[static_cast<size_t>(i)])) return false;
        return true;
    }
    out.resize(1);
    return value_from_python(value, out[0]);
}

bool set_entry(Properties& properties, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "Property names must be strings, not '%s'.", Py_TYPE(key)->tp_name);
        return false;
    }
    // Both conversions finish before the set changes, so a bad value leaves an existing entry as
    // it was. The insertion then replaces the whole value list of the name; nothing is appended.
    std::string name;
    std::vector<PropertyValue> values;
    if (!guarded([&] { return text_from_python(key, name) && values_from_python(value, values); })) return false;
    return guarded([&] { properties.entries.insert_or_assign(std::move(name), std::move(values)); });
}

// Entries of a Properties object or of any mapping, added to `properties`.
bool update_from(Properties& properties, PyObject* source) {
    if (is_properties_object(source)) {
        // Native entries are copied directly, so no Python code runs during the loop and `other`
        // cannot change under it.
        const auto& other = as_properties(source)->properties;
        return guarded([&] {
            for (const auto& [name, values] : other->entries) properties.entries.insert_or_assign(name, values);
        });
    }
    // PyMapping_Check is also true for lists, tuples, str and bytes, because they support
    // subscripts, so these are ruled out one by one.
    if (!PyMapping_Check(source) || PyUnicode_Check(source) || PyBytes_Check(source) || PyList_Check(source) ||
        PyTuple_Check(source)) {
        PyErr_Format(PyExc_TypeError, "Argument 'mapping' must be a mapping, not '%s'.", Py_TYPE(source)->tp_name);
        return false;
    }
    PyRef items = PyRef::steal(PyMapping_Items(source));
    if (!items) return false;
    Py_ssize_t size = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "Mapping items must be (name, value) pairs.");
            return false;
        }
        // A failure leaves the earlier entries in `properties`. The caller, `properties_init`,
        // passes a fresh set and drops it in that case.
        if (!set_entry(properties, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) return false;
    }
    return true;
}

// Ignores the arguments, which `properties_init` reads, and installs an empty set. The methods
// dereference the set with no null check, so it must exist even when a subclass's __init__ does
// not call the base one.
PyObject* properties_new(PyTypeObject* type, PyObject*, PyObject*) {
    std::shared_ptr<Properties> properties;
    if (!guarded([&] { properties = std::make_shared<Properties>(); })) return nullptr;
    return allocate(type, std::move(properties));
}

// Builds a separate set and installs it only after the last entry has been converted, so a failed
// call leaves the object as it was. Keywords are added after the mapping and win: Properties({'a':
// 1}, a=2) holds [2] under 'a'. The mapping is positional only, so a keyword called `mapping`
// becomes an entry of that name. A second call binds the object to a new set and detaches it from
// the old one.
int properties_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* mapping = nullptr;
    if (!PyArg_ParseTuple(args, "|O:Properties", &mapping)) return -1;
    std::shared_ptr<Properties> properties;
    if (!guarded([&] { properties = std::make_shared<Properties>(); })) return -1;
    if (mapping && mapping != Py_None && !update_from(*properties, mapping)) return -1;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!set_entry(*properties, key, value)) return -1;
    }
    install(as_properties(self), std::move(properties));
    return 0;
}

// The link back is cleared first: a native object may still own the set, and
// `get_properties_object` would otherwise return a pointer to freed memory. The destructor is
// called by hand because tp_free only releases the raw memory.
void properties_dealloc(PyObject* self) {
    auto object = as_properties(self);
    install(object, nullptr);
    object->properties.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// Counts names, not values.
Py_ssize_t properties_length(PyObject* self) {
    return static_cast<Py_ssize_t>(as_properties(self)->properties->entries.size());
}

PyObject* properties_subscript(PyObject* self, PyObject* key) {
    bool found;
    auto it = find(as_properties(self), key, found);
    if (!found) {
        // An encoding error from `find` is kept. Without one the name is missing, and KeyError
        // carries the key, also when the key is not a str.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    return found_values_to_python(it);
}

int properties_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    auto object = as_properties(self);
    // Python uses this slot for both assignment and deletion; a null value means `del`.
    if (value) {
        // Converting the value runs Python code, which may initialise this
        // object again.
        const std::shared_ptr<Properties> held = object->properties;
        // If the object is initialised again meanwhile, the entry goes to the set it had when the
        // assignment began.
        return set_entry(*held, key, value) ? 0 : -1;
    }
    bool found;
    auto it = find(object, key, found);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    object->properties->entries.erase(it);
    return 0;
}

// A key that is not a str is simply absent, so `5 in p` is False; a str that cannot be encoded
// raises.
int properties_contains(PyObject* self, PyObject* key) {
    bool found;
    find(as_properties(self), key, found);
    if (PyErr_Occurred()) return -1;
    return found ? 1 : 0;
}

// Names in map order, as a new list (a snapshot, so changes while iterating
// are safe).
PyObject* names_list(PyObject* self) {
    const auto entries = entries_of(self);
    if (!entries) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& entry : *entries) {
        PyObject* name = text_to_python(entry.first);
        if (!name) return nullptr;
        PyList_SET_ITEM(list.get(), i++, name);
    }
    return list.release();
}

PyObject* properties_iter(PyObject* self) {
    // The iterator keeps its own reference to the list, so `names` can be released on return.
    PyRef names = PyRef::steal(names_list(self));
    return names ? PyObject_GetIter(names.get()) : nullptr;
}

PyObject* properties_keys(PyObject* self, PyObject*) { return names_list(self); }

PyObject* properties_values(PyObject* self, PyObject*) {
    const auto entries = entries_of(self);
    if (!entries) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& entry : *entries) {
        PyObject* values = values_to_python(entry.second);
        if (!values) return nullptr;
        PyList_SET_ITEM(list.get(), i++, values);
    }
    return list.release();
}

PyObject* properties_items(PyObject* self, PyObject*) {
    const auto entries = entries_of(self);
    if (!entries) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& entry : *entries) {
        PyRef name = PyRef::steal(text_to_python(entry.first));
        // Values are made only if the name succeeded, so the one test below covers both failures
        // and no conversion runs with an error already set.
        PyRef values = name ? PyRef::steal(values_to_python(entry.second)) : PyRef();
        if (!values) return nullptr;
        PyObject* pair = PyTuple_Pack(2, name.get(), values.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), i++, pair);
    }
    return list.release();
}

PyObject* properties_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    bool found;
    auto it = find(as_properties(self), args[0], found);
    // Tested before `found`, since a name that cannot be encoded must raise rather than give the
    // default.
    if (PyErr_Occurred()) return nullptr;
    if (found) return found_values_to_python(it);
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

PyObject* properties_copy(PyObject* self, PyObject*) {
    std::shared_ptr<Properties> copy;
    if (!guarded([&] { copy = Properties::clone(*as_properties(self)->properties); })) return nullptr;
    return get_properties_object(copy);
}

// The memo is ignored: the native values hold no Python objects, so a plain copy is already deep.
PyObject* properties_deepcopy(PyObject* self, PyObject*, PyObject*) { return properties_copy(self, nullptr); }

// Pickles as the constructor call with the entries, so no value is lost.
PyObject* properties_reduce(PyObject* self, PyObject*) {
    // Each entry is written as its full value list, which `values_from_python` splits into values
    // again: an entry whose single value is [3, 4] is written as [[3, 4]] and comes back as one
    // list, not as two numbers. The call names the base type, so an instance of a subclass is
    // restored as a plain Properties.
    PyRef items = PyRef::steal(properties_items(self, nullptr));
    PyRef entries = items ? PyRef::steal(PyDict_New()) : PyRef();
    if (!entries || PyDict_MergeFromSeq2(entries.get(), items.get(), 1) < 0) return nullptr;
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&properties_type), entries.get());
}

PyObject* text(PyObject* self, bool repr) {
    std::string out;
    if (!guarded([&] { out = as_properties(self)->properties->str(repr); })) return nullptr;
    // Bytes that are not valid UTF-8 become replacement characters, so they do not make printing
    // fail.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

PyObject* properties_repr(PyObject* self) { return text(self, true); }
PyObject* properties_str(PyObject* self) { return text(self, false); }

PyObject* properties_richcompare(PyObject* self, PyObject* other, int op) {
    // NotImplemented lets Python try the other operand, so `p == {}` ends as False and `p < q` as
    // a TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_properties_object(other)) Py_RETURN_NOTIMPLEMENTED;
    const auto& a = as_properties(self)->properties;
    const auto& b = as_properties(other)->properties;
    // The pointer test spares comparing a set with itself entry by entry.
    bool equal = a == b || *a == *b;
    // For Py_NE the left side is false, so the result is true exactly when the sets differ.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyMappingMethods properties_mapping = {
    properties_length,
    properties_subscript,
    properties_ass_subscript,
};

// The eighth slot is sq_contains. Without it `in` would fall back to walking the iterator, which
// builds the whole list of names for each test.
PySequenceMethods properties_sequence = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, properties_contains, nullptr, nullptr,
};

// `get` and `__deepcopy__` do not have the PyCFunction signature, so they are cast by way of void
// (*)(), which avoids the compiler's warning about mismatched function types. The METH_ flags tell
// Python the real signature and must be changed together with the function.
PyMethodDef properties_methods[] = {
    {"keys", properties_keys, METH_NOARGS, "keys()\n--\n\nList of the property names."},
    {"values", properties_values, METH_NOARGS, "values()\n--\n\nList of the value lists, in name order."},
    {"items", properties_items, METH_NOARGS, "items()\n--\n\nList of (name, value list) pairs."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(properties_get)), METH_FASTCALL,
     "get(name, default=None)\n--\n\nThe value list of a name, or the default when it is not present."},
    {"copy", properties_copy, METH_NOARGS, "copy()\n--\n\nIndependent copy of these properties."},
    {"__reduce__", properties_reduce, METH_NOARGS, "__reduce__()\n--\n\nPickle support."},
    {"__copy__", properties_copy, METH_NOARGS, "__copy__()\n--\n\nIndependent copy of these properties."},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(properties_deepcopy)),
     METH_VARARGS | METH_KEYWORDS, "__deepcopy__(memo)\n--\n\nIndependent copy of these properties."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* properties_type_doc =
    "Properties(mapping=None, /, **kwargs)\n--\n\n"
    "Named lists of user values attached to an object.\n\n"
    "A mutable mapping from str names to lists of values. Each value is an\n"
    "int (64-bit), a float, a byte string, or a list of those. Assigning a\n"
    "list or tuple stores its items as the values of the name; any other\n"
    "value is stored as a list of one value. A str is stored as its UTF-8\n"
    "bytes, so text always reads back as bytes.\n\n"
    "Args:\n"
    "    mapping: Properties or mapping whose entries are copied.\n"
    "    **kwargs: Further entries.\n\n"
    "Example:\n"
    "    >>> p = Properties(name=\"test\")\n"
    "    >>> p[\"data\"] = [1, 2.5, [3, b\"x\"]]\n"
    "    >>> p[\"name\"]\n"
    "    [b'test']";

// Hands out the set itself, not a copy, so both sides see later changes.
std::shared_ptr<BaseType> properties_from_python(PyObject* object) { return as_properties(object)->properties; }

// Also given no set: a design-file record stores an empty set as none.
PyObject* properties_to_python(const std::shared_ptr<BaseType>& object) {
    auto properties = std::static_pointer_cast<Properties>(object);
    return get_properties_object(properties ? properties : std::make_shared<Properties>());
}

RegisterType register_properties({.type = &properties_type,
                                  .name = "Properties",
                                  .core_type = TypeId::Properties,
                                  .to_python = properties_to_python,
                                  .from_python = properties_from_python,
                                  .shared_in_native_values = true});

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Designated initialisers must keep the field order of the C struct. Equality goes by content,
// which can change, so hashing is switched off. No garbage collection flag is set: the object
// holds native values only and cannot by itself close a reference cycle.
PyTypeObject properties_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelphane.Properties",
    .tp_basicsize = sizeof(PropertiesObject),
    .tp_dealloc = properties_dealloc,
    .tp_repr = properties_repr,
    .tp_as_sequence = &properties_sequence,
    .tp_as_mapping = &properties_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_str = properties_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = properties_type_doc,
    .tp_richcompare = properties_richcompare,
    .tp_iter = properties_iter,
    .tp_methods = properties_methods,
    .tp_init = properties_init,
    .tp_new = properties_new,
};
#pragma GCC diagnostic pop

// Repeated reads give the same Python object for as long as a reference to it lives, and
// afterwards a new one of the base type. `properties` must not be null; `properties_to_python`
// puts an empty set in place of null first.
PyObject* get_properties_object(const std::shared_ptr<zelk::Properties>& properties) {
    if (auto bound = static_cast<PyObject*>(properties->python_object())) return Py_NewRef(bound);
    return allocate(&properties_type, properties);
}

PyObject* properties_getter(zelk::BaseType& object) {
    // A reference to the object's own slot, so an empty set made here is attached to the object.
    // With a detached set, an entry added through the returned object would be lost.
    auto& properties = object.properties();
    if (!properties && !guarded([&] { properties = std::make_shared<Properties>(); })) return nullptr;
    return get_properties_object(properties);
}

int properties_setter(zelk::BaseType& object, PyObject* value) {
    if (reject_delete(value, "properties")) return -1;
    if (!is_properties_object(value)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    const auto& source = as_properties(value)->properties;
    auto& properties = object.properties();
    // Assigning an object's own properties back to it arrives with the same set on both sides.
    if (properties == source) return 0;
    // Entries are copied into the set the object already has. Python objects handed out earlier
    // for that set therefore show the new entries, while later changes to `value` do not reach
    // this object.
    return guarded([&] {
               if (!properties) properties = std::make_shared<Properties>();
               properties->entries = source->entries;
           })
               ? 0
               : -1;
}

PyObject* id_getter(const zelk::BaseType& object) {
    std::string text;
    if (!guarded([&] { text = uuid_to_string(object.ensure_id()); })) return nullptr;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

int id_setter(zelk::BaseType& object, PyObject* value) {
    if (reject_delete(value, "_id")) return -1;
    Py_ssize_t size;
    // The buffer belongs to `value` and is not freed here; a value that is not a str gives null
    // with TypeError set. Passing the size on keeps text with an embedded zero byte whole, so the
    // parser sees all of it.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    // Parsed into a local, so text that is not a uuid leaves the object's id unchanged.
    Uuid id;
    bool parsed = false;
    if (!guarded([&] { parsed = uuid_from_string(std::string(text, static_cast<size_t>(size)), id); })) return -1;
    if (!parsed) {
        PyErr_SetString(PyExc_RuntimeError, "invalid uuid string");
        return -1;
    }
    object.set_id(id);
    return 0;
}

}  // namespace zelk::python
