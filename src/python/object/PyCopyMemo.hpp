#pragma once
// The Python side of a deep copy (DeepCopyMap::ForeignMemo): the memo dict of
// the Python deepcopy call that started it. Python values met during the copy
// are deep-copied with that dict, and every copy of a core object that has a
// Python object is entered in it (memo[id(source)] = copy, the source kept
// alive as the copy module does), so those values see the copies already made.
// Used on the Python thread only.
#include "object/DeepCopyMap.hpp"
#include "object/PyRef.hpp"

#include <memory>

namespace zelk::python {

// The copy map of one __deepcopy__ call of a design object: the map of a copy
// already running with the same memo dict (the object was met inside a Python
// value of that copy, so it is copied once for both), else a new map carrying
// the dict.
class DeepCopyScope {
public:
    explicit DeepCopyScope(PyObject* memo_dict);
    DeepCopyScope(const DeepCopyScope&) = delete;
    DeepCopyScope& operator=(const DeepCopyScope&) = delete;

    DeepCopyMap& map() noexcept { return *map_; }

private:
    std::unique_ptr<DeepCopyMap> own_;
    DeepCopyMap* map_ = nullptr;
};

// The memo dict carried by `map`, borrowed; null when it carries none.
PyObject* python_memo_dict(const DeepCopyMap& map);

// copy.deepcopy(value, memo) with the memo dict of `map`. A map without one
// (a copy started from C++) gets a new dict first, so Python values shared in
// the source stay shared in the copy. New reference, or null with the error.
PyObject* deepcopy_python_value(PyObject* value, DeepCopyMap& map);

// The copy of `original` already made under `memo_dict` (memo[id(original)]),
// borrowed; null when there is none, with a Python error when the lookup
// failed.
PyObject* copy_in_memo(PyObject* memo_dict, PyObject* original);

// After a failed __deepcopy__: removes memo[id(object)], keeping the pending
// exception.
void forget_in_memo(PyObject* memo_dict, PyObject* object);

}  // namespace zelk::python
