/*
 * Ties a core deep copy to the memo dict of Python's copy module, in both directions. A
 * DeepCopyScope looks the dict up among the active pairs and either joins the map found there or
 * makes its own map with a PythonCopyMemo, which lists itself for as long as it lives. While the
 * map copies, the memo enters finished copies in the dict, and deepcopy_python_value passes that
 * dict on to Python. The list of active pairs is one unlocked static, so these calls must stay on
 * the Python thread.
 */
#include "object/PyCopyMemo.hpp"

#include <utility>
#include <vector>

#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

class PythonCopyMemo;

// The maps that carry a memo dict, while they live: a __deepcopy__ with one
// of these dicts joins that copy.
std::vector<std::pair<PyObject*, DeepCopyMap*>>& copy_memo_active_maps() {
    static std::vector<std::pair<PyObject*, DeepCopyMap*>> maps;
    return maps;
}

// memo[id(memo)].append(object), as the copy module keeps its sources alive.
bool copy_memo_keep_alive(PyObject* dict, PyObject* object) {
    // The address as a Python int equals id(dict) in CPython, so copy.deepcopy finds the same
    // entry.
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(dict));
    if (!key) return false;
    PyObject* list = PyDict_GetItemWithError(dict, key.get());  // borrowed
    // An entry of another type is left as it is and counts as success.
    if (list) return PyList_Check(list) ? PyList_Append(list, object) == 0 : true;
    if (PyErr_Occurred()) return false;
    PyRef fresh = PyRef::steal(PyList_New(1));
    if (!fresh) return false;
    // Steals the new reference, so the list alone owns it.
    PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(object));
    return PyDict_SetItem(dict, key.get(), fresh.get()) == 0;
}

class PythonCopyMemo final : public DeepCopyMap::ForeignMemo {
public:
    PythonCopyMemo(PyRef dict, DeepCopyMap* map) : dict_(std::move(dict)), map_(map) {
        copy_memo_active_maps().emplace_back(dict_.get(), map_);
    }
    ~PythonCopyMemo() override {
        auto& maps = copy_memo_active_maps();
        // Both halves must match, so a pair that joins the same dict to another map stays listed.
        for (auto it = maps.begin(); it != maps.end(); ++it)
            if (it->first == dict_.get() && it->second == map_) {
                maps.erase(it);
                break;
            }
    }

    PyObject* dict() const noexcept { return dict_.get(); }

    // Runs for a core copy just made; being noexcept, it reports failure only through the pending
    // Python exception.
    void copied(const BaseType& source, const std::shared_ptr<BaseType>& copy) noexcept override {
        // A failure stays pending for the binding that started the copy.
        if (PyErr_Occurred()) return;
        const TypeBinding* binding = find_core_binding(copy->type_id());
        if (!binding || !binding->to_python) return;
        auto original = static_cast<PyObject*>(source.python_object());
        guarded([&] {
            PyRef key = PyRef::steal(PyLong_FromVoidPtr(original));
            // The result is 1 for found and -1 for an error, so only the error makes this return
            // false.
            if (!key) return false;
            // An entry the Python side made first is kept.
            if (PyDict_Contains(dict_.get(), key.get()) != 0) return !PyErr_Occurred();
            PyRef made = PyRef::steal(binding->to_python(copy));
            return made && PyDict_SetItem(dict_.get(), key.get(), made.get()) == 0 &&
                   copy_memo_keep_alive(dict_.get(), original);
        });
    }

private:
    PyRef dict_;
    // Not owned: the memo is handed to this same map.
    DeepCopyMap* map_;
};

DeepCopyMap* copy_memo_active_map(PyObject* dict) {
    const auto& maps = copy_memo_active_maps();
    // Newest pair first, so an inner copy wins over an outer one.
    for (auto it = maps.rbegin(); it != maps.rend(); ++it)
        if (it->first == dict) return it->second;
    return nullptr;
}

}  // namespace

DeepCopyScope::DeepCopyScope(PyObject* memo_dict) {
    map_ = copy_memo_active_map(memo_dict);
    if (map_) return;
    own_ = std::make_unique<DeepCopyMap>();
    own_->set_foreign_memo(std::make_shared<PythonCopyMemo>(PyRef::borrow(memo_dict), own_.get()));
    map_ = own_.get();
}

PyObject* python_memo_dict(const DeepCopyMap& map) {
    auto memo = dynamic_cast<const PythonCopyMemo*>(map.foreign_memo());
    return memo ? memo->dict() : nullptr;
}

PyObject* deepcopy_python_value(PyObject* value, DeepCopyMap& map) {
    PyObject* dict = python_memo_dict(map);
    if (!dict) {
        PyRef fresh = PyRef::steal(PyDict_New());
        if (!fresh) return nullptr;
        dict = fresh.get();
        // The dict pointer was taken before the move and stays valid because the memo now owns the
        // dict.
        if (!guarded([&] { map.set_foreign_memo(std::make_shared<PythonCopyMemo>(std::move(fresh), &map)); }))
            return nullptr;
    }
    return call_deepcopy(value, dict);
}

PyObject* copy_in_memo(PyObject* memo_dict, PyObject* original) {
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(original));
    return key ? PyDict_GetItemWithError(memo_dict, key.get()) : nullptr;
}

void forget_in_memo(PyObject* memo_dict, PyObject* object) {
    PyObject *type, *value, *traceback;
    // The pending exception is set aside first, since the deletion may raise KeyError when no
    // entry was made.
    PyErr_Fetch(&type, &value, &traceback);
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(object));
    if (key && PyDict_DelItem(memo_dict, key.get()) != 0) PyErr_Clear();
    if (!key) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace zelk::python
