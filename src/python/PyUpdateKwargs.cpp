#include "PyUpdateKwargs.hpp"

#include "GilScope.hpp"
#include "PyCopyMemo.hpp"

namespace zelk::python {

namespace {

// Whether `key` is (str, int) with the int equal to `index`; the name in `name`.
// -1: not a key of that form.
int instance_key(PyObject* key, uint64_t index, PyObject*& name) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) return -1;
    PyObject* first = PyTuple_GET_ITEM(key, 0);
    PyObject* second = PyTuple_GET_ITEM(key, 1);
    if (!PyUnicode_Check(first) || !PyLong_Check(second)) return -1;
    name = first;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(second, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return overflow == 0 && value >= 0 && static_cast<uint64_t>(value) == index ? 1 : 0;
}

// The entries of `source` that apply to instance `index`, or null with an error.
PyObject* dict_for_instance(PyObject* source, uint64_t index) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(source, &position, &key, &value)) {
        if (PyUnicode_Check(key)) {
            if (PyDict_SetItem(result.get(), key, value) < 0) return nullptr;
            continue;
        }
        PyObject* name = nullptr;
        int match = instance_key(key, index, name);
        if (match < 0) {
            if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                                 "Invalid key for reference updates or kwargs dictionary: %R. Keys must be a "
                                 "string or a 2-tuple with string and integer.",
                                 key) < 0)
                return nullptr;
        } else if (match > 0 && PyDict_SetItem(result.get(), name, value) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

}  // namespace

PyUpdateKwargs::~PyUpdateKwargs() { drop_references(slots[0], slots[1], slots[2], slots[3], slots[4]); }

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::copy(bool deep, DeepCopyMap& memo) const {
    if (!deep) return std::make_shared<PyUpdateKwargs>(slots);
    GilScope gil;
    if (PyErr_Occurred()) return nullptr;
    std::array<PyRef, slot_count> copies;
    for (size_t i = 0; i < slot_count; ++i)
        if (slots[i] && !(copies[i] = PyRef::steal(deepcopy_python_value(slots[i].get(), memo)))) return nullptr;
    return std::make_shared<PyUpdateKwargs>(std::move(copies));
}

bool PyUpdateKwargs::equals(const std::shared_ptr<zelk::UpdateKwargs>& other) const {
    auto kwargs = dynamic_cast<const PyUpdateKwargs*>(other.get());
    if (!kwargs) return false;
    if (kwargs == this) return true;
    if (python_finalized || !Py_IsInitialized()) return false;
    GilScope gil;
    for (size_t i = 0; i < slot_count; ++i) {
        const PyRef& a = slots[i];
        const PyRef& b = kwargs->slots[i];
        if (!a && !b) continue;
        if (!a || !b) return false;
        int equal = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
        if (equal < 0) PyErr_Clear();
        if (equal <= 0) return false;
    }
    return true;
}

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::for_instance(uint64_t index) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    if (python_finalized || !Py_IsInitialized()) return result;
    GilScope gil;
    for (size_t i = 0; i < slot_count; ++i) {
        if (!slots[i]) continue;
        result->slots[i] = PyRef::steal(dict_for_instance(slots[i].get(), index));
        if (!result->slots[i]) {
            PyErr_Clear();
            if (PyErr_WarnEx(PyExc_UserWarning, "Fatal error creating instance updates and kwargs dictionaries.",
                             1) < 0)
                PyErr_Clear();
        }
    }
    PyErr_Clear();
    return result;
}

}  // namespace zelk::python
