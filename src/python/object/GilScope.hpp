#pragma once
// How bridge objects (Python-backed core objects) reach Python from core code,
// which does not know whether it holds the interpreter lock or whether the
// interpreter still runs.
#include "object/PyRef.hpp"

#include <string>

#include "object/ErrorHandler.hpp"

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

// True, with "<what> are not available after the interpreter has finished."
// recorded, once the interpreter is finishing or gone.
inline bool interpreter_gone(const char* what, ErrorHandler& error) {
    if (!python_finalized && Py_IsInitialized()) return false;
    error.error(std::string(what) + " are not available after the interpreter has finished.");
    return true;
}

// Drops the references a bridge object holds, from its destructor: under the
// lock, or, once the interpreter has finished, leaving the objects alone.
template <typename... Refs>
void drop_references(Refs&... refs) {
    if (!(static_cast<bool>(refs) || ...)) return;
    if (python_finalized) {
        (static_cast<void>(refs.release()), ...);
        return;
    }
    GilScope gil;
    (refs.reset(), ...);
}

}  // namespace zelk::python
