// JSON form and design-file record of zelk::Extruded.
#include "solid/ExtrudedFiles.hpp"

#include <array>
#include <ostream>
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

namespace zelk {

using json = nlohmann::json;

namespace {

// Written in the record header and expected by the qlf reader, so a change of the record's fields
// must keep writer, reader and this number in step.
constexpr uint8_t extruded_class_version = 0;
constexpr uint8_t extruded_type = static_cast<uint8_t>(TypeId::Extruded);
constexpr int64_t max_length = Extruded::max_length;

// Both ends are included. The constructor takes lengths of any size, so the qlf reader has to test
// them itself.
bool valid_length(int64_t value) { return value >= -max_length && value <= max_length; }

// The first two elements of an array; at() raises the library's errors for
// anything else, and further elements are ignored.
std::array<int64_t, 2> json_pair(const json& value, const char* what) {
    const json& first = value.at(0);
    const json& second = value.at(1);
    return {json_int64_within(first, -max_length, max_length, what),
            json_int64_within(second, -max_length, max_length, what)};
}

// Whole JSON values are compared, so a number, null or a longer string matches no name and gives
// 0, like an unknown letter.
int json_axis(const json& value) {
    static const std::array<json, 3> names{json("x"), json("y"), json("z")};
    for (int i = 0; i < 3; ++i)
        if (value == names[i]) return i;
    return 0;
}

// Only hand-made core objects lack these; what they would write could not be read.
bool complete(const Extruded& extruded, ErrorHandler& error) {
    if (!extruded.face) {
        error.error("Extruded solid without a face.");
        return false;
    }
    if (!extruded.medium) {
        error.error("Extruded solid without a medium.");
        return false;
    }
    return true;
}

}  // namespace

JsonTree json_write(Store& store, const Extruded& extruded, ErrorHandler& error) {
    if (!complete(extruded, error)) return nullptr;
    // Held for its write: Python code writes it, and meanwhile another
    // thread may set the solid's medium.
    const std::shared_ptr<Medium> medium = extruded.medium;
    JsonTree out = json::object();
    json_set(out, "axis", std::string(1, extruded.axis_name()));
    json_set(out, "dilations", json::array({extruded.dilations[0], extruded.dilations[1]}));
    json_set(out, "face", json_write(store, *extruded.face, error));
    json_set(out, "limits", json::array({extruded.limits()[0], extruded.limits()[1]}));
    json_set(out, "medium", json_write(store, *medium, error));
    json_set(out, "properties", json_properties(store, extruded, error));
    json_set(out, "type", extruded.type_id());
    json_set(out, "type_version", "0.0");
    // A face or medium that could not be written stands as null.
    if (error.has_error()) return nullptr;
    return out;
}

std::shared_ptr<Extruded> json_read(Store& store, const json& value, ErrorHandler& error, Extruded*) {
    // at() throws when a key is absent, so a missing member leaves by exception and not through
    // the error handler.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != extruded_type) {
        error.error(type_mismatch_message("Extruded", type));
        return nullptr;
    }
    // The typed null pointer picks the json_read overload for the wanted class.
    auto face = json_read(store, value.at("face"), error, static_cast<Structure*>(nullptr));
    if (!face) return nullptr;
    auto medium = json_read(store, value.at("medium"), error, static_cast<Medium*>(nullptr));
    if (!medium) return nullptr;
    const int axis = json_axis(value.at("axis"));
    const auto dilations = json_pair(value.at("dilations"), "Extrusion dilation");
    const auto limits = json_pair(value.at("limits"), "Extrusion limit");
    auto result = std::make_shared<Extruded>(std::move(medium), std::move(face), limits, dilations, axis);
    // Properties are read into the finished solid, hence after construction. The last test catches
    // errors reported by steps whose result was not tested.
    if (!read_json_properties(store, value, *result, error)) return nullptr;
    if (error.has_error()) return nullptr;
    return result;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Extruded& extruded, ErrorHandler& error) {
    if (!complete(extruded, error)) return false;
    stream.write_object_header(out, extruded, extruded_class_version, error);
    // Both objects are stored first because the record holds their offsets, medium before face as
    // the reader expects. An offset of 0 means that storing failed.
    const uint64_t medium = stream.store_object(extruded.medium, false, error);
    if (medium == 0) return false;
    const uint64_t face = stream.store_object(extruded.face, false, error);
    if (face == 0) return false;
    write_varint(out, medium);
    write_varint(out, face);
    write_signed_varint(out, extruded.limits()[0]);
    write_signed_varint(out, extruded.limits()[1]);
    write_signed_varint(out, extruded.dilations[0]);
    write_signed_varint(out, extruded.dilations[1]);
    write_u8(out, static_cast<uint8_t>(extruded.axis()));
    return !error.has_error();
}

