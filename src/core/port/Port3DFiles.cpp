// JSON form and design-file record of zelk::Port3D.
#include "port/Port3DFiles.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/StructureDispatch.hpp"
#include "object/JsonTree.hpp"
#include "technology/MediumFiles.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Converts a 3D port to and from a JSON object and a binary qlf record, and also builds one from a
// qlf6 stream. A port carries either a Gaussian or a fiber mode, and the code on both sides
// branches on that: JSON tells the two apart by type id, the binary forms by a kind byte after the
// centre and the input vector. The JSON and qlf readers check values with the same small helpers
// before they construct the port, then attach its properties. Problems go to the ErrorHandler, and
// a null result means no port. The registrars at the end make these functions reachable by type id
// and by kind code.
constexpr uint8_t port3d_class_version = 0;
constexpr uint8_t fiber_type = static_cast<uint8_t>(TypeId::FiberPort);
constexpr uint8_t gaussian_type = static_cast<uint8_t>(TypeId::GaussianPort);
constexpr int64_t max_length = Port3D::max_coordinate;
constexpr int64_t max_uint32 = std::numeric_limits<uint32_t>::max();
constexpr const char* mode_kind_message = "Unexpected port mode type: invalid or currupted file.";
// A cross-section pair takes two offsets of a byte each at least.
constexpr uint64_t min_pair_bytes = 2;

// Thrown inside the JSON reader for a value the bindings cannot produce; the
// reader records its text.
struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The range is symmetric and includes both ends, matching the bounds that the JSON reader passes
// for the same lengths.
bool valid_length(int64_t value) { return value >= -max_length && value <= max_length; }

// The reasons a port read from a file is refused; null when it is sound.
const char* vector_problem(const std::array<double, 3>& v) {
    // Tested first, so that a NaN or infinite component gets its own message instead of reaching
    // the length computation.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return "must be finite";
    // Tiny vectors are refused because the constructor normalises the vector, and a length near
    // zero gives no usable direction. For example {1e-9, 0, 0} has length 1e-9 and passes, while
    // {1e-17, 0, 0} is refused.
    if (!(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) >= 1e-16)) return "must have non-negligible length";
    return nullptr;
}

// Returns a sentence fragment, or null when the mode is acceptable. Callers put "GaussianPort "
// before it and a full stop after it, so new messages must fit that frame.
const char* gaussian_problem(const GaussianMode& mode) {
    // The finiteness test is needed beside the sign test, since positive infinity is greater than
    // zero.
    if (!std::isfinite(mode.waist_radius) || !(mode.waist_radius > 0)) return "waist radius must be positive";
    if (!std::isfinite(mode.waist_position) || !std::isfinite(mode.polarization_angle))
        return "beam parameters must be finite";
    // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
    // and the negation turns that into a problem. The ends 0 and 1 are excluded.
    if (!(mode.field_tolerance > 0 && mode.field_tolerance < 1))
        return "field tolerance must be strictly between 0 and 1";
    return nullptr;
}

JsonTree triple(const std::array<int64_t, 3>& v) { return json::array({v[0], v[1], v[2]}); }
JsonTree triple(const std::array<double, 3>& v) { return json::array({v[0], v[1], v[2]}); }

// Takes the first two elements and ignores further ones. A value that is not an array, or has
// fewer than two elements, makes at() throw a json exception, which the handler for Invalid in
// json_read does not catch.
std::array<int64_t, 2> json_length_pair(const json& value, const char* what) {
    return {json_int64_within(value.at(0), -max_length, max_length, what),
            json_int64_within(value.at(1), -max_length, max_length, what)};
}

