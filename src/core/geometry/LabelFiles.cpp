// JSON form and qlf record of zelk::Label.
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Label.hpp"
#include "files/StoredBytes.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Given to both the header writer and the header reader, so the two sides name the same version.
constexpr uint8_t label_class_version = 0;
constexpr uint8_t label_type = static_cast<uint8_t>(TypeId::Label);

// These bits belong to the current record alone. qlf6_read tests its own layout, in which 1 is the
// reflection and 8 announces an anchor byte, so this enum must not be used there.
enum LabelFlags : uint8_t { has_origin = 1, has_rotation = 2, has_scaling = 4, is_reflected = 8 };

}  // namespace

JsonTree json_write(Store& store, const Label& label, ErrorHandler& error) {
    std::string_view name = anchor_name(label.anchor);
    JsonTree out = json::object();
    // An anchor without a name is stored as "NW", so a value such as 3 does not survive the JSON
    // form, while the qlf record keeps it as a byte.
    json_set(out, "anchor", name.empty() ? "NW" : std::string(name));
    json_set(out, "origin", json::array({label.origin[0], label.origin[1]}));
    json_set(out, "properties", json_properties(store, label, error));
    json_set(out, "rotation", stored_number_to_json(label.rotation));
    json_set(out, "scaling", stored_number_to_json(label.scaling));
    json_set(out, "text", stored_bytes_to_json(label.text));
    json_set(out, "type", label.type_id());
    json_set(out, "type_version", "0.0");
    // Written as a number because json_read throws for a JSON boolean.
    json_set(out, "x_reflection", label.x_reflection ? 1 : 0);
    return out;
}

// The unnamed Label* is never read. It only tells this overload apart, since C++ cannot overload
// on the return type.
std::shared_ptr<Label> json_read(Store& store, const json& value, ErrorHandler& error, Label*) {
    const uint8_t type = json_type_id(value.at("type"));
    // Checked before the other members are touched, so an object of another type yields an error
    // and null instead of an exception about a missing member.
    if (type != label_type) {
        error.error(type_mismatch_message("Label", type));
        return nullptr;
    }
    auto label = std::make_shared<Label>();
    label->text = stored_bytes_from_json(value.at("text"));
    const json& origin = value.at("origin");
    label->origin = Point{json_int64(origin.at(0)), json_int64(origin.at(1))};
    label->rotation = stored_number_from_json(value.at("rotation"));
    label->scaling = stored_number_from_json(value.at("scaling"));
    const json& anchor = value.at("anchor");
    // The string test comes first because get_ref throws on another JSON type. A present but
    // unusable anchor becomes NW; an absent one has already thrown in at().
    if (!anchor.is_string() || !anchor_from_name(anchor.get_ref<const std::string&>(), label->anchor))
        label->anchor = Label::NW;
    const json& reflection = value.at("x_reflection");
    // The library parses a plain 1 as unsigned, but a value built in code from an int, as
    // json_write does, is signed. Both forms are accepted; true, 1.0, 2 and -1 end in the
    // exception.
    if (reflection.is_number_unsigned() && reflection.get<uint64_t>() <= 1) {
        label->x_reflection = reflection.get<uint64_t>() == 1;
    } else if (reflection.is_number_integer() && !reflection.is_number_unsigned() &&
               (reflection.get<int64_t>() == 0 || reflection.get<int64_t>() == 1)) {
        label->x_reflection = reflection.get<int64_t>() == 1;
    } else {
        throw std::runtime_error("Expected integer 0 or 1.");
    }
    if (!read_json_properties(store, value, *label, error)) return nullptr;
    return label;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const Label& label, ErrorHandler& error) {
    stream.write_object_header(out, label, label_class_version, error);
    uint8_t flags = 0;
    // Fields at their default are left out, and the reader relies on Label's member initialisers
    // to restore them. A reflected label at (5, 0) without rotation or scaling gets flags 1 | 8 =
    // 9, followed by the text, two varints and the anchor.
    if (label.origin != Point{0, 0}) flags |= has_origin;
    // NaN counts as set, so it survives the round trip.
    if (!(label.rotation == 0.0)) flags |= has_rotation;
    if (!(label.scaling == 1.0)) flags |= has_scaling;
    // The bit is itself the value; no field follows for it.
    if (label.x_reflection) flags |= is_reflected;
    write_u8(out, flags);
    write_string(out, label.text);
    if (flags & has_origin) {
        write_signed_varint(out, label.origin[0]);
        write_signed_varint(out, label.origin[1]);
    }
    if (flags & has_rotation) write_f64(out, label.rotation);
    if (flags & has_scaling) write_f64(out, label.scaling);
    // Written unconditionally, as no flag bit tells the reader whether an anchor is present.
    write_u8(out, static_cast<uint8_t>(label.anchor));
    return true;
}

std::shared_ptr<Label> qlf_read(QlfStream& stream, ErrorHandler& error, Label*) {
    auto label = std::make_shared<Label>();
    if (!stream.read_object_header(label_type, label_class_version, label->properties(), error)) return nullptr;
    const uint8_t flags = stream.read_u8();
    label->text = stream.read_string();
    if (flags & has_origin) {
        // Two statements fix the order: x was written before y.
        int64_t x = read_signed_varint(stream);
        int64_t y = read_signed_varint(stream);
        label->origin = Point{x, y};
    }
    if (flags & has_rotation) label->rotation = stream.read_f64();
    if (flags & has_scaling) label->scaling = stream.read_f64();
    label->x_reflection = (flags & is_reflected) != 0;
    // Taken as stored: an anchor outside the table is drawn without alignment.
    label->anchor = static_cast<Label::Anchor>(stream.read_u8());
    // A record that ends early gives no half-read label.
    if (!stream.good()) {
        error.error(qlf_record_error_message(label_type));
        return nullptr;
    }
    return label;
}

// Flags, text and origin are present in each record here; bits 1, 2 and 3 announce rotation,
// scaling and anchor, in that order. Without bit 3 the anchor stays NW.
std::shared_ptr<Label> qlf6_read(Qlf6Stream& stream, ErrorHandler&, Label*) {
    auto label = std::make_shared<Label>();
    const uint8_t flags = stream.read_u8();
    label->x_reflection = (flags & 1) != 0;
    label->text = stream.read_string();
    // Initialisers in braces are evaluated left to right, so x is read before y. Function call
    // parentheses would not guarantee that.
    label->origin = Point{stream.read_signed_varint(), stream.read_signed_varint()};
    if (flags & 2) label->rotation = stream.read_f64();
    if (flags & 4) label->scaling = stream.read_f64();
    // Taken as stored, as the current reader does.
    if (flags & 8) label->anchor = static_cast<Label::Anchor>(stream.read_u8());
    // Read after the optional fields, since the stream is consumed strictly in sequence.
    stream.read_trailer(*label);
    return label;
}

namespace {
// Both objects are built during static initialisation; nothing else in this file refers to them.
const ClassRegistrar label_record(make_class_record<Label>(TypeId::Label));
const Qlf6KindRegistrar label_kind(make_qlf6_kind_record<Label>(Qlf6Stream::label_kind));
}  // namespace

}  // namespace zelk
