#pragma once
#include <exception>
#include <new>

namespace zelk::python {

template <typename F>
bool guarded(F&& f) {
    try {
        f();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return false;
}

}  // namespace zelk::python
