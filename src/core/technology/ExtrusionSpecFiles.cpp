// JSON form and design-file record of zelk::ExtrusionSpec.
#include "technology/ExtrusionSpecFiles.hpp"

#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "technology/MaskSpecFiles.hpp"
#include "technology/MediumFiles.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Handed to the header calls of both writer and reader, so the two stay in step.
constexpr uint8_t extrusion_spec_class_version = 0;
constexpr uint8_t extrusion_spec_type = static_cast<uint8_t>(TypeId::ExtrusionSpec);
// Two bits hold 0 to 3, exactly the values of ReferenceRole. Those enumerator values are therefore
// part of the file format and must not be renumbered.
constexpr uint8_t role_bits = 0x03;
constexpr uint8_t angle_flag = 0x04;
constexpr int64_t max_length = ExtrusionSpec::max_length;
constexpr const char* missing_mask = "Extrusion specification without a mask specification.";

int64_t json_length(const json& value, const char* what) {
    return json_int64_within(value, -max_length, max_length, what);
}

// Integers count as numbers and are converted to double; strings, booleans and null are refused
// before the range is looked at.
double json_angle(const json& value) {
    if (!value.is_number()) throw std::runtime_error("ExtrusionSpec member 'sidewall_angle' must be a number.");
    const double angle = value.get<double>();
    if (!ExtrusionSpec::valid_sidewall_angle(angle)) throw std::out_of_range("Sidewall angle out of range.");
    return angle;
}

bool valid_length(int64_t value) { return value >= -max_length && value <= max_length; }

}  // namespace

JsonTree json_write(Store& store, const ExtrusionSpec& spec, ErrorHandler& error) {
    // A specification without a mask is refused in both written forms, since neither reader would
    // accept it back.
    if (!spec.mask_spec) {
        error.error(missing_mask);
        return nullptr;
    }
    JsonTree out = json::object();
    json_set(out, "limits", json::array({spec.limits[0], spec.limits[1]}));
    json_set(out, "mask_spec", json_write(store, *spec.mask_spec, error));
    json_set(out, "media", media_to_json(store, spec.media, error));
    json_set(out, "properties", json_properties(store, spec, error));
    // Only the height is written, not its role. The role comes back by itself on reading, because
    // reference_role compares the height with the limits.
    json_set(out, "reference", spec.reference);
    json_set(out, "sidewall_angle", spec.sidewall_angle);
    json_set(out, "type", spec.type_id());
    json_set(out, "type_version", "0.0");
    // A medium that could not be written stands as null in its slot, which
    // would read back as no medium.
    if (error.has_error()) return nullptr;
    return out;
}

std::shared_ptr<ExtrusionSpec> json_read(Store& store, const json& value, ErrorHandler& error, ExtrusionSpec*) {
    // Checked before any other member, so an object of another class is reported as a type
    // mismatch and not as a missing member.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != extrusion_spec_type) {
        error.error(type_mismatch_message("ExtrusionSpec", type));
        return nullptr;
    }
    // Filled step by step and returned only at the end; every failure drops it, so callers never
    // receive a partly read specification.
    auto spec = std::make_shared<ExtrusionSpec>();
    const json& limits = value.at("limits");
    spec->limits = {json_length(limits.at(0), "Extrusion limit"), json_length(limits.at(1), "Extrusion limit")};
    spec->sidewall_angle = json_angle(value.at("sidewall_angle"));
    spec->reference = json_length(value.at("reference"), "Extrusion reference");
    // Both signs of failure are tested, the return value and the recorded error, before the mask
    // is read.
    if (!media_from_json(store, value.at("media"), spec->media, error) || error.has_error()) return nullptr;
    // The null pointer carries no data; its type picks the MaskSpec overload of json_read.
    spec->mask_spec = json_read(store, value.at("mask_spec"), error, static_cast<MaskSpec*>(nullptr));
    if (!spec->mask_spec) return nullptr;
    if (!read_json_properties(store, value, *spec, error)) return nullptr;
    if (error.has_error()) return nullptr;
    return spec;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const ExtrusionSpec& spec, ErrorHandler& error) {
    // Taken before the media are written by Python code, during which
    // another thread may set the mask.
    const std::shared_ptr<MaskSpec> mask_spec = spec.mask_spec;
    // Tested before the header goes out, so a missing mask leaves the output untouched.
    if (!mask_spec) {
        error.error(missing_mask);
        return false;
    }
    stream.write_object_header(out, spec, extrusion_spec_class_version, error);
    const ExtrusionSpec::ReferenceRole role = spec.reference_role();
    // NaN is not 0.0 and is written.
    const bool angled = spec.sidewall_angle != 0.0;
    // A middle reference (3) with a sloped wall (4) gives 7; a bottom reference with vertical
    // walls gives 1.
    write_u8(out, static_cast<uint8_t>(static_cast<uint8_t>(role) | (angled ? angle_flag : 0)));
    if (!qlf_write_media(stream, out, spec.media, error)) return false;
    write_signed_varint(out, spec.limits[0]);
    write_signed_varint(out, spec.limits[1]);
    if (angled) write_f64(out, spec.sidewall_angle);
    // A reference with a role is left out because the reader can rebuild it from the limits. With
    // limits (0, 220) and reference 220 the role is top, and nothing is written here.
    if (role == ExtrusionSpec::ReferenceRole::height) write_signed_varint(out, spec.reference);
    // An offset of 0 means the mask was not stored, so there is nothing to refer to and the record
    // is given up.
    const uint64_t mask = stream.store_object(mask_spec, false, error);
    if (mask == 0) return false;
    write_varint(out, mask);
    // Also reports errors from calls above whose results were not tested, such as writing the
    // header.
    return !error.has_error();
}