std::shared_ptr<Extruded> qlf_read(QlfStream& stream, ErrorHandler& error, Extruded*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(extruded_type, extruded_class_version, properties, error)) return nullptr;
    // For failures that nothing has reported yet. Where the handler already holds an error, the
    // reader returns null without adding this message.
    auto fail = [&]() -> std::shared_ptr<Extruded> {
        error.error(qlf_record_error_message(extruded_type));
        return nullptr;
    };

    const uint64_t medium_offset = read_varint(stream);
    // Tested before the offset is used, so a truncated record does not lead to a load at a
    // meaningless position.
    if (!stream.good()) return fail();
    auto medium = stream.load_object<Medium>(medium_offset, true, "Medium", error);
    if (error.has_error()) return nullptr;
    // A reference to an object of another class loads nothing and reports nothing.
    if (!medium) return fail();
    const uint64_t face_offset = read_varint(stream);
    if (!stream.good()) return fail();
    auto face = stream.load_object<Structure>(face_offset, true, "Structure", error);
    if (error.has_error()) return nullptr;
    if (!face) return fail();

    std::array<int64_t, 2> limits{}, dilations{};
    // The field order must match qlf_write, since nothing in the record names its fields.
    limits[0] = read_signed_varint(stream);
    limits[1] = read_signed_varint(stream);
    dilations[0] = read_signed_varint(stream);
    dilations[1] = read_signed_varint(stream);
    const uint8_t axis = stream.read_u8();
    // One test after the five reads covers a stream that ended in any of them; no value is used
    // before it. Refusing an axis above 2 here keeps the constructor from turning it into 0.
    if (!stream.good() || axis > 2) return fail();
    for (int64_t v : {limits[0], limits[1], dilations[0], dilations[1]})
        if (!valid_length(v)) return fail();
    auto result = std::make_shared<Extruded>(std::move(medium), std::move(face), limits, dilations, axis);
    result->set_properties(std::move(properties));
    return result;
}

// Builds the solid without a medium, which the caller has to supply. Bit 0 is the one flag looked
// at: flags 2 means no dilations, flags 3 means that two follow the limits.
std::shared_ptr<Extruded> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Extruded*) {
    const uint8_t flags = stream.read_u8();
    auto face = stream.load_reference<Structure>(Qlf6Stream::structure_kind, error);
    if (!face) return nullptr;
    const int64_t lower = stream.read_signed_varint();
    const int64_t upper = stream.read_signed_varint();
    std::array<int64_t, 2> dilations{0, 0};
    // Elements of a braced list are evaluated left to right, so the lower limit's dilation is read
    // first; ordinary function arguments would not guarantee that.
    if (flags & 1) dilations = {stream.read_signed_varint(), stream.read_signed_varint()};
    const uint8_t axis = stream.read_u8();
    // An axis above 2 becomes 0 in the constructor, and limits in descending order are swapped
    // with their dilations.
    return std::make_shared<Extruded>(nullptr, std::move(face), std::array<int64_t, 2>{lower, upper}, dilations,
                                      axis);
}

namespace {
// A namespace-scope object, so its constructor runs during static initialisation without a call
// from this code.
const ClassRegistrar extruded_record(make_class_record<Extruded>(TypeId::Extruded, ClassCategory::solid_structure));
}  // namespace

}  // namespace zelk
