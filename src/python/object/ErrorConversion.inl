#pragma once
#include <type_traits>

#include "object/ExceptionState.hpp"

namespace zelk::python {

template <typename F>
bool guarded(F&& f, const char* fallback) {
    prepare_exception_state();
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<F&>, bool>) {
            return f();
        } else {
            f();
            return true;
        }
    } catch (...) {
        current_exception_to_python(fallback);
    }
    return false;
}

template <typename T>
bool reserve_items(std::vector<T>& items, Py_ssize_t count, const char* name) {
    if (count < 0 || static_cast<size_t>(count) > items.max_size()) {
        PyErr_Format(PyExc_ValueError, "'%s' has too many items.", name);
        return false;
    }
    return guarded([&] { items.reserve(static_cast<size_t>(count)); });
}

}  // namespace zelk::python