// Maps the JSON text back to the stored code. Whatever is not "TE" or "TM", null included, becomes
// polarization_none without an error.
int32_t polarization_code(const json& value) {
    if (json_equals_text(value, "TE")) return PortSpec::polarization_te;
    if (json_equals_text(value, "TM")) return PortSpec::polarization_tm;
    return PortSpec::polarization_none;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

JsonTree json_write(Store& store, const Port3D& port, ErrorHandler& error) {
    JsonTree out = json::object();
    json_set(out, "center", triple(port.center));
    json_set(out, "input_vector", triple(port.input_vector));
    json_set(out, "properties", json_properties(store, port, error));
    json_set(out, "type", port.type_id());
    json_set(out, "type_version", "0.0");
    // A null beam selects the fiber branch, which dereferences fiber_mode() without a test. This
    // relies on a port having one of the two modes, so a third mode kind would need its own branch
    // here and in qlf_write.
    if (const GaussianMode* beam = port.gaussian_mode()) {
        json_set(out, "field_tolerance", beam->field_tolerance);
        json_set(out, "polarization_angle", beam->polarization_angle);
        json_set(out, "waist_position", beam->waist_position);
        json_set(out, "waist_radius", beam->waist_radius);
    } else {
        // Held for the whole write: the media are written by Python code,
        // and meanwhile another thread may set the cross-section.
        const std::shared_ptr<PortMode> held_mode = port.mode();
        const FiberMode& mode = *port.fiber_mode();
        // The loop runs over a copy, so its iterators stay valid even if the mode's own vector is
        // replaced while the nested writers run.
        const std::vector<FiberMode::Entry> cross_section = mode.cross_section;
        JsonTree pairs = json::array();
        for (const auto& [structure, medium] : cross_section) {
            // Both pointers are dereferenced just below, so an incomplete entry ends the write
            // with an error and a null tree.
            if (!structure || !medium) {
                error.error("Fiber cross-section entry without a structure or a medium.");
                return nullptr;
            }
            json_append(pairs, json_array(json_write(store, *structure, error), json_write(store, *medium, error)));
        }
        json_set(out, "added_solver_modes", mode.added_solver_modes());
        json_set(out, "cross_section", std::move(pairs));
        json_set(out, "extrusion_limits", json::array({mode.extrusion_limits[0], mode.extrusion_limits[1]}));
        json_set(out, "num_modes", mode.num_modes());
        // Stored as text rather than as the numeric code used by the binary record;
        // polarization_code turns it back when reading.
        json_set(out, "polarization", polarization_name(mode.polarization));
        json_set(out, "size", json::array({mode.size[0], mode.size[1]}));
        json_set(out, "target_neff", mode.target_neff);
    }
    // Nested writers report through the shared handler while their results are already in the
    // tree, so the partly valid tree is dropped here.
    if (error.has_error()) return nullptr;
    return out;
}

// The unnamed last parameter is never read. It exists for overload resolution: functions cannot be
// overloaded on return type alone, so callers pass a typed null pointer, as done below for
// Structure and Medium.
std::shared_ptr<Port3D> json_read(Store& store, const json& value, ErrorHandler& error, Port3D*) {
    // The type id decides which members are required below; a fiber port is not asked for waist
    // values, nor a Gaussian one for a cross-section.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != fiber_type && type != gaussian_type) {
        error.error("Expected type 'FiberPort' or 'GaussianPort', found '" + type_name(type) + "'.");
        return nullptr;
    }
    std::shared_ptr<PortMode> mode;
    // Only Invalid is turned into a recorded error here. Exceptions from the json library, such as
    // a missing member or a wrong value type, pass through to the caller.
    try {
        if (type == fiber_type) {
            auto fiber = std::make_shared<FiberMode>();
            fiber->polarization = polarization_code(value.at("polarization"));
            fiber->added_modes =
                static_cast<uint32_t>(json_int64_within(value.at("added_solver_modes"), 0, max_uint32, "added_solver_modes"));
            // At least one mode is required, while the added count may be 0. The upper bound keeps
            // the narrowing to 32 bits lossless: without it 4294967296 would become 0.
            fiber->modes = static_cast<uint32_t>(json_int64_within(value.at("num_modes"), 1, max_uint32, "num_modes"));
            fiber->target_neff = value.at("target_neff").get<double>();
            if (!std::isfinite(fiber->target_neff)) throw Invalid("FiberPort target index must be finite.");
            fiber->extrusion_limits = json_length_pair(value.at("extrusion_limits"), "FiberPort extrusion limit");
            fiber->size = json_length_pair(value.at("size"), "FiberPort size");
            const json& pairs = value.at("cross_section");
            // Null is accepted and leaves the cross-section empty, the same result as an empty
            // array. The writer itself produces an array in both cases.
            if (!pairs.is_null()) {
                if (!pairs.is_array()) throw Invalid("FiberPort cross-section must be an array or null.");
                fiber->cross_section.reserve(pairs.size());
                for (const json& pair : pairs) {
                    auto structure = json_read(store, pair.at(0), error, static_cast<Structure*>(nullptr));
                    // A failed nested read abandons the whole port, without a further message from
                    // here. Pairs gathered so far are released with the mode.
                    if (!structure) return nullptr;
                    auto medium = json_read(store, pair.at(1), error, static_cast<Medium*>(nullptr));
                    if (!medium) return nullptr;
                    fiber->cross_section.emplace_back(std::move(structure), std::move(medium));
                }
            }
            mode = std::move(fiber);
        } else {
            // The 1.0 only satisfies the constructor. All four fields are overwritten from the
            // JSON members, and the check follows once they are all set.
            auto gaussian = std::make_shared<GaussianMode>(1.0);
            gaussian->field_tolerance = value.at("field_tolerance").get<double>();
            gaussian->polarization_angle = value.at("polarization_angle").get<double>();
            gaussian->waist_position = value.at("waist_position").get<double>();
            gaussian->waist_radius = value.at("waist_radius").get<double>();
            if (const char* problem = gaussian_problem(*gaussian))
                throw Invalid(std::string("GaussianPort ") + problem + ".");
            mode = std::move(gaussian);
        }
    } catch (const Invalid& e) {
        error.error(e.what());
        return nullptr;
    }
    const json& input = value.at("input_vector");
    const std::array<double, 3> vector{input.at(0).get<double>(), input.at(1).get<double>(), input.at(2).get<double>()};
    // Must come before construction, where the vector is normalised.
    if (const char* problem = vector_problem(vector)) {
        error.error(std::string("3D port input vector ") + problem + ".");
        return nullptr;
    }
    const json& c = value.at("center");
    const std::array<int64_t, 3> center{json_int64_within(c.at(0), -max_length, max_length, "3D port center"),
                                        json_int64_within(c.at(1), -max_length, max_length, "3D port center"),
                                        json_int64_within(c.at(2), -max_length, max_length, "3D port center")};
    // The centre is passed as read; the constructor snaps it using the reader's settings, so the
    // result can differ from the stored numbers when the grids differ.
    auto port = std::make_shared<Port3D>(center, vector, std::move(mode), store.settings);
    // Properties are read into an existing port, hence after construction; if that fails, the new
    // port is discarded.
    if (!read_json_properties(store, value, *port, error)) return nullptr;
    // Catches errors recorded by a nested reader that still returned an object.
    if (error.has_error()) return nullptr;
    return port;
}

