// JSON form and qlf record of zelk::LayerSpec.
#include "technology/LayerSpecFiles.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredBytes.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// The reader below still understands layouts 0 and 1, so a further change of the record needs a
// new number and another branch there.
constexpr uint8_t layer_spec_class_version = 2;
constexpr uint8_t layer_spec_type = static_cast<uint8_t>(TypeId::LayerSpec);

// These bit values are stored in records and must keep their meaning. The last two tell whether
// the matching minimum follows.
enum LayerSpecFlags : uint8_t { is_conductive = 1, is_device_marker = 2, has_min_width = 4, has_min_spacing = 8 };

// Booleans are read as 0 and 1, as the library converts them.
uint32_t json_layer_number(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // The upper bound guarantees that the cast to 32 bits loses nothing.
    return static_cast<uint32_t>(json_int64_within(value, 0, UINT32_MAX, "Layer number"));
}

uint8_t json_color_byte(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return static_cast<uint8_t>(json_int64_within(value, 0, 255, "Color component"));
}

}  // namespace

JsonTree json_write(Store& store, const LayerSpec& spec, ErrorHandler& error) {
    JsonTree out = json::object();
    json_set(out, "color", json::array({spec.color[0], spec.color[1], spec.color[2], spec.color[3]}));
    json_set(out, "conductive", spec.conductive ? 1 : 0);
    // Must stay paired with stored_bytes_from_json in the reader, which undoes this conversion.
    json_set(out, "description", stored_bytes_to_json(spec.description));
    json_set(out, "device_marker", spec.device_marker ? 1 : 0);
    json_set(out, "layer", json::array({spec.layer.layer, spec.layer.datatype}));
    // Both minimums are written as they are, even when zero or negative, whereas the qlf record
    // leaves such values out.
    json_set(out, "min_spacing", spec.min_spacing);
    json_set(out, "min_width", spec.min_width);
    const std::string_view pattern = layer_pattern_name(spec.pattern);
    // A pattern without a name is written as solid, so a value of 20 comes back from JSON as 0.
    json_set(out, "pattern", pattern.empty() ? "solid" : std::string(pattern));
    json_set(out, "properties", json_properties(store, spec, error));
    json_set(out, "type", spec.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

std::shared_ptr<LayerSpec> json_read(Store& store, const json& value, ErrorHandler& error, LayerSpec*) {
    // The type decides first, so nothing else is read from an object of another class.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != layer_spec_type) {
        error.error(type_mismatch_message("LayerSpec", type));
        return nullptr;
    }
    auto spec = std::make_shared<LayerSpec>();
    const json& layer = value.at("layer");
    spec->layer = Layer{json_layer_number(layer.at(0)), json_layer_number(layer.at(1))};
    spec->description = stored_bytes_from_json(value.at("description"));
    const json& color = value.at("color");
    // All four components must be present, as at() throws on a missing one; further elements are
    // ignored.
    for (size_t i = 0; i < 4; ++i) spec->color[i] = json_color_byte(color.at(i));
    // Anything but one of the names reads as solid.
    const json& pattern = value.at("pattern");
    // Zero is solid, which stands when the member is not a string or its name is unknown.
    spec->pattern = 0;
    if (pattern.is_string())
        spec->pattern = layer_pattern_from_name(pattern.get_ref<const std::string&>()).value_or(0);
    // From here on the members are optional and a missing one keeps the default of a new
    // LayerSpec; those above are fetched with at(), which throws when they are absent.
    if (value.contains("conductive")) spec->conductive = json_get_bool(value.at("conductive"));
    if (value.contains("device_marker")) spec->device_marker = json_get_bool(value.at("device_marker"));
    // The bounds span the whole int64_t range, so negative values are kept and go on meaning none.
    if (value.contains("min_width"))
        spec->min_width = json_int64_within(value.at("min_width"), INT64_MIN, INT64_MAX, "Minimum width");
    if (value.contains("min_spacing"))
        spec->min_spacing = json_int64_within(value.at("min_spacing"), INT64_MIN, INT64_MAX, "Minimum spacing");
    if (!read_json_properties(store, value, *spec, error)) return nullptr;
    return spec;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const LayerSpec& spec, ErrorHandler& error) {
    stream.write_object_header(out, spec, layer_spec_class_version, error);
    uint8_t flags = 0;
    if (spec.conductive) flags |= is_conductive;
    if (spec.device_marker) flags |= is_device_marker;
    // Only positive minimums are flagged and written. A conductive layer with a minimum width of
    // 500 and no spacing gets flags 1 + 4 = 5; a width of -5 is dropped and reads back as 0.
    if (spec.min_width > 0) flags |= has_min_width;
    if (spec.min_spacing > 0) flags |= has_min_spacing;
    write_u8(out, flags);
    write_varint(out, spec.layer.layer);
    write_varint(out, spec.layer.datatype);
    write_string(out, spec.description);
    out.write(reinterpret_cast<const char*>(spec.color.data()), 4);
    // One byte covers the named patterns and also keeps unnamed values up to 255, which the JSON
    // form cannot.
    write_u8(out, static_cast<uint8_t>(spec.pattern));
    // Width comes before spacing, and the reader takes them in the same order under the same
    // flags.
    if (flags & has_min_width) write_signed_varint(out, spec.min_width);
    if (flags & has_min_spacing) write_signed_varint(out, spec.min_spacing);
    return true;
}

std::shared_ptr<LayerSpec> qlf_read(QlfStream& stream, ErrorHandler& error, LayerSpec*) {
    auto spec = std::make_shared<LayerSpec>();
    if (!stream.read_object_header(layer_spec_type, layer_spec_class_version, spec->properties(), error))
        return nullptr;
    // The layout follows the version found in the stream, not the constant above, which is how
    // older records stay readable.
    const uint8_t version = stream.type_versions[layer_spec_type];
    // Version 0 has no flags byte; version 1 has no minimums.
    const uint8_t flags = version >= 1 ? stream.read_u8() : 0;
    // Kept at 64 bits until checked: cast at once, 4294967297 would pass for layer 1.
    const uint64_t layer = read_varint(stream);
    const uint64_t datatype = read_varint(stream);
    spec->description = stream.read_string();
    stream.read_bytes(reinterpret_cast<char*>(spec->color.data()), 4);
    spec->pattern = stream.read_u8();
    // In a version 1 record the two minimum bits are disregarded, since no such fields follow the
    // pattern.
    if (version >= 2) {
        if (flags & has_min_width) spec->min_width = read_signed_varint(stream);
        if (flags & has_min_spacing) spec->min_spacing = read_signed_varint(stream);
    }
    // One test covers all the reads above. Until here the values only choose which fields to read,
    // and the partly filled specification is dropped on failure.
    if (!stream.good() || layer > UINT32_MAX || datatype > UINT32_MAX) {
        error.error(qlf_record_error_message(layer_spec_type));
        return nullptr;
    }
    spec->layer = Layer{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)};
    // A version 0 record has its flags taken as 0, so both properties come out false.
    spec->conductive = (flags & is_conductive) != 0;
    spec->device_marker = (flags & is_device_marker) != 0;
    return spec;
}

std::shared_ptr<LayerSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler&, LayerSpec*) {
    // Any first byte other than zero ends the read with null, without a message from this
    // function.
    if (stream.read_u8() != 0) return nullptr;
    // This record holds no electrical flags or minimums, so those members keep their defaults:
    // false and 0.
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = read_qlf6_layer(stream);
    spec->description = stream.read_string();
    for (uint8_t& component : spec->color) component = stream.read_u8();
    spec->pattern = stream.read_u8();
    stream.read_trailer(*spec);
    return spec;
}

namespace {
// As nothing here uses these constants by name, their effect lies in their constructors, which run
// during static initialisation.
const ClassRegistrar layer_spec_record(make_class_record<LayerSpec>(TypeId::LayerSpec));
const Qlf6KindRegistrar layer_spec_kind(make_qlf6_kind_record<LayerSpec>(Qlf6Stream::layer_spec_kind));
}  // namespace

}  // namespace zelk
