// JSON form and design-file record of zelk::PortSpec.
#include "technology/PortSpecFiles.hpp"

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/InterpolatorFiles.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredBytes.hpp"
#include "files/StoredNumbers.hpp"
#include "geometry/ContourFiles.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t port_spec_class_version = 0;
constexpr uint8_t port_spec_type = static_cast<uint8_t>(TypeId::PortSpec);
constexpr int64_t max_length = PortSpec::max_length;
constexpr int64_t max_uint32 = std::numeric_limits<uint32_t>::max();
// Bounds added_solver_modes in json_read and qlf_read to the signed 32-bit range, although the
// member itself is unsigned.
constexpr int64_t max_int32 = std::numeric_limits<int32_t>::max();

// Bits of the qlf record that say which optional fields follow. A clear bit means the field is not
// in the record and the member keeps its default. qlf6_read has bits of its own with other
// meanings, so these names do not apply there.
enum Flag : uint8_t {
    flag_default_radius = 1,
    flag_added_solver_modes = 2,
    flag_polarization = 4,
    flag_electrical = 8,
    flag_impedance = 16,
};
// The sum of the flags above, 1 + 2 + 4 + 8 + 16. A new flag must be added to it, or qlf_read
// refuses the records that carry it.
constexpr uint8_t known_flags = 31;
// Key length, width, offset, layer and datatype take a byte each at least.
constexpr uint64_t min_profile_bytes = 5;

// Thrown inside the JSON reader for a value out of range; the reader records
// its text.
struct OutOfRange : std::runtime_error {
    explicit OutOfRange(const char* member)
        : std::runtime_error(std::string("PortSpec member '") + member + "' is out of range.") {}
};

// An integer member within [low, high]. Floating values are cut toward zero;
// an unsigned value beyond the signed range is out of range; other kinds
// throw the library's type error.
int64_t json_integer(const json& value, int64_t low, int64_t high, const char* member) {
    // Tested before the conversion to signed: 18446744073709551615 could otherwise turn into -1,
    // which a length accepts. The cast of `high` needs it to be non-negative, as it is in the
    // calls here.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)) throw OutOfRange(member);
    const int64_t v = json_int64(value);
    if (v < low || v > high) throw OutOfRange(member);
    return v;
}

int64_t json_length(const json& value, const char* member) {
    // The range is the same on both sides of zero, so an offset that was accepted can also be
    // negated, as PortSpec::inverted does.
    return json_integer(value, -max_length, max_length, member);
}

JsonTree points_json(const Contour& points) {
    JsonTree out = json::array();
    for (const Point& p : points) json_append(out, json::array({p[0], p[1]}));
    return out;
}

Contour points_from(const json& value, const char* member) {
    // A range loop over a JSON object would visit its values, so the kind is checked first. This
    // error is not an OutOfRange and therefore leaves json_read as an exception.
    if (!value.is_array()) throw std::runtime_error(std::string("PortSpec member '") + member + "' must be an array.");
    Contour points;
    points.reserve(value.size());
    for (const json& vertex : value) {
        // The size is tested before indexing, because operator[] on a const JSON array does not
        // check its bounds.
        if (!vertex.is_array() || vertex.size() != 2)
            throw std::runtime_error(std::string("Vertices of '") + member + "' must be arrays of 2 integers.");
        points.push_back({json_length(vertex[0], member), json_length(vertex[1], member)});
    }
    return points;
}

// The part shared by both kinds of profile; json_write adds "name" for named ones.
JsonTree profile_json(const PathProfile& p) {
    JsonTree out = json::object();
    json_set(out, "layer", json::array({p.layer.layer, p.layer.datatype}));
    json_set(out, "offset", p.offset);
    json_set(out, "width", p.width);
    return out;
}

// Unnamed profiles in the order of their positions; a map whose keys are not
// exactly the positions 0 to n-1 (a damaged file) in map order.
std::vector<const PathProfile*> unnamed_in_position_order(const PathProfileMap& profiles) {
    std::vector<const PathProfile*> ordered;
    ordered.reserve(profiles.size());
    // Digits sort as text, so map order puts position 10 before position 2. Looking each position
    // up by its key gives 0, 1, 2 and so on up to 10.
    for (uint64_t i = 0; i < profiles.size(); ++i) {
        auto found = profiles.find(unnamed_profile_key(i));
        if (found == profiles.end()) {
            // What was gathered so far is dropped before the map is walked, so no profile is
            // listed twice.
            ordered.clear();
            for (const auto& [key, p] : profiles) ordered.push_back(&p);
            return ordered;
        }
        ordered.push_back(&found->second);
    }
    return ordered;
}

