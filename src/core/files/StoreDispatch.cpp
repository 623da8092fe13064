// Type dispatch of the store's top-content walk: one case per
// class that can be read from a store. A class added later adds its case here
// (and the json_read/json_write overloads next to its declaration).
#include <exception>

#include "files/Store.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "object/Expression.hpp"
#include "object/Interpolator.hpp"
#include "object/Native.hpp"
#include "object/TypeId.hpp"
#include "path/Path.hpp"
#include "port/Properties.hpp"

namespace zelk {

namespace {

// Reads one top-content entry with the reader instance of its type id.
std::shared_ptr<BaseType> read_by_type(Store& store, const std::string& id, uint8_t type, ErrorHandler& error) {
    switch (static_cast<TypeId>(type)) {
        case TypeId::Properties: return store.read<Properties>(id, true, "Properties", error);
        case TypeId::Native: return store.read<Native>(id, true, "Native", error);
        case TypeId::Expression: return store.read<Expression>(id, true, "Expression", error);
        case TypeId::Interpolator: return store.read<Interpolator>(id, true, "Interpolator", error);
        case TypeId::Circle: return store.read<Circle>(id, true, "Circle", error);
        case TypeId::Rectangle: return store.read<Rectangle>(id, true, "Rectangle", error);
        case TypeId::Polygon: return store.read<Polygon>(id, true, "Polygon", error);
        case TypeId::Label: return store.read<Label>(id, true, "Label", error);
        case TypeId::Path: return store.read<Path>(id, true, "Path", error);

        // ---- Classes under construction: add one line each when they exist. ----
        // case TypeId::FiberPort: return store.read<Port3D>(id, true, "FiberPort", error);
        // case TypeId::GaussianPort: return store.read<Port3D>(id, true, "GaussianPort", error);

        default:
            // A valid type id whose class is not built yet: never drop data silently.
            error.error("Reading '" + type_name(type) + "' objects from a store is not supported.");
            return nullptr;
    }
}

}  // namespace

std::vector<std::shared_ptr<BaseType>> Store::read_top_content(ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    try {
        for (const auto& [id, type] : top_content) {
            if (type == static_cast<uint8_t>(TypeId::Void) || type == static_cast<uint8_t>(TypeId::Store) ||
                type >= type_id_count) {
                if (error.has_error()) return {};
                continue;
            }
            // Copy the id: reading never changes top_content, but keep the
            // reader independent of it.
            std::shared_ptr<BaseType> object = read_by_type(*this, std::string(id), type, error);
            if (error.has_error()) return {};
            if (object) result.push_back(std::move(object));
        }
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return result;
}

}  // namespace zelk
