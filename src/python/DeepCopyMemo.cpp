/*
 * Links a core deep copy to the memo dict of Python's copy protocol. The map owns the dict through
 * a shared pointer whose deleter takes the interpreter lock, and does nothing once Python is
 * finalized. A dict is installed from the caller or made on first request, and each request adds
 * the pairs copied since.
 */
#include "DeepCopyMemo.hpp"

#include "GilScope.hpp"
#include "StoreFunctions.hpp"

namespace zelk::python {

namespace {

// Keeps a reference to the dict for as long as the copy operation holds it.
std::shared_ptr<void> hold(PyObject* dict) {
    return std::shared_ptr<void>(Py_NewRef(dict), [](void* object) {
        if (python_finalized) return;
        GilScope gil;
        Py_DECREF(static_cast<PyObject*>(object));
    });
}

}  // namespace

bool set_python_memo(DeepCopyMap& map, PyObject* memo) {
    if (!memo || !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
        return false;
    }
    map.python_memo = hold(memo);
    return true;
}

PyObject* python_memo(DeepCopyMap& map) {
    if (!map.python_memo) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        map.python_memo = hold(dict.get());
    }
    auto* memo = static_cast<PyObject*>(map.python_memo.get());
    bool ok = true;
    map.for_each_copy([&](const BaseType& source, const std::shared_ptr<BaseType>& copy) {
        if (!ok || !copy || !source.python_object()) return;
        // The address is what id() returns in CPython, and copy.deepcopy looks objects up by that
        // key.
        PyRef key = PyRef::steal(PyLong_FromVoidPtr(source.python_object()));
        if (!key) {
            ok = false;
            return;
        }
        int present = PyDict_Contains(memo, key.get());
        // An entry already present is kept, so 1 leaves `ok` true; -1 is a failed lookup and stops
        // further work.
        if (present != 0) {
            ok = present > 0;
            return;
        }
        PyRef value = PyRef::steal(object_to_python(copy));
        if (!value) {
            // A kind without a Python form has nothing to map.
            ok = !PyErr_Occurred();
            return;
        }
        ok = PyDict_SetItem(memo, key.get(), value.get()) == 0;
    });
    return ok ? memo : nullptr;
}

}  // namespace zelk::python