// A value that matches neither text gives none. That includes the empty text polarization_name
// returns for none, so the JSON form reads back to the same code.
int32_t polarization_code(const json& value) {
    if (json_equals_text(value, "TE")) return PortSpec::polarization_te;
    if (json_equals_text(value, "TM")) return PortSpec::polarization_tm;
    return PortSpec::polarization_none;
}

// Applies the bound that json_length sets for JSON to the points of a qlf record, which qlf_read
// checks after reading whole paths.
bool valid_points(const Contour& points) {
    for (const Point& p : points)
        if (std::llabs(p[0]) > max_length || std::llabs(p[1]) > max_length) return false;
    return true;
}

// Whether the keys are of one kind: all names, or all 0xFF and digits.
bool keys_of_one_kind(const PathProfileMap& profiles) {
    // The first key sets the kind and the loop holds the others to it. An empty map passes.
    const bool named = has_named_profiles(profiles);
    for (const auto& [key, p] : profiles) {
        const bool unnamed = !key.empty() && key.front() == unnamed_profile_mark;
        // The two are equal exactly when a key disagrees with the map: a marked key among names,
        // or a name among marked keys.
        if (named == unnamed) return false;
        // The mark alone is refused, as is a character other than a digit after it. Gaps and
        // leading zeros pass, which is why unnamed_in_position_order has a fallback.
        if (unnamed && (key.size() == 1 || key.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

JsonTree json_write(Store& store, const PortSpec& spec, ErrorHandler& error) {
    JsonTree profiles = json::array();
    // An empty map counts as unnamed, takes the other branch and gives an empty array.
    if (spec.has_named_profiles()) {
        for (const auto& [key, p] : spec.path_profiles) {
            JsonTree item = profile_json(p);
            json_set(item, "name", stored_bytes_to_json(key));
            json_append(profiles, std::move(item));
        }
    } else {
        // JSON stores no keys for unnamed profiles. Their place in the array is their position, so
        // the order matters here.
        for (const PathProfile* p : unnamed_in_position_order(spec.path_profiles))
            json_append(profiles, profile_json(*p));
    }

    // Stays null for a spec without an electrical part; json_read treats null like a missing key.
    JsonTree electrical = nullptr;
    if (spec.electrical_spec) {
        const ElectricalSpec& e = *spec.electrical_spec;
        electrical = json::object();
        json_set(electrical, "current_path", points_json(e.current_path));
        // An electrical part may have no impedance; null records that, and the reader leaves the
        // member empty.
        json_set(electrical, "impedance", e.impedance ? json_write(store, *e.impedance, error) : JsonTree(nullptr));
        json_set(electrical, "voltage_path", points_json(e.voltage_path));
    }

    JsonTree out = json::object();
    json_set(out, "added_solver_modes", spec.added_solver_modes);
    json_set(out, "default_radius", spec.default_radius);
    json_set(out, "description", stored_bytes_to_json(spec.description));
    json_set(out, "electrical_spec", std::move(electrical));
    json_set(out, "limits", json::array({spec.limits[0], spec.limits[1]}));
    json_set(out, "num_modes", spec.num_modes);
    json_set(out, "path_profiles", std::move(profiles));
    json_set(out, "polarization", polarization_name(spec.polarization));
    json_set(out, "properties", json_properties(store, spec, error));
    json_set(out, "target_neff", stored_number_to_json(spec.target_neff));
    json_set(out, "type", spec.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "width", spec.width);
    return out;
}

std::shared_ptr<PortSpec> json_read(Store& store, const json& value, ErrorHandler& error, PortSpec*) {
    const uint8_t type = json_type_id(value.at("type"));
    // Checked before the other members, so a value of another type gives the mismatch message
    // instead of an exception about a missing key.
    if (type != port_spec_type) {
        error.error(type_mismatch_message("PortSpec", type));
        return nullptr;
    }
    auto spec = std::make_shared<PortSpec>();
    try {
        spec->description = stored_bytes_from_json(value.at("description"));
        // A width must be at least 1, while the default radius below may be 0, its value for none.
        spec->width = json_integer(value.at("width"), 1, max_length, "width");
        const json& limits = value.at("limits");
        // The limits may come in either order: 5 and -5 are kept as -5 and 5.
        spec->set_limits(json_length(limits.at(0), "limits"), json_length(limits.at(1), "limits"));
        spec->default_radius = json_integer(value.at("default_radius"), 0, max_length, "default_radius");
        spec->num_modes = static_cast<uint32_t>(json_integer(value.at("num_modes"), 1, max_uint32, "num_modes"));
        spec->added_solver_modes =
            static_cast<uint32_t>(json_integer(value.at("added_solver_modes"), 0, max_int32, "added_solver_modes"));
        spec->target_neff = stored_number_from_json(value.at("target_neff"));
        spec->polarization = polarization_code(value.at("polarization"));

        const json& profiles = value.at("path_profiles");
        if (!profiles.is_null() && !profiles.is_array())
            throw std::runtime_error("PortSpec member 'path_profiles' must be an array or null.");
        if (!profiles.is_null()) {
            // The first item decides for the whole array. If it has a name, a later item without
            // one throws; if it has none, names on later items are ignored.
            const bool named = !profiles.empty() && profiles[0].contains("name");
            uint64_t position = 0;
            for (const json& item : profiles) {
                const json& layer = item.at("layer");
                PathProfile p{json_integer(item.at("width"), 1, max_length, "width"),
                              json_length(item.at("offset"), "offset"),
                              {static_cast<uint32_t>(json_integer(layer.at(0), 0, max_uint32, "layer")),
                               static_cast<uint32_t>(json_integer(layer.at(1), 0, max_uint32, "layer"))}};
                // Unnamed items get the keys for 0 to n-1, the ones unnamed_in_position_order
                // looks up when the spec is written again.
                std::string key = named ? stored_bytes_from_json(item.at("name")) : unnamed_profile_key(position);
                ++position;
                // Names are bytes: one that begins with the mark of unnamed
                // keys would change the kind.
                if (named && !key.empty() && key.front() == unnamed_profile_mark)
                    throw std::runtime_error("PortSpec profile names cannot begin with the byte 0xFF.");
                // emplace keeps the entry already there, so of two profiles with the same name the
                // first one stays.
                spec->path_profiles.emplace(std::move(key), p);
            }
        }
    } catch (const OutOfRange& e) {
        // Range failures become a recorded error and a null result. Missing keys and wrong kinds
        // are not caught here and reach the caller as exceptions.
        error.error(e.what());
        return nullptr;
    }
    // operator== cannot match a NaN between two specs, and qlf_read refuses the same values.
    if (!std::isfinite(spec->target_neff)) {
        error.error("PortSpec member 'target_neff' must be finite.");
        return nullptr;
    }

    // Looked up with find, so the key may be absent. Once a part is given, its two paths and its
    // impedance key are required, though the impedance may be null.
    if (auto found = value.find("electrical_spec"); found != value.end() && !found->is_null()) {
        auto electrical = std::make_shared<ElectricalSpec>();
        try {
            electrical->voltage_path = points_from(found->at("voltage_path"), "voltage_path");
            electrical->current_path = points_from(found->at("current_path"), "current_path");
        } catch (const OutOfRange& e) {
            error.error(e.what());
            return nullptr;
        }
        const json& impedance = found->at("impedance");
        if (!impedance.is_null()) {
            electrical->impedance = json_read(store, impedance, error, static_cast<Interpolator*>(nullptr));
            // A given impedance that does not read fails the whole spec; dropping it would pass
            // off a changed spec as the stored one.
            if (!electrical->impedance) return nullptr;
        }
        spec->electrical_spec = std::move(electrical);
    }

    if (!read_json_properties(store, value, *spec, error)) return nullptr;
    // Catches a failure that was recorded in `error` without a null or false result.
    if (error.has_error()) return nullptr;
    return spec;
}

// ---------------------------------------------------------------------------
// qlf

bool qlf_write(QlfStream& stream, std::ostream& out, const PortSpec& spec, ErrorHandler& error) {
    stream.write_object_header(out, spec, port_spec_class_version, error);
    const ElectricalSpec* electrical = spec.electrical_spec.get();
    uint8_t flags = 0;
    // A radius of 0 means none, so it takes no space; qlf_read leaves the member at its default of
    // 0.
    if (spec.default_radius > 0) flags |= flag_default_radius;
    if (spec.added_solver_modes != 0) flags |= flag_added_solver_modes;
    if (spec.polarization != 0) flags |= flag_polarization;
    if (electrical) flags |= flag_electrical;
    // Set together with flag_electrical or not at all. A spec with an impedance carries 8 + 16 =
    // 24 plus its other flags.
    if (electrical && electrical->impedance) flags |= flag_impedance;
    write_u8(out, flags);
    // From here on, the fields carry no tags, so their order and the flag tests must mirror
    // qlf_read. A field added or moved on one side shifts everything after it.
    write_string(out, spec.description);
    write_signed_varint(out, spec.width);
    write_signed_varint(out, spec.limits[0]);
    write_signed_varint(out, spec.limits[1]);
    if (flags & flag_default_radius) write_signed_varint(out, spec.default_radius);
    write_varint32(out, spec.num_modes);
    if (flags & flag_added_solver_modes) write_varint32(out, spec.added_solver_modes);
    if (flags & flag_polarization) write_u8(out, static_cast<uint8_t>(spec.polarization));
    write_f64(out, spec.target_neff);
    write_varint(out, spec.path_profiles.size());
    for (const auto& [key, p] : spec.path_profiles) {
        // The key is written as it is, with the 0xFF mark of an unnamed profile. The record needs
        // no field for the kind, and the reader finds it from the keys.
        write_string(out, key);
        write_signed_varint(out, p.width);
        write_signed_varint(out, p.offset);
        write_varint32(out, p.layer.layer);
        write_varint32(out, p.layer.datatype);
    }
    if (electrical) {
        write_points(out, electrical->voltage_path);
        write_points(out, electrical->current_path);
        // The impedance is stored as an object of its own, and its offset goes into this record. A
        // failure is looked for in `error` by the return below.
        if (electrical->impedance) write_varint(out, stream.store_object(electrical->impedance, false, error));
    }
    return !error.has_error();
}

std::shared_ptr<PortSpec> qlf_read(QlfStream& stream, ErrorHandler& error, PortSpec*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(port_spec_type, port_spec_class_version, properties, error)) return nullptr;
    auto fail = [&]() -> std::shared_ptr<PortSpec> {
        error.error(qlf_record_error_message(port_spec_type));
        return nullptr;
    };
    // Gives the value and whether it lies between `low` and the maximum, so that several numbers
    // can be read in a row and judged afterwards.
    auto length = [&](int64_t low) {
        const int64_t v = read_signed_varint(stream);
        return std::pair{v, v >= low && v <= max_length};
    };

    auto spec = std::make_shared<PortSpec>();
    const uint8_t flags = stream.read_u8();
    // An unknown bit may announce a field this reader cannot skip, so the record is refused. The
    // impedance bit without the electrical one is refused too: 16 fails and 24 passes.
    if ((flags & ~known_flags) || ((flags & flag_impedance) && !(flags & flag_electrical))) return fail();
    spec->description = stream.read_string();
    auto [width, width_ok] = length(1);
    auto [lower, lower_ok] = length(-max_length);
    auto [upper, upper_ok] = length(-max_length);
    if (!width_ok || !lower_ok || !upper_ok) return fail();
    spec->width = width;
    spec->set_limits(lower, upper);
    if (flags & flag_default_radius) {
        auto [radius, ok] = length(0);
        if (!ok) return fail();
        spec->default_radius = radius;
    }
    const uint64_t modes = read_varint(stream);
    // Compared in 64 bits before narrowing; 4294967297 would otherwise be cast to 1 and look
    // valid.
    if (modes < 1 || modes > static_cast<uint64_t>(max_uint32)) return fail();
    spec->num_modes = static_cast<uint32_t>(modes);
    if (flags & flag_added_solver_modes) {
        const uint64_t added = read_varint(stream);
        if (added > static_cast<uint64_t>(max_int32)) return fail();
        spec->added_solver_modes = static_cast<uint32_t>(added);
    }
    // Codes other than 1 and 2 are kept as read, and polarization_name gives empty text for them.
    if (flags & flag_polarization) spec->polarization = stream.read_u8();
    spec->target_neff = stream.read_f64();
    if (!std::isfinite(spec->target_neff)) return fail();

    const uint64_t count = read_varint(stream);
    // Checks the count against the data left before the loop starts: 100 profiles need at least
    // 500 bytes.
    if (!stream.good() || !stream.can_hold(count, min_profile_bytes)) return fail();
    for (uint64_t i = 0; i < count; ++i) {
        std::string key = stream.read_string();
        auto [w, w_ok] = length(1);
        auto [offset, offset_ok] = length(-max_length);
        const uint64_t layer = read_varint(stream);
        const uint64_t datatype = read_varint(stream);
        // Testing the stream on each pass ends the loop at the first profile that is cut short,
        // however large the count is.
        if (!stream.good() || !w_ok || !offset_ok || layer > static_cast<uint64_t>(max_uint32) ||
            datatype > static_cast<uint64_t>(max_uint32))
            return fail();
        spec->path_profiles.emplace(std::move(key), PathProfile{w, offset, {static_cast<uint32_t>(layer),
                                                                            static_cast<uint32_t>(datatype)}});
    }
    // has_named_profiles looks at the first key alone, so a mix of kinds would be printed and
    // written as if it held one. The test has to wait until the map is complete.
    if (!keys_of_one_kind(spec->path_profiles)) return fail();

    if (flags & flag_electrical) {
        auto electrical = std::make_shared<ElectricalSpec>();
        // Voltage path first, then current path, as qlf_write puts them. Both have the same form,
        // so a swap would go unnoticed.
        electrical->voltage_path = read_points(stream);
        electrical->current_path = read_points(stream);
        if (!stream.good() || !valid_points(electrical->voltage_path) || !valid_points(electrical->current_path))
            return fail();
        if (flags & flag_impedance) {
            const uint64_t offset = read_varint(stream);
            if (!stream.good()) return fail();
            electrical->impedance = stream.load_object<Interpolator>(offset, true, "Interpolator", error);
            // No fail() here: the loader is given `error` itself, and the record of the spec is
            // not what is damaged.
            if (!electrical->impedance || error.has_error()) return nullptr;
        }
        spec->electrical_spec = std::move(electrical);
    }
    if (!stream.good()) return fail();
    if (error.has_error()) return nullptr;
    // The header yields the properties before the spec is read; they are attached once the record
    // has passed its checks.
    spec->set_properties(std::move(properties));
    return spec;
}

std::shared_ptr<PortSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, PortSpec*) {
    auto spec = std::make_shared<PortSpec>();
    // The bits differ from Flag: here 1 announces added_solver_modes, 2 the electrical part and 4
    // the default radius.
    const uint8_t flags = stream.read_u8();
    spec->description = stream.read_string();
    spec->width = stream.read_signed_varint();
    const int64_t lower = stream.read_signed_varint();
    const int64_t upper = stream.read_signed_varint();
    spec->set_limits(lower, upper);
    if (flags & 4) spec->default_radius = stream.read_signed_varint();
    spec->num_modes = static_cast<uint32_t>(stream.read_varint());
    if (flags & 1) spec->added_solver_modes = static_cast<uint32_t>(stream.read_varint());
    // Read without a flag, unlike in qlf_read: a record of this format always has the polarization
    // byte.
    spec->polarization = stream.read_u8();
    spec->target_neff = stream.read_f64();

    const bool named = stream.format_version >= 3;
    const uint64_t count = stream.read_varint();
    // A profile is at least its four numbers (and its name's length byte).
    if (!stream.check_count(count, named ? 5 : 4)) return nullptr;
    // Ends at the first failed read, so a truncated stream does not add default profiles up to the
    // count.
    for (uint64_t i = 0; i < count && stream.good(); ++i) {
        // Records below version 3 hold no names, so the profiles become T0, T1 and so on. The
        // result is a named map, even though the file named nothing.
        std::string name = named ? stream.read_string() : "T" + std::to_string(i);
        PathProfile profile;
        profile.width = stream.read_signed_varint();
        profile.offset = stream.read_signed_varint();
        profile.layer = read_qlf6_layer(stream);
        spec->path_profiles.emplace(std::move(name), profile);
    }
    if (flags & 2) {
        // In this format the electrical part is a record of its own that is reached by reference,
        // while qlf_read finds it inside the spec's record.
        spec->electrical_spec = stream.load_reference<ElectricalSpec>(Qlf6Stream::electrical_spec_kind, error);
        if (!spec->electrical_spec) return nullptr;
    }
    // The trailer follows the last field, so it has to be read after the electrical reference.
    stream.read_trailer(*spec);
    return spec;
}

// Reads just the two paths and no trailer, so the impedance stays unset for electrical specs from
// these files.
std::shared_ptr<ElectricalSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler&, ElectricalSpec*) {
    auto spec = std::make_shared<ElectricalSpec>();
    spec->voltage_path = read_qlf6_points(stream);
    spec->current_path = read_qlf6_points(stream);
    return spec;
}

namespace {
// PortSpec is registered for both formats. ElectricalSpec has a record just in the older one,
// since qlf_write puts its paths inside the spec's own record.
const ClassRegistrar port_spec_record(make_class_record<PortSpec>(TypeId::PortSpec));
const Qlf6KindRegistrar port_spec_kind(make_qlf6_kind_record<PortSpec>(Qlf6Stream::port_spec_kind));
const Qlf6KindRegistrar electrical_spec_kind(
    make_qlf6_kind_record<ElectricalSpec>(Qlf6Stream::electrical_spec_kind));
}  // namespace

}  // namespace zelk
