#pragma once
#include "PyRef.hpp"

namespace zelk::python {

// Holds the interpreter lock for a scope. Bridge operations may be reached
// from core code that does not know whether it holds the lock (an object
// dropped while the lock is released, for one).
class GilScope {
public:
    GilScope() : state_(PyGILState_Ensure()) {}
    ~GilScope() { PyGILState_Release(state_); }
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace zelk::python
