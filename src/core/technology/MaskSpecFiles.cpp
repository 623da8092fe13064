// JSON form and qlf record of zelk::MaskSpec.
#include "technology/MaskSpecFiles.hpp"

#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Stores a mask tree as JSON or as a binary record and reads both back, and also reads the inline
// mask of older design files. Recursive helpers handle single nodes, while the outer functions add
// what belongs to the root alone: type, properties or record header. Writer and reader of a form
// must agree on field order, since the binary body carries no field names. JSON problems in the
// tree surface as exceptions; the binary readers record theirs in the error handler or leave them
// in the stream state.
constexpr uint8_t mask_spec_class_version = 0;
constexpr uint8_t mask_spec_type = static_cast<uint8_t>(TypeId::MaskSpec);

// Bits of the flags byte that opens each node body. A node with both a dilation and a translation
// writes 3, one with neither writes 0 and spends no bytes on them.
enum MaskFlags : uint8_t { has_dilation = 1, has_translation = 2 };

std::string too_deep_message() {
    return "MaskSpec nesting deeper than " + std::to_string(MaskSpec::max_depth) + " levels.";
}

// Writes every key for every node, even a layer on a boolean node, because tree_from_json fetches
// each key with at(), which throws when one is absent.
JsonTree tree_to_json(const MaskSpec& mask) {
    JsonTree out = json::object();
    json_set(out, "dilation", mask.dilation);
    json_set(out, "layer", json::array({mask.layer.layer, mask.layer.datatype}));
    json_set(out, "mask_type", mask.is_layer() ? "layer" : "boolean");
    std::string_view symbol = mask_operation_symbol(mask.operation);
    // An operation without a symbol is stored as a union, the same fallback tree_from_json uses
    // for a symbol it does not know.
    json_set(out, "operation", symbol.empty() ? "+" : std::string(symbol));
    // The stored keys count from zero and the fields from one: operand1 goes under "operands0",
    // operand2 under "operands1".
    for (const auto& [key, list] : {std::pair{"operands0", &mask.operand1}, std::pair{"operands1", &mask.operand2}}) {
        JsonTree items = json::array();
        for (const MaskSpec& element : *list) json_append(items, tree_to_json(element));
        json_set(out, key, std::move(items));
    }
    json_set(out, "translation", json::array({mask.translation[0], mask.translation[1]}));
    return out;
}

// The bound is 2^61 on either side, so adding two accepted lengths gives at most 2^62, which still
// fits int64_t.
int64_t json_length(const json& value) {
    return json_int64_within(value, -MaskSpec::max_length, MaskSpec::max_length, "MaskSpec length");
}

// The range is checked on the 64-bit value before narrowing; otherwise 4294967296 would wrap to
// layer 0.
uint32_t json_layer_number(const json& value) {
    return static_cast<uint32_t>(json_int64_within(value, 0, UINT32_MAX, "Layer number"));
}

// Iterating a JSON null yields nothing and iterating an object yields its values, so without this
// check either would pass as an operand list.
const json& json_array(const json& value) {
    if (!value.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + value.type_name());
    return value;
}

// Fills a default-built node in place. The root is level 1, so level 1000 is still accepted and
// level 1001 throws before going any deeper, which bounds the recursion.
void tree_from_json(const json& value, MaskSpec& mask, size_t level) {
    if (level > MaskSpec::max_depth) throw std::runtime_error(too_deep_message());
    // Names outside the tables read as their first entries.
    mask.mask_type = json_equals_text(value.at("mask_type"), "layer") ? MaskType::Layer : MaskType::Boolean;
    const json& layer = value.at("layer");
    mask.layer = Layer{json_layer_number(layer.at(0)), json_layer_number(layer.at(1))};
    const json& operation = value.at("operation");
    mask.operation = MaskOperation::Union;
    // get_ref throws on a value that is not a string, so such an operation is left as the union
    // set above. Only a missing key is an error here.
    if (operation.is_string())
        mask.operation =
            mask_operation_from_symbol(operation.get_ref<const std::string&>()).value_or(MaskOperation::Union);
    for (const auto& [key, list] : {std::pair{"operands0", &mask.operand1}, std::pair{"operands1", &mask.operand2}}) {
        const json& items = json_array(value.at(key));
        list->reserve(items.size());
        // Each child is filled in its final slot, so no finished subtree is copied. The call grows
        // only the child's own lists, which keeps the reference valid.
        for (const json& item : items) tree_from_json(item, list->emplace_back(), level + 1);
    }
    mask.dilation = json_length(value.at("dilation"));
    const json& translation = value.at("translation");
    mask.translation = Point{json_length(translation.at(0)), json_length(translation.at(1))};
}

