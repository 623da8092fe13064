// Equality, JSON and design-file dispatch of planar structures by kind.
#include "geometry/StructureDispatch.hpp"

#include <cmath>
#include <ostream>

#include <nlohmann/json.hpp>

#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Transform.hpp"
#include "path/Path.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Kinds whose classes are not built yet: refuse them loudly rather than
// dropping their data.
std::string unsupported_message(const char* action, TypeId type) {
    return std::string(action) + " '" + type_name(type) + "' structures is not supported.";
}

std::string unexpected_type_message(uint8_t type) { return "Expected structure type, found '" + type_name(type) + "'."; }

}  // namespace

bool structures_equal(const Structure& a, const Structure& b) {
    if (&a == &b) return true;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Structure::Kind::Rectangle:
            return static_cast<const Rectangle&>(a) == static_cast<const Rectangle&>(b);
        case Structure::Kind::Polygon: {
            const auto& p = static_cast<const Polygon&>(a);
            const auto& q = static_cast<const Polygon&>(b);
            return p.vertices() == q.vertices() && p.holes() == q.holes();
        }
        case Structure::Kind::Circle: {
            const auto& p = static_cast<const Circle&>(a);
            const auto& q = static_cast<const Circle&>(b);
            constexpr double angle_tolerance = 1e-16;
            if (p.center() != q.center() || p.radius() != q.radius() || p.inner_radius() != q.inner_radius() ||
                !(std::abs(p.sector()[0] - q.sector()[0]) < angle_tolerance) ||
                !(std::abs(p.sector()[1] - q.sector()[1]) < angle_tolerance))
                return false;
            // A full shape looks the same whatever its rotation.
            if (std::abs(p.sector()[0] - p.sector()[1]) < angle_tolerance) return true;
            return is_multiple_of(p.rotation(), q.rotation(), 360.0);
        }
        case Structure::Kind::Path: return static_cast<const Path&>(a) == static_cast<const Path&>(b);
        default: return false;
    }
}

json structure_to_json(Store& store, const Structure& structure, ErrorHandler& error) {
    switch (structure.kind()) {
        case Structure::Kind::Rectangle:
            return Rectangle::to_json(store, static_cast<const Rectangle&>(structure), error);
        case Structure::Kind::Polygon: return static_cast<const Polygon&>(structure).to_json(store);
        case Structure::Kind::Circle: return Circle::to_json(store, static_cast<const Circle&>(structure), error);
        // Paths: return Path::to_json(store, path, error);
        case Structure::Kind::Path: error.error(unsupported_message("Writing", TypeId::Path)); break;
    }
    return json(nullptr);
}

std::shared_ptr<Structure> structure_from_json(Store& store, const json& value, ErrorHandler& error) {
    const uint8_t type = json_type_id(value.at("type"));
    switch (static_cast<TypeId>(type)) {
        case TypeId::Rectangle: return Rectangle::from_json(store, value, error);
        case TypeId::Polygon: return Polygon::from_json(value, store, error);
        case TypeId::Circle: return Circle::from_json(store, value, error);
        // Paths: case TypeId::Path: return Path::from_json(store, value, error);
        case TypeId::Path: error.error(unsupported_message("Reading", TypeId::Path)); return nullptr;
        default: error.error(unexpected_type_message(type)); return nullptr;
    }
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Structure& structure, ErrorHandler& error) {
    switch (structure.kind()) {
        case Structure::Kind::Rectangle:
            return qlf_write(stream, out, static_cast<const Rectangle&>(structure), error);
        case Structure::Kind::Polygon: return qlf_write(stream, out, static_cast<const Polygon&>(structure), error);
        case Structure::Kind::Circle: return qlf_write(stream, out, static_cast<const Circle&>(structure), error);
        // Paths: return qlf_write(stream, out, path, error);
        case Structure::Kind::Path: error.error(unsupported_message("Writing", TypeId::Path)); break;
    }
    return false;
}

std::shared_ptr<Structure> qlf_read(QlfStream& stream, ErrorHandler& error, Structure*) {
    const uint8_t type = stream.peek_byte();
    if (!stream.good()) {
        error.error("Truncated or corrupted structure record in qlf stream.");
        return nullptr;
    }
    switch (static_cast<TypeId>(type)) {
        case TypeId::Rectangle: return qlf_read(stream, error, static_cast<Rectangle*>(nullptr));
        case TypeId::Polygon: return qlf_read(stream, error, static_cast<Polygon*>(nullptr));
        case TypeId::Circle: return qlf_read(stream, error, static_cast<Circle*>(nullptr));
        // Paths: case TypeId::Path: return qlf_read(stream, error, static_cast<Path*>(nullptr));
        case TypeId::Path: error.error(unsupported_message("Reading", TypeId::Path)); return nullptr;
        default: error.error(unexpected_type_message(type)); return nullptr;
    }
}

json json_write(Store& store, const std::shared_ptr<Structure>& structure, ErrorHandler& error) {
    return structure_to_json(store, *structure, error);
}

std::shared_ptr<Structure> json_read(Store& store, const json& value, ErrorHandler& error, Structure*) {
    return structure_from_json(store, value, error);
}

}  // namespace zelk