std::shared_ptr<ExtrusionSpec> qlf_read(QlfStream& stream, ErrorHandler& error, ExtrusionSpec*) {
    // Held apart until the whole record has been read, then attached to the finished
    // specification.
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(extrusion_spec_type, extrusion_spec_class_version, properties, error))
        return nullptr;
    // For malformed data that nobody has reported yet; where a called reader has recorded its own
    // error, null is returned without adding a second message.
    auto fail = [&]() -> std::shared_ptr<ExtrusionSpec> {
        error.error(qlf_record_error_message(extrusion_spec_type));
        return nullptr;
    };

    auto spec = std::make_shared<ExtrusionSpec>();
    // Bits 3 to 7 carry nothing.
    const uint8_t flags = stream.read_u8();
    // The flags decide which fields follow, so they must have been read properly before they are
    // used.
    if (!stream.good()) return fail();
    if (!qlf_read_media(stream, spec->media, error)) return error.has_error() ? nullptr : fail();
    const int64_t lower = read_signed_varint(stream);
    const int64_t upper = read_signed_varint(stream);
    // The stream state is tested first, as the values mean nothing after a failed read.
    if (!stream.good() || !valid_length(lower) || !valid_length(upper)) return fail();
    spec->limits = {lower, upper};
    if (flags & angle_flag) {
        spec->sidewall_angle = stream.read_f64();
        // Refuses NaN and slopes of 90 degrees or more, just as the JSON reader does.
        if (!stream.good() || !ExtrusionSpec::valid_sidewall_angle(spec->sidewall_angle)) return fail();
    }
    // Masking leaves 0 to 3, each a named role, so the cast cannot produce an unknown one.
    const auto role = static_cast<ExtrusionSpec::ReferenceRole>(flags & role_bits);
    if (role == ExtrusionSpec::ReferenceRole::height) {
        spec->reference = read_signed_varint(stream);
        if (!stream.good() || !valid_length(spec->reference)) return fail();
    } else {
        // Relies on the limits being set above: role 3 with limits (0, 220) gives a reference of
        // 110.
        spec->reference = spec->role_height(role);
    }
    const uint64_t mask = read_varint(stream);
    if (!stream.good()) return fail();
    spec->mask_spec = stream.load_object<MaskSpec>(mask, true, "MaskSpec", error);
    if (error.has_error()) return nullptr;
    // A reference to an object of another class loads nothing and reports nothing.
    if (!spec->mask_spec) return fail();
    spec->set_properties(std::move(properties));
    return spec;
}

std::shared_ptr<ExtrusionSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, ExtrusionSpec*) {
    auto spec = std::make_shared<ExtrusionSpec>();
    // These bits differ from those of the newer record: here they only tell whether an angle and a
    // reference follow, and no role is stored.
    const uint8_t flags = stream.read_u8();
    if (!qlf6_read_media(stream, spec->media, error)) return nullptr;
    const int64_t lower = stream.read_signed_varint();
    const int64_t upper = stream.read_signed_varint();
    spec->limits = {lower, upper};
    spec->sidewall_angle = (flags & 1) ? stream.read_f64() : 0.0;
    // With flags 0 and limits (0, 220) the reference becomes 220, which reference_role then
    // recognises as top.
    spec->reference = (flags & 2) ? stream.read_signed_varint() : upper;
    spec->mask_spec = stream.load_reference<MaskSpec>(Qlf6Stream::mask_spec_kind, error);
    if (!spec->mask_spec) return nullptr;
    stream.read_trailer(*spec);
    return spec;
}

namespace {
// Nothing here refers to these two objects by name; constructing them at static initialisation is
// their whole effect, so this translation unit has to be linked into the program.
const ClassRegistrar extrusion_spec_record(make_class_record<ExtrusionSpec>(TypeId::ExtrusionSpec));
const Qlf6KindRegistrar extrusion_spec_kind(
    make_qlf6_kind_record<ExtrusionSpec>(Qlf6Stream::extrusion_spec_kind));
}  // namespace

}  // namespace zelk