// ---------------------------------------------------------------------------
// qlf

bool qlf_write(QlfStream& stream, std::ostream& out, const Port3D& port, ErrorHandler& error) {
    // The order of the writes is the format: header, three centre varints, three vector doubles, a
    // kind byte, then the fields of that mode. Nothing names the fields, so any change here must
    // be mirrored in qlf_read.
    stream.write_object_header(out, port, port3d_class_version, error);
    for (int64_t v : port.center) write_signed_varint(out, v);
    for (double v : port.input_vector) write_f64(out, v);
    if (const GaussianMode* beam = port.gaussian_mode()) {
        // Kind 0 marks a Gaussian mode and 1 a fiber mode. The reader picks the layout of the
        // remaining bytes from this value.
        write_u8(out, 0);
        write_f64(out, beam->waist_radius);
        write_f64(out, beam->waist_position);
        write_f64(out, beam->polarization_angle);
        write_f64(out, beam->field_tolerance);
        return !error.has_error();
    }
    // Held for the whole write, as the JSON form holds them.
    const std::shared_ptr<PortMode> held_mode = port.mode();
    const FiberMode& mode = *port.fiber_mode();
    const std::vector<FiberMode::Entry> cross_section = mode.cross_section;
    write_u8(out, 1);
    write_signed_varint(out, mode.size[0]);
    write_signed_varint(out, mode.size[1]);
    write_signed_varint(out, mode.extrusion_limits[0]);
    write_signed_varint(out, mode.extrusion_limits[1]);
    write_f64(out, mode.target_neff);
    write_varint32(out, mode.num_modes());
    write_varint32(out, mode.added_solver_modes());
    write_u8(out, static_cast<uint8_t>(mode.polarization));
    // The count precedes the pairs so that the reader can compare it with the bytes available
    // before it loops.
    write_varint(out, cross_section.size());
    for (const auto& [structure, medium] : cross_section) {
        // Structures and media are stored as separate objects, and the record holds just their
        // offsets. An offset of 0 stands for no object and is refused below; by then part of the
        // record is already in out, so the caller must heed the false result.
        const uint64_t s = stream.store_object(structure, false, error);
        const uint64_t m = stream.store_object(medium, false, error);
        if (s == 0 || m == 0) {
            error.error("Fiber cross-section entry without a structure or a medium.");
            return false;
        }
        write_varint(out, s);
        write_varint(out, m);
    }
    return !error.has_error();
}

