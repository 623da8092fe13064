// JSON form and design-file record of zelk::Port.
#include "port/PortFiles.hpp"

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "technology/PortSpecFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Stores a port as a JSON object or a qlf record and rebuilds it from either, or from a qlf6
// stream. The port specification is nested in the JSON form and referenced in the binary ones, and
// a port is not built without it. The JSON and qlf readers pass their numbers through one shared
// check before the constructor sees them. Properties or the trailer are attached last, and the
// registrars at the end enter the class in the type and kind tables.
constexpr uint8_t port_class_version = 0;
constexpr uint8_t port_type = static_cast<uint8_t>(TypeId::Port);

// Bits of the flags byte in the qlf record, combined by OR. An extended port with a bend radius
// has 1 + 4 = 5. These values are part of the stored format.
enum Flag : uint8_t { flag_extended = 1, flag_inverted = 2, flag_bend_radius = 4 };
// The OR of all flags above; a new flag must be added here too, or qlf_read refuses records that
// use it.
constexpr uint8_t known_flags = 7;

// A number member, a boolean counting as 0 or 1.
int64_t json_length(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return json_int64(value);
}

// Null, what JSON makes of a non-finite number, reads as one (NaN).
double json_direction(const json& value) {
    // Handled apart because get<double>() throws for a boolean as well as for null.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // The NaN is not accepted in the end: valid_values refuses it, so a null direction gives an
    // ordinary recorded error instead of an exception.
    if (value.is_null()) return std::nan("");
    return value.get<double>();
}

// Both ends are included. Used for the coordinates and the bend radius, which may therefore be
// negative.
bool in_range(int64_t value) { return value >= -PortSpec::max_length && value <= PortSpec::max_length; }

// The port's own values are within what the bindings make: anything else
// comes from a damaged or hand-made record.
bool valid_values(const Point& center, double direction, int64_t bend_radius) {
    return in_range(center[0]) && in_range(center[1]) && in_range(bend_radius) && std::isfinite(direction);
}

constexpr const char* invalid_values_message =
    "Port center and bend radius must be within the coordinate range and its direction finite.";

}  // namespace

JsonTree json_write(Store& store, const Port& port, ErrorHandler& error) {
    JsonTree out = json::object();
    json_set(out, "bend_radius", port.bend_radius);
    json_set(out, "center", json::array({port.center[0], port.center[1]}));
    json_set(out, "extended", port.extended ? 1 : 0);
    json_set(out, "input_direction", port.input_direction);
    json_set(out, "inverted", port.inverted ? 1 : 0);
    json_set(out, "properties", json_properties(store, port, error));
    // A port without a specification is written with an explicit null, so the member is present
    // either way.
    json_set(out, "spec", port.spec ? json_write(store, *port.spec, error) : JsonTree(nullptr));
    json_set(out, "type", port.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

std::shared_ptr<Port> json_read(Store& store, const json& value, ErrorHandler& error, Port*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != port_type) {
        error.error(type_mismatch_message("Port", type));
        return nullptr;
    }
    // Read before the port's own values, because the constructor takes the specification; a null
    // result ends the read at once.
    auto spec = json_read(store, value.at("spec"), error, static_cast<PortSpec*>(nullptr));
    if (!spec) return nullptr;
    const bool inverted = json_get_bool(value.at("inverted"));
    const bool extended = json_get_bool(value.at("extended"));
    const int64_t bend_radius = json_length(value.at("bend_radius"));
    const double direction = json_direction(value.at("input_direction"));
    const json& center_value = value.at("center");
    // Thrown rather than recorded, as the json accessors around it also signal a malformed shape
    // by exception.
    if (!center_value.is_array()) throw std::runtime_error("Port member 'center' must be an array.");
    const Point center{json_length(center_value.at(0)), json_length(center_value.at(1))};
    // Applied to the raw numbers, before the constructor snaps the centre to the grid.
    if (!valid_values(center, direction, bend_radius)) {
        error.error(invalid_values_message);
        return nullptr;
    }
    auto port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), extended, inverted,
                                       store.settings.grid);
    if (!read_json_properties(store, value, *port, error)) return nullptr;
    if (error.has_error()) return nullptr;
    return port;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Port& port, ErrorHandler& error) {
    stream.write_object_header(out, port, port_class_version, error);
    uint8_t flags = 0;
    if (port.extended) flags |= flag_extended;
    if (port.inverted) flags |= flag_inverted;
    // A radius of 0 is left out of the record, and the clear bit tells the reader to assume 0. Any
    // other value, negative ones included, sets the bit.
    if (port.bend_radius != 0) flags |= flag_bend_radius;
    write_u8(out, flags);
    write_signed_varint(out, port.center[0]);
    write_signed_varint(out, port.center[1]);
    write_f64(out, port.input_direction);
    if (flags & flag_bend_radius) write_signed_varint(out, port.bend_radius);
    // The specification is stored as an object of its own, and its offset closes the record.
    write_varint(out, stream.store_object(port.spec, false, error));
    return !error.has_error();
}

