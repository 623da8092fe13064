#pragma once
#include "PyRef.hpp"

#include <vector>

namespace zelk::python {

// Types and functions register themselves from their own files; module
// initialisation readies and adds them in the order of their keys, so each
// binding adds entries without touching the module code.
struct TypeRegistration {
    int order;                    // ready/add order
    PyTypeObject* type;
    const char* name;             // attribute name in the module
    bool add_to_module;           // false: readied only
    int (*prepare)();             // optional: runs before PyType_Ready (bases, slots)
};

struct FunctionRegistration {
    PyMethodDef* methods;         // terminated by a null entry
};

std::vector<TypeRegistration>& type_registrations();
std::vector<FunctionRegistration>& function_registrations();

struct RegisterType {
    RegisterType(int order, PyTypeObject* type, const char* name, bool add = true,
                 int (*prepare)() = nullptr) {
        type_registrations().push_back({order, type, name, add, prepare});
    }
};

struct RegisterFunctions {
    explicit RegisterFunctions(PyMethodDef* methods) { function_registrations().push_back({methods}); }
};

}  // namespace zelk::python
