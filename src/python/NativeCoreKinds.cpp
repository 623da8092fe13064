#include "NativeCoreKinds.hpp"

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "port/Properties.hpp"

#if __has_include("PropertiesObject.hpp")
#include "PropertiesObject.hpp"
#define ZELK_HAVE_PROPERTIES_OBJECT 1
#endif

namespace zelk::python {

namespace {

// Record storage shared by every kind: the design-file and store dispatch of
// the core class T.
template <typename T, TypeId type>
NativeCoreKind core_kind(std::shared_ptr<BaseType> (*from_python)(PyObject*),
                         PyObject* (*to_python)(const std::shared_ptr<BaseType>&)) {
    return NativeCoreKind{
        type,
        from_python,
        to_python,
        [](QlfStream& stream, const std::shared_ptr<BaseType>& object, ErrorHandler& error) -> uint64_t {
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

#ifdef ZELK_HAVE_PROPERTIES_OBJECT
std::shared_ptr<BaseType> properties_from_python(PyObject* object) {
    if (!PyObject_TypeCheck(object, &properties_object_type)) return {};
    return reinterpret_cast<PropertiesObject*>(object)->properties;
}

PyObject* properties_to_python(const std::shared_ptr<BaseType>& object) {
    auto properties = std::static_pointer_cast<Properties>(object);
    return get_properties_object(properties ? properties : std::make_shared<Properties>());
}
#endif

}  // namespace

const std::vector<NativeCoreKind>& native_core_kinds() {
    static const std::vector<NativeCoreKind> kinds = {
#ifdef ZELK_HAVE_PROPERTIES_OBJECT
        core_kind<Properties, TypeId::Properties>(properties_from_python, properties_to_python),
#endif
    };
    return kinds;
}

const NativeCoreKind* find_native_core_kind(uint8_t type) {
    for (const auto& kind : native_core_kinds())
        if (static_cast<uint8_t>(kind.type) == type) return &kind;
    return nullptr;
}

}  // namespace zelk::python
