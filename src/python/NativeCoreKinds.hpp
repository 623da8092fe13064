#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PyRef.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {
class QlfStream;
class Store;
}  // namespace zelk

namespace zelk::python {

// A core object kind that may appear inside a Python value held by a native
// value. Such objects are stored as references to their own records, so the
// value shares them with the rest of the file instead of copying them.
// Adding a kind is one entry in native_core_kinds() (NativeCoreKinds.cpp).
struct NativeCoreKind {
    TypeId type;
    // The core object behind a Python object of this kind; empty, with no
    // Python error, when the object is of another kind.
    std::shared_ptr<BaseType> (*from_python)(PyObject* object);
    // New reference to the Python object of a core object of this kind, or
    // null with a Python error. Also called with an empty pointer when a
    // record read back as no object without an error (the design-file form
    // stores an empty property set that way).
    PyObject* (*to_python)(const std::shared_ptr<BaseType>& object);
    // Record offset (design files) or id (store documents) of the object.
    uint64_t (*store_qlf)(QlfStream& stream, const std::shared_ptr<BaseType>& object, ErrorHandler& error);
    std::shared_ptr<BaseType> (*load_qlf)(QlfStream& stream, uint64_t offset, ErrorHandler& error);
    std::string (*store_json)(Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error);
    std::shared_ptr<BaseType> (*load_json)(Store& store, const std::string& id, ErrorHandler& error);
};

const std::vector<NativeCoreKind>& native_core_kinds();
// Null when the type id is not a kind of the table.
const NativeCoreKind* find_native_core_kind(uint8_t type);

}  // namespace zelk::python
