/*
 * Holds the parts of the wrapper frame that do not depend on the core class. A type file passes a
 * completed spec to fill_core_type, which takes over its tables and points the static type object
 * at them.
 */
#include "object/StructureBinding.hpp"

#include <deque>

namespace zelk::python {

PyObject* utf8_to_python(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool parse_gds_property(PyObject* args, PyObject* kwargs, long long& attribute, std::string& value) {
    static const char* keywords[] = {"attribute", "value", nullptr};
    const char* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ls:set_property", const_cast<char**>(keywords), &attribute,
                                     &text))
        return false;
    // The parsed pointer refers to memory owned by the argument, so the text is copied out for the
    // caller.
    value = text;
    return true;
}

void fill_core_type(PyTypeObject& type, CoreTypeSpec spec) {
    // The tables must outlive every use of the type, which is the process.
    static std::deque<std::vector<PyMethodDef>> method_tables;
    // A deque leaves existing elements in place when it grows at the end, so table pointers given
    // to earlier types stay valid.
    static std::deque<std::vector<PyGetSetDef>> getset_tables;
    auto& methods = method_tables.emplace_back(std::move(spec.methods));
    methods.push_back({nullptr, nullptr, 0, nullptr});
    auto& getset = getset_tables.emplace_back(std::move(spec.getset));
    getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    type.tp_name = spec.name;
    type.tp_doc = spec.doc;
    type.tp_basicsize = spec.basicsize;
    type.tp_itemsize = 0;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_new = spec.new_function;
    type.tp_dealloc = spec.dealloc;
    type.tp_init = spec.init;
    type.tp_repr = spec.repr;
    type.tp_str = spec.str;
    type.tp_richcompare = spec.richcompare;
    // Equality without hashing: the objects are mutable.
    type.tp_hash = PyObject_HashNotImplemented;
    // Taken only after the closing entry is appended, since that append may reallocate the vector.
    type.tp_methods = methods.data();
    type.tp_getset = getset.data();
}

}  // namespace zelk::python