std::shared_ptr<Port> qlf_read(QlfStream& stream, ErrorHandler& error, Port*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(port_type, port_class_version, properties, error)) return nullptr;
    const uint8_t flags = stream.read_u8();
    const int64_t x = read_signed_varint(stream);
    const int64_t y = read_signed_varint(stream);
    const double direction = stream.read_f64();
    // The bit must decide whether a varint is consumed: reading one that was not written would
    // take the specification offset as the radius and shift what follows.
    const int64_t bend_radius = (flags & flag_bend_radius) ? read_signed_varint(stream) : 0;
    const uint64_t spec_offset = read_varint(stream);
    // Stream state and flags are checked before any value is used. An unknown bit, such as 8,
    // survives the mask (8 & ~7 is 8) and is refused, since it could announce fields this reader
    // cannot skip.
    if (!stream.good() || (flags & ~known_flags)) {
        error.error(qlf_record_error_message(port_type));
        return nullptr;
    }
    if (!valid_values({x, y}, direction, bend_radius)) {
        error.error(invalid_values_message);
        return nullptr;
    }
    auto spec = stream.load_object<PortSpec>(spec_offset, true, "PortSpec", error);
    if (!spec || error.has_error()) return nullptr;
    auto port = std::make_shared<Port>(Point{x, y}, direction, bend_radius, std::move(spec),
                                       (flags & flag_extended) != 0, (flags & flag_inverted) != 0,
                                       stream.settings.grid);
    // Kept from the header until the port exists to receive them.
    port->set_properties(std::move(properties));
    return port;
}

std::shared_ptr<Port> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Port*) {
    const uint8_t flags = stream.read_u8();
    // Braces fix the reading order, x before y; parentheses would leave it unspecified.
    const Point center{stream.read_signed_varint(), stream.read_signed_varint()};
    const double direction = stream.read_f64();
    // The literals 4, 1 and 2 in this function match the bits of Flag, so the radius is again
    // present only when its bit is set.
    const int64_t bend_radius = (flags & 4) ? stream.read_signed_varint() : 0;
    auto spec = stream.load_reference<PortSpec>(Qlf6Stream::port_spec_kind, error);
    if (!spec) return nullptr;
    auto port = std::make_shared<Port>(center, direction, bend_radius, std::move(spec), (flags & 1) != 0,
                                       (flags & 2) != 0, stream.settings.grid);
    // Comes after the specification reference in the stream and needs the finished port to fill.
    stream.read_trailer(*port);
    return port;
}

namespace {
// Constructed during static initialisation, which is when the class and its kind code get
// registered.
const ClassRegistrar port_record(make_class_record<Port>(TypeId::Port));
const Qlf6KindRegistrar port_kind(make_qlf6_kind_record<Port>(Qlf6Stream::port_kind));
}  // namespace

}  // namespace zelk
