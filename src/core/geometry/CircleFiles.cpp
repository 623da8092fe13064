// JSON form and qlf record of zelk::Circle.
#include <cmath>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t circle_class_version = 0;
constexpr uint8_t circle_type = static_cast<uint8_t>(TypeId::Circle);

enum CircleFlag : uint8_t { flag_hole = 1, flag_sector = 2, flag_rotation = 4, flag_min_evals = 8 };

JsonTree point_json(const Point& p) { return json::array({p[0], p[1]}); }

Point read_point(const json& value) { return {json_int64(value.at(0)), json_int64(value.at(1))}; }

// A count written as a 32-bit integer: booleans as 0 or 1, negative integers
// wrap, floating values truncated (saturating, NaN as 0). Other kinds throw
// the library's type error.
uint32_t read_count(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 2147483647.0) return static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
        if (d <= -2147483648.0) return static_cast<uint32_t>(std::numeric_limits<int32_t>::min());
        return static_cast<uint32_t>(static_cast<int32_t>(d));
    }
    if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
    return static_cast<uint32_t>(value.get<int32_t>());  // throws for the other kinds
}

}  // namespace

JsonTree json_write(Store& store, const Circle& circle, ErrorHandler& error) {
    JsonTree out = json::object();
    json_set(out, "center", point_json(circle.center()));
    json_set(out, "inner_radius", point_json(circle.inner_radius()));
    json_set(out, "min_evals", circle.min_evals());
    json_set(out, "properties", json_properties(store, circle, error));
    json_set(out, "radius", point_json(circle.radius()));
    json_set(out, "rotation", stored_number_to_json(circle.rotation()));
    json_set(out, "sector",
             json::array({stored_number_to_json(circle.sector()[0]), stored_number_to_json(circle.sector()[1])}));
    json_set(out, "type", circle.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

std::shared_ptr<Circle> json_read(Store& store, const json& value, ErrorHandler& error, Circle*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != circle_type) {
        error.error(type_mismatch_message("Circle", type));
        return nullptr;
    }
    Point radius = read_point(value.at("radius"));
    Point inner_radius = read_point(value.at("inner_radius"));
    Point center = read_point(value.at("center"));
    const json& sector = value.at("sector");
    Vec2 angles{stored_number_from_json(sector.at(0)), stored_number_from_json(sector.at(1))};
    double rotation = stored_number_from_json(value.at("rotation"));
    uint32_t min_evals = read_count(value.at("min_evals"));
    auto circle = std::make_shared<Circle>(center, radius, inner_radius, angles, rotation, min_evals);
    const json& properties = value.at("properties");
    if (!properties.is_null())
        circle->set_properties(json_read(store, properties, error, static_cast<Properties*>(nullptr)));
    return circle;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Circle& circle, ErrorHandler& error) {
    stream.write_object_header(out, circle, circle_class_version, error);
    const Point& inner = circle.inner_radius();
    const Vec2& sector = circle.sector();
    // NaN compares unequal to 0, so NaN angles are written.
    uint8_t flags = 0;
    if (inner[0] != 0 || inner[1] != 0) flags |= flag_hole;
    if (sector[0] != 0.0 || sector[1] != 0.0) flags |= flag_sector;
    if (circle.rotation() != 0.0) flags |= flag_rotation;
    if (circle.min_evals() != 0) flags |= flag_min_evals;
    write_u8(out, flags);
    write_signed_varint(out, circle.center()[0]);
    write_signed_varint(out, circle.center()[1]);
    write_signed_varint(out, circle.radius()[0]);
    write_signed_varint(out, circle.radius()[1]);
    if (flags & flag_hole) {
        write_signed_varint(out, inner[0]);
        write_signed_varint(out, inner[1]);
    }
    if (flags & flag_sector) {
        write_f64(out, sector[0]);
        write_f64(out, sector[1]);
    }
    if (flags & flag_rotation) write_f64(out, circle.rotation());
    if (flags & flag_min_evals) write_varint32(out, circle.min_evals());
    return true;
}

std::shared_ptr<Circle> qlf_read(QlfStream& stream, ErrorHandler& error, Circle*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(circle_type, circle_class_version, properties, error)) return nullptr;

    const uint8_t flags = stream.read_u8();  // bits 4 to 7 carry nothing
    Point center{read_signed_varint(stream), read_signed_varint(stream)};
    Point radius{read_signed_varint(stream), read_signed_varint(stream)};
    Point inner{0, 0};
    if (flags & flag_hole) inner = {read_signed_varint(stream), read_signed_varint(stream)};
    Vec2 sector{0.0, 0.0};
    if (flags & flag_sector) sector = {stream.read_f64(), stream.read_f64()};
    double rotation = (flags & flag_rotation) ? stream.read_f64() : 0.0;
    // The 32-bit count of a well-formed record; a corrupt wider value keeps its low bits.
    uint32_t min_evals = (flags & flag_min_evals) ? static_cast<uint32_t>(read_varint(stream)) : 0;
    if (!stream.good()) {
        error.error(qlf_record_error_message(circle_type));
        return nullptr;
    }
    auto circle = std::make_shared<Circle>(center, radius, inner, sector, rotation, min_evals);
    circle->set_properties(std::move(properties));
    return circle;
}

std::shared_ptr<Circle> qlf6_read(Qlf6Stream& stream, ErrorHandler&, Circle*) {
    const uint8_t flags = stream.read_u8();
    Point radius{stream.read_signed_varint(), stream.read_signed_varint()};
    Point inner{0, 0};
    if (flags & 1) inner = {stream.read_signed_varint(), stream.read_signed_varint()};
    Point center{stream.read_signed_varint(), stream.read_signed_varint()};
    Vec2 sector{0.0, 0.0};
    if (flags & 2) sector = read_qlf6_double_point(stream);
    const double rotation = (flags & 4) ? stream.read_f64() : 0.0;
    const auto min_evals = (flags & 8) ? static_cast<uint32_t>(stream.read_varint()) : uint32_t{0};
    // The constructor puts the sector in ascending order.
    auto circle = std::make_shared<Circle>(center, radius, inner, sector, rotation, min_evals);
    stream.read_trailer(*circle);
    return circle;
}

namespace {
const ClassRegistrar circle_record(
    make_class_record<Circle>(TypeId::Circle, ClassCategory::planar_structure));
}  // namespace

}  // namespace zelk