// Writes one node, then its operands depth first. A plain union without operands or offsets comes
// out as flags 0, kind 0, operation 0 and two zero counts; a layer node ends after its two layer
// numbers.
void write_body(std::ostream& out, const MaskSpec& mask) {
    uint8_t flags = 0;
    if (mask.dilation != 0) flags |= has_dilation;
    if (mask.translation != Point{0, 0}) flags |= has_translation;
    write_u8(out, flags);
    write_u8(out, mask.is_layer() ? 1 : 0);
    if (flags & has_dilation) write_signed_varint(out, mask.dilation);
    if (flags & has_translation) {
        write_signed_varint(out, mask.translation[0]);
        write_signed_varint(out, mask.translation[1]);
    }
    if (mask.is_layer()) {
        write_varint32(out, mask.layer.layer);
        write_varint32(out, mask.layer.datatype);
        return;
    }
    write_u8(out, static_cast<uint8_t>(mask.operation));
    for (const auto* list : {&mask.operand1, &mask.operand2}) {
        write_varint(out, list->size());
        for (const MaskSpec& element : *list) write_body(out, element);
    }
}

bool within_length(int64_t value) { return value >= -MaskSpec::max_length && value <= MaskSpec::max_length; }

// Reads one node body into `mask`; false with the error recorded.
bool read_body(QlfStream& stream, MaskSpec& mask, size_t level, ErrorHandler& error) {
    // Records the general record error and returns false, so a failed check can leave the function
    // in one statement.
    auto corrupted = [&]() {
        error.error(qlf_record_error_message(mask_spec_type));
        return false;
    };
    // Tested before any byte of the node is read, so nested counts in the data cannot drive the
    // recursion past the limit.
    if (level > MaskSpec::max_depth) {
        error.error(too_deep_message());
        return false;
    }
    const uint8_t flags = stream.read_u8();
    const uint8_t kind = stream.read_u8();
    // Fields whose flag is clear are not touched, so `mask` must arrive with its default zero
    // offsets.
    if (flags & has_dilation) mask.dilation = read_signed_varint(stream);
    if (flags & has_translation) {
        const int64_t x = read_signed_varint(stream);
        mask.translation = Point{x, read_signed_varint(stream)};
    }
    // The stream state is tested before `kind` is judged, so a truncated record is reported as
    // corrupted and not as an unexpected type.
    if (!stream.good() || !within_length(mask.dilation) || !within_length(mask.translation[0]) ||
        !within_length(mask.translation[1]))
        return corrupted();
    if (kind > 1) {
        error.error("Unexpected MaskSpec type: invalid or corrupted file.");
        return false;
    }
    if (kind == 1) {
        const uint64_t layer = read_varint(stream);
        const uint64_t datatype = read_varint(stream);
        // Both numbers are read as 64-bit values, so one beyond 32 bits is refused here instead of
        // being cut down by the casts below.
        if (!stream.good() || layer > UINT32_MAX || datatype > UINT32_MAX) return corrupted();
        mask.mask_type = MaskType::Layer;
        mask.layer = Layer{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)};
        return true;
    }
    const uint8_t operation = stream.read_u8();
    if (!stream.good()) return corrupted();
    // The highest enumerator is 3, so the cast below can only give a named operation.
    if (operation > 3) {
        error.error("Unexpected MaskSpec operation: invalid or corrupted file.");
        return false;
    }
    mask.operation = static_cast<MaskOperation>(operation);
    for (auto* list : {&mask.operand1, &mask.operand2}) {
        const uint64_t count = read_varint(stream);
        // Each body takes at least its flags and kind bytes.
        if (!stream.good() || !stream.can_hold(count, 2)) return corrupted();
        // The count has already been compared with what the stream can hold, so a corrupt one is
        // refused before memory is reserved for it.
        list->reserve(count);
        for (uint64_t i = 0; i < count; ++i)
            if (!read_body(stream, list->emplace_back(), level + 1, error)) return false;
    }
    return true;
}

}  // namespace

