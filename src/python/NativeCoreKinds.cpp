/*
 * Holds the table of core object kinds that can be stored by reference from inside Python values.
 * Each entry pairs two conversions between Python and core objects with four functions that store
 * and load records, generated from the core class by one template. Lookup goes by the numeric type
 * id.
 */
#include "NativeCoreKinds.hpp"

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "port/Properties.hpp"

#include "PropertiesObject.hpp"

namespace zelk::python {

namespace {

// Record storage shared by every kind: the design-file and store dispatch of
// the core class T.
template <typename T, TypeId type>
NativeCoreKind core_kind(std::shared_ptr<BaseType> (*from_python)(PyObject*),
                         PyObject* (*to_python)(const std::shared_ptr<BaseType>&)) {
    // The lambdas capture nothing, which lets them convert to plain function pointers; `type` is
    // usable in them because it is a template parameter.
    return NativeCoreKind{
        type,
        from_python,
        to_python,
        [](QlfStream& stream, const std::shared_ptr<BaseType>& object, ErrorHandler& error) -> uint64_t {
            // The cast is unchecked, so the object must really be a T, as one obtained from the
            // same entry's `from_python` is.
            return stream.store_object(std::static_pointer_cast<T>(object), false, error);
        },
        [](QlfStream& stream, uint64_t offset, ErrorHandler& error) -> std::shared_ptr<BaseType> {
            return stream.load_object<T>(offset, true, type_name(type).c_str(), error);
        },
        [](Store& store, const std::shared_ptr<BaseType>& object, ErrorHandler& error) -> std::string {
            return store.write(std::static_pointer_cast<T>(object), false, error);
        },
        [](Store& store, const std::string& id, ErrorHandler& error) -> std::shared_ptr<BaseType> {
            return store.read<T>(id, true, type_name(type).c_str(), error);
        },
    };
}

std::shared_ptr<BaseType> properties_from_python(PyObject* object) {
    if (!PyObject_TypeCheck(object, &properties_type)) return {};
    return reinterpret_cast<PropertiesObject*>(object)->properties;
}

PyObject* properties_to_python(const std::shared_ptr<BaseType>& object) {
    auto properties = std::static_pointer_cast<Properties>(object);
    // An empty pointer becomes a new, empty property set, so the caller gets a usable object.
    return get_properties_object(properties ? properties : std::make_shared<Properties>());
}

}  // namespace

const std::vector<NativeCoreKind>& native_core_kinds() {
    // Built once, on first use, and never changed, so pointers returned by find_native_core_kind
    // stay valid.
    static const std::vector<NativeCoreKind> kinds = {
        core_kind<Properties, TypeId::Properties>(properties_from_python, properties_to_python),
    };
    return kinds;
}

const NativeCoreKind* find_native_core_kind(uint8_t type) {
    for (const auto& kind : native_core_kinds())
        if (static_cast<uint8_t>(kind.type) == type) return &kind;
    return nullptr;
}

}  // namespace zelk::python
