#pragma once
#include "object/PyRef.hpp"

#include <memory>
#include <vector>

#include "object/BaseType.hpp"
#include "object/TypeId.hpp"

namespace zelk::python {

// One record per Python type, defined and registered in the type's own file:
// the type itself and, for a type that wraps a core class, the conversions
// between its objects and core objects. Module initialisation readies and
// adds the types, and the type-independent code (store import and export,
// native values, structures) finds the conversions here by type id or by
// Python type, so a binding adds itself without touching any other file.
struct TypeBinding {
    // Null for a core class without a Python type of its own (native values
    // are any Python object).
    PyTypeObject* type = nullptr;
    // Attribute name in the module; null: readied only.
    const char* name = nullptr;
    // Runs before any type is readied (slots, bases).
    int (*prepare)() = nullptr;
    // The wrapped core class; Void for a type without one (Config).
    TypeId core_type = TypeId::Void;
    // New reference to the Python object of a core object of the class (the
    // bound one, or a new one), or null with a Python error.
    PyObject* (*to_python)(const std::shared_ptr<BaseType>& object) = nullptr;
    // The core object of a Python object of `type` (checked by the caller);
    // empty, with no Python error, when it holds none.
    std::shared_ptr<BaseType> (*from_python)(PyObject* object) = nullptr;
    // As to_python, but taking over the caller's owner of the object, so the
    // many new objects of a query's result move into their Python objects
    // without reference-count traffic. Null: use to_python.
    PyObject* (*take_to_python)(std::shared_ptr<BaseType>&& object) = nullptr;
    // Inside a native value, an object of this type is stored as a reference
    // to its own record (shared with the rest of the file) instead of by value.
    bool shared_in_native_values = false;
};

struct FunctionRegistration {
    PyMethodDef* methods;  // terminated by a null entry
};

// Every registered binding, in registration order (unspecified).
std::vector<TypeBinding>& type_bindings();
std::vector<FunctionRegistration>& function_registrations();

// The binding of a core class; null when it has none.
const TypeBinding* find_core_binding(uint8_t core_type);
// The binding whose Python type `object` is an instance of; null for any
// other object.
const TypeBinding* find_python_binding(PyObject* object);

struct RegisterType {
    explicit RegisterType(const TypeBinding& binding) { type_bindings().push_back(binding); }
};

struct RegisterFunctions {
    explicit RegisterFunctions(PyMethodDef* methods) { function_registrations().push_back({methods}); }
};

// Makes the prototype of a Python-backed kind and stores it in the
// configuration record, through which core readers create objects of the
// kind. Run at module initialisation, before any type is readied; may throw.
using PrototypeCreator = void (*)();
std::vector<PrototypeCreator>& prototype_creators();

struct RegisterPrototype {
    explicit RegisterPrototype(PrototypeCreator create) { prototype_creators().push_back(create); }
};

}  // namespace zelk::python