std::shared_ptr<Port3D> qlf_read(QlfStream& stream, ErrorHandler& error, Port3D*) {
    // Peeking leaves the type byte in place for read_object_header, which needs to be told the
    // expected type. Two ids lead to this reader, so the byte itself has to choose; any other
    // value falls back to the Gaussian id as the expected one.
    const uint8_t peeked = stream.peek_byte();
    const uint8_t expected = peeked == fiber_type || peeked == gaussian_type ? peeked : gaussian_type;
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(expected, port3d_class_version, properties, error)) return nullptr;
    // Records the general message for a malformed record and yields null in one step. The explicit
    // return type is needed, because a bare nullptr would make the lambda return nullptr_t.
    auto fail = [&]() -> std::shared_ptr<Port3D> {
        error.error(qlf_record_error_message(expected));
        return nullptr;
    };

    std::array<int64_t, 3> center{};
    for (int64_t& v : center) v = read_signed_varint(stream);
    std::array<double, 3> vector{};
    for (double& v : vector) v = stream.read_f64();
    // Tested before the values are judged, so a truncated record is reported as malformed rather
    // than as a port with a bad vector.
    if (!stream.good()) return fail();
    for (int64_t v : center)
        if (!valid_length(v)) return fail();
    if (const char* problem = vector_problem(vector)) {
        error.error(std::string("3D port input vector ") + problem + ".");
        return nullptr;
    }

    const uint8_t kind = stream.read_u8();
    if (!stream.good()) return fail();
    std::shared_ptr<PortMode> mode;
    if (kind == 0) {
        auto gaussian = std::make_shared<GaussianMode>(1.0);
        gaussian->waist_radius = stream.read_f64();
        gaussian->waist_position = stream.read_f64();
        gaussian->polarization_angle = stream.read_f64();
        gaussian->field_tolerance = stream.read_f64();
        if (!stream.good()) return fail();
        if (const char* problem = gaussian_problem(*gaussian)) {
            error.error(std::string("GaussianPort ") + problem + ".");
            return nullptr;
        }
        mode = std::move(gaussian);
    } else if (kind == 1) {
        auto fiber = std::make_shared<FiberMode>();
        for (int64_t& v : fiber->size) v = read_signed_varint(stream);
        for (int64_t& v : fiber->extrusion_limits) v = read_signed_varint(stream);
        fiber->target_neff = stream.read_f64();
        // Both counts are kept in 64 bits until the range test below has passed; narrowing at once
        // would let an oversized count wrap into a plausible one.
        const uint64_t modes = read_varint(stream);
        const uint64_t added = read_varint(stream);
        const uint8_t polarization = stream.read_u8();
        const uint64_t count = read_varint(stream);
        // One test covers the fixed part of the fiber fields, so no value read from an exhausted
        // stream is used. Polarization codes above polarization_tm are refused, as is a mode count
        // of 0.
        if (!stream.good() || modes < 1 || modes > static_cast<uint64_t>(max_uint32) ||
            added > static_cast<uint64_t>(max_uint32) || polarization > PortSpec::polarization_tm ||
            !std::isfinite(fiber->target_neff))
            return fail();
        for (int64_t v : fiber->size)
            if (!valid_length(v)) return fail();
        for (int64_t v : fiber->extrusion_limits)
            if (!valid_length(v)) return fail();
        // Checked before anything is reserved: a damaged count must not
        // allocate.
        if (!stream.can_hold(count, min_pair_bytes)) return fail();
        fiber->modes = static_cast<uint32_t>(modes);
        fiber->added_modes = static_cast<uint32_t>(added);
        fiber->polarization = polarization;
        fiber->cross_section.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t s = read_varint(stream);
            if (!stream.good()) return fail();
            auto structure = stream.load_object<Structure>(s, true, "Structure", error);
            // The order of these two tests matters: a failure already recorded returns quietly,
            // while a null object without a recorded error gets the general message. Each failure
            // is thus reported once.
            if (error.has_error()) return nullptr;
            if (!structure) return fail();
            const uint64_t m = read_varint(stream);
            if (!stream.good()) return fail();
            auto medium = stream.load_object<Medium>(m, true, "Medium", error);
            if (error.has_error()) return nullptr;
            if (!medium) return fail();
            fiber->cross_section.emplace_back(std::move(structure), std::move(medium));
        }
        mode = std::move(fiber);
    } else {
        error.error(mode_kind_message);
        return nullptr;
    }
    if (error.has_error()) return nullptr;
    auto port = std::make_shared<Port3D>(center, vector, std::move(mode), stream.settings);
    // The properties were read with the header, before any port existed, and are kept aside until
    // here.
    port->set_properties(std::move(properties));
    return port;
}