// Type, version and properties are added to the root object only; operands stay bare nodes.
JsonTree json_write(Store& store, const MaskSpec& mask, ErrorHandler& error) {
    JsonTree out = tree_to_json(mask);
    json_set(out, "properties", json_properties(store, mask, error));
    json_set(out, "type", mask.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

// Returns null with an error recorded for a wrong type or failed properties, but lets exceptions
// from a malformed tree pass to the caller. The unnamed pointer only selects the overload.
std::shared_ptr<MaskSpec> json_read(Store& store, const json& value, ErrorHandler& error, MaskSpec*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != mask_spec_type) {
        error.error(type_mismatch_message("MaskSpec", type));
        return nullptr;
    }
    auto mask = std::make_shared<MaskSpec>();
    tree_from_json(value, *mask, 1);
    if (!read_json_properties(store, value, *mask, error)) return nullptr;
    return mask;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const MaskSpec& mask, ErrorHandler& error) {
    stream.write_object_header(out, mask, mask_spec_class_version, error);
    // The body must follow the header directly, as qlf_read takes them in this order. Operands get
    // no header of their own.
    write_body(out, mask);
    return true;
}

std::shared_ptr<MaskSpec> qlf_read(QlfStream& stream, ErrorHandler& error, MaskSpec*) {
    auto mask = std::make_shared<MaskSpec>();
    if (!stream.read_object_header(mask_spec_type, mask_spec_class_version, mask->properties(), error))
        return nullptr;
    if (!read_body(stream, *mask, 1, error)) return nullptr;
    return mask;
}

// Recurses once per nested mask, with `depth` guarding each call. When the guard refuses, the
// failbit it sets makes the operand loops of all enclosing calls stop.
MaskSpec read_qlf6_mask_spec(Qlf6Stream& stream, ErrorHandler& error) {
    Qlf6Stream::ValueDepth depth(stream, error);
    if (!depth.ok()) {
        stream.stream->setstate(std::ios::failbit);
        return MaskSpec();
    }
    const uint8_t flags = stream.read_u8();
    const uint8_t kind = stream.read_u8();
    const int64_t dilation = (flags & 1) ? stream.read_signed_varint() : 0;
    Point translation{0, 0};
    // Braces evaluate left to right, so x is read before y; ordinary function arguments would not
    // guarantee that order.
    if (flags & 2) translation = {stream.read_signed_varint(), stream.read_signed_varint()};
    if (kind == static_cast<uint8_t>(MaskType::Layer)) {
        MaskSpec mask(read_qlf6_layer(stream));
        mask.dilation = dilation;
        mask.translation = translation;
        return mask;
    }
    if (kind != static_cast<uint8_t>(MaskType::Boolean)) {
        // A failed stream gives a meaningless kind, so the message is kept for a kind that was
        // really read.
        if (stream.good()) error.error("Unexpected MaskSpec type: invalid or corrupted file.");
        return MaskSpec();
    }
    uint8_t operation = stream.read_u8();
    if (operation > static_cast<uint8_t>(MaskOperation::SymmetricDifference)) {
        error.error("Unexpected MaskSpec operation: invalid or corrupted file.");
        // Carrying on as a union still consumes both operand lists, which keeps the stream in step
        // with the data after this mask.
        operation = 0;
    }
    // A nested mask is at least its flags and kind bytes.
    std::vector<MaskSpec> operands[2];
    for (auto& list : operands) {
        const uint64_t count = stream.read_varint();
        if (!stream.check_count(count, 2)) return MaskSpec();
        list.reserve(count);
        for (uint64_t i = 0; i < count && stream.good(); ++i) list.push_back(read_qlf6_mask_spec(stream, error));
    }
    MaskSpec mask(static_cast<MaskOperation>(operation), std::move(operands[0]), std::move(operands[1]), dilation,
                  translation);
    // Operands come back from their own calls first, so simplify() finds them in normal form, as
    // it requires.
    mask.simplify();
    return mask;
}

// The pointer is never null, even after a failed read; the failure shows only in `error` or the
// stream state.
std::shared_ptr<MaskSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, MaskSpec*) {
    auto mask = std::make_shared<MaskSpec>(read_qlf6_mask_spec(stream, error));
    stream.read_trailer(*mask);
    return mask;
}

namespace {
// Constructed during static initialisation, so no explicit registration call is needed. The second
// object goes by the older format's own kind code instead of the TypeId.
const ClassRegistrar mask_spec_record(make_class_record<MaskSpec>(TypeId::MaskSpec));
const Qlf6KindRegistrar mask_spec_kind(make_qlf6_kind_record<MaskSpec>(Qlf6Stream::mask_spec_kind));
}  // namespace

}  // namespace zelk