std::shared_ptr<Port3D> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Port3D*) {
    if (stream.read_u8() != 0) return nullptr;
    // The braces matter: elements of a braced list are evaluated left to right, so the coordinates
    // are read in record order.
    const std::array<int64_t, 3> center{stream.read_signed_varint(), stream.read_signed_varint(),
                                        stream.read_signed_varint()};
    const std::array<double, 3> input_vector{stream.read_f64(), stream.read_f64(), stream.read_f64()};
    std::shared_ptr<PortMode> mode;
    switch (stream.read_u8()) {
        case 0: {
            // Read into named locals first because the order in which function arguments are
            // evaluated is unspecified; reading inside the make_shared call could swap the values.
            const double waist_radius = stream.read_f64();
            const double waist_position = stream.read_f64();
            const double polarization_angle = stream.read_f64();
            const double field_tolerance = stream.read_f64();
            mode = std::make_shared<GaussianMode>(waist_radius, waist_position, polarization_angle, field_tolerance);
            break;
        }
        case 1: {
            auto fiber = std::make_shared<FiberMode>();
            fiber->size = {stream.read_signed_varint(), stream.read_signed_varint()};
            fiber->extrusion_limits = {stream.read_signed_varint(), stream.read_signed_varint()};
            fiber->target_neff = stream.read_f64();
            fiber->modes = static_cast<uint32_t>(stream.read_varint());
            fiber->added_modes = static_cast<uint32_t>(stream.read_varint());
            fiber->polarization = stream.read_u8();
            const uint64_t count = stream.read_varint();
            // Each pair is two references of a byte at least.
            if (!stream.check_count(count, 2)) return nullptr;
            fiber->cross_section.reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                auto structure = stream.load_reference<Structure>(Qlf6Stream::structure_kind, error);
                if (!structure) return nullptr;
                auto medium = stream.load_reference<Medium>(Qlf6Stream::medium_kind, error);
                if (!medium) return nullptr;
                fiber->cross_section.emplace_back(std::move(structure), std::move(medium));
            }
            mode = std::move(fiber);
            break;
        }
        default:
            // The message is added only while the stream is good; after a failed read the kind
            // byte means nothing, and null is returned without blaming the mode type.
            if (stream.good()) error.error("Unexpected port mode type: invalid or currupted file.");
            return nullptr;
    }
    // The mode decides the type id (Gaussian or fiber port).
    auto port = std::make_shared<Port3D>(center, input_vector, std::move(mode), stream.settings);
    // The trailer follows the mode fields and is applied to the port, so it can be read only once
    // the port is constructed.
    stream.read_trailer(*port);
    return port;
}

namespace {

// One class behind two type ids: each record takes the ports of its own kind.
template <TypeId id>
ClassRecord port3d_record() {
    ClassRecord record = make_class_record<Port3D>(id);
    // Replaces the record's instance test. The cast alone would accept both kinds of port, since
    // they share one C++ class; comparing type() as well keeps a Gaussian port out of the fiber
    // record and the reverse.
    record.is_instance = [](const BaseType& object) {
        return object.type() == id && dynamic_cast<const Port3D*>(&object) != nullptr;
    };
    return record;
}

// These namespace-scope objects do their work when constructed, during static initialisation; no
// other code here refers to them.
const ClassRegistrar fiber_port_record(port3d_record<TypeId::FiberPort>());
const ClassRegistrar gaussian_port_record(port3d_record<TypeId::GaussianPort>());
// One kind code serves both modes here, in contrast to the two type ids above, because qlf6_read
// finds the mode from the byte inside the record.
const Qlf6KindRegistrar port3d_kind(make_qlf6_kind_record<Port3D>(Qlf6Stream::port3d_kind));

}  // namespace

}  // namespace zelk
