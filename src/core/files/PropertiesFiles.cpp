// Stored forms of zelk::Properties: the JSON form of sets and values and the
// qlf record.
#include "files/PropertiesFiles.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredBytes.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Passed to both the header writer and the header reader, so the two sides of the record stay in
// step.
constexpr uint8_t properties_class_version = 1;

// Each tag is the variant's index plus one: a string has index 2 and is stored as 3. The numbers
// are part of stored records, so renumbering them would change how existing files read.
enum PropertyTag : uint8_t { tag_integer = 1, tag_double = 2, tag_string = 3, tag_list = 4 };

// Writes the tag byte first, since the reader needs it to choose the payload's encoding.
void write_scalar(std::ostream& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0:
            write_u8(out, tag_integer);
            write_signed_varint(out, std::get<0>(value));
            break;
        case 1:
            write_u8(out, tag_double);
            write_f64(out, std::get<1>(value));
            break;
        default:
            write_u8(out, tag_string);
            write_string(out, std::get<2>(value));
    }
}

void write_value(std::ostream& out, const PropertyValue& value) {
    const auto& v = value.value();
    switch (v.index()) {
        case 0:
            write_u8(out, tag_integer);
            write_signed_varint(out, std::get<0>(v));
            break;
        case 1:
            write_u8(out, tag_double);
            write_f64(out, std::get<1>(v));
            break;
        case 2:
            write_u8(out, tag_string);
            write_string(out, std::get<2>(v));
            break;
        // A list of 5 and "a" goes out as tag 4, count 2, tag 1 with 5, then tag 3 with the
        // string. Elements are scalars, so lists do not nest.
        default: {
            const auto& list = std::get<3>(v);
            write_u8(out, tag_list);
            write_varint(out, list.size());
            for (const auto& scalar : list) write_scalar(out, scalar);
        }
    }
}

// Takes a variant index from 0 to 3, not a PropertyTag: 2 is "string" here, while the stored tag 2
// is a double.
const char* variant_name(size_t tag) {
    switch (tag) {
        case 0: return "int64";
        case 1: return "double";
        case 2: return "string";
        default: return "array";
    }
}

// Reads an "int64", "double" or "string" value object into `out`; false for
// any other variant ("value" is then not read).
bool read_scalar(const std::string& variant, const json& in, PropertyScalar& out) {
    // A known variant without a "value" member throws from at(). When the result is false, `out`
    // keeps what it held.
    if (variant == "int64") {
        out = json_int64(in.at("value"));
    } else if (variant == "double") {
        out = stored_number_from_json(in.at("value"));
    } else if (variant == "string") {
        out = stored_bytes_from_json(in.at("value"));
    } else {
        return false;
    }
    return true;
}

}  // namespace

void to_json(json& out, const PropertyScalar& value) {
    out = json::object();
    switch (value.index()) {
        case 0: json_set(out, "value", std::get<0>(value)); break;
        case 1: json_set(out, "value", stored_number_to_json(std::get<1>(value))); break;
        default: json_set(out, "value", stored_bytes_to_json(std::get<2>(value))); break;
    }
    // The name comes from the same index that chose the encoding above, so "value" and "variant"
    // cannot disagree.
    json_set(out, "variant", variant_name(value.index()));
}

void to_json(json& out, const PropertyValue& value) {
    const auto& v = value.value();
    out = json::object();
    switch (v.index()) {
        case 0: json_set(out, "value", std::get<0>(v)); break;
        case 1: json_set(out, "value", stored_number_to_json(std::get<1>(v))); break;
        case 2: json_set(out, "value", stored_bytes_to_json(std::get<2>(v))); break;
        default: {
            JsonTree list = json::array();
            // Each element becomes a value object of its own with its own "variant", because one
            // list may mix integers, doubles and strings.
            for (const PropertyScalar& s : std::get<3>(v)) {
                JsonTree item;
                to_json(item, s);
                json_append(list, std::move(item));
            }
            json_set(out, "value", std::move(list));
        }
    }
    json_set(out, "variant", variant_name(v.index()));
}

// `value` is assigned only once everything for it has been read, so an exception from a malformed
// form leaves it unchanged.
void from_json(const json& in, PropertyValue& value) {
    const std::string variant = in.at("variant").get<std::string>();
    PropertyScalar scalar;
    if (read_scalar(variant, in, scalar)) {
        value = PropertyValue(scalar);
    } else if (variant == "array") {
        PropertyValue::List list;
        // The library's iteration: array elements, object member values,
        // nothing for null, any other value once as itself.
        for (const json& item : in.at("value")) {
            const std::string item_variant = item.at("variant").get<std::string>();
            PropertyScalar element{int64_t{0}};
            // An element of another variant, a nested "array" included, becomes the integer 0
            // instead of being skipped, so the elements after it keep their positions.
            if (!read_scalar(item_variant, item, element)) element = int64_t{0};
            list.push_back(std::move(element));
        }
        value = PropertyValue(std::move(list));
    }
    // Any other variant leaves the value as it was.
}

JsonTree json_write(Store&, const Properties& properties, ErrorHandler&) {
    JsonTree data = json::array();
    // The entries come from a hash map, so their order in "data" is the map's and need not match
    // the order in which they were added.
    for (const auto& [name, values] : properties.entries) {
        JsonTree list = json::array();
        for (const PropertyValue& v : values) {
            JsonTree item;
            zelk::to_json(item, v);
            json_append(list, std::move(item));
        }
        JsonTree entry = json::object();
        json_set(entry, "name", stored_bytes_to_json(name));
        json_set(entry, "values", std::move(list));
        json_append(data, std::move(entry));
    }
    JsonTree out = json::object();
    json_set(out, "data", std::move(data));
    json_set(out, "type", properties.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

// Two kinds of failure leave this reader: a wrong type is recorded and gives empty, a malformed
// form throws. An empty "data" gives an empty set, whereas the qlf reader gives no set.
std::shared_ptr<Properties> json_read(Store&, const json& value, ErrorHandler& error, Properties*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != static_cast<uint8_t>(TypeId::Properties)) {
        error.error(type_mismatch_message("Properties", type));
        return nullptr;
    }
    auto result = std::make_shared<Properties>();
    for (const json& entry : value.at("data")) {
        std::string name = stored_bytes_from_json(entry.at("name"));
        std::vector<PropertyValue> values;
        for (const json& item : entry.at("values")) {
            PropertyValue v;
            // A value object of an unknown variant stays a default PropertyValue and still takes
            // its place in the list.
            zelk::from_json(item, v);
            values.push_back(std::move(v));
        }
        // The first entry of a name wins.
        result->entries.emplace(std::move(name), std::move(values));
    }
    return result;
}

// The result is true whatever becomes of the output, so a caller that cares about failed writes
// has to look at the state of `out`.
bool qlf_write(QlfStream& stream, std::ostream& out, const Properties& properties, ErrorHandler& error) {
    stream.write_object_header(out, properties, properties_class_version, error);
    // Counts go ahead of their items, which lets the reader check them against the remaining input
    // and reserve space before it reads any.
    write_varint(out, properties.entries.size());
    for (const auto& [name, values] : properties.entries) {
        write_string(out, name);
        write_varint(out, values.size());
        for (const auto& value : values) write_value(out, value);
    }
    return true;
}

// Failure shows only in the stream's state, as the returned value is an ordinary one either way.
// Callers test good() after the call.
PropertyValue read_property_value(QlfStream& stream) {
    switch (stream.read_u8()) {
        case tag_integer: return PropertyValue(read_signed_varint(stream));
        case tag_double: return PropertyValue(stream.read_f64());
        case tag_string: return PropertyValue(stream.read_string());
        case tag_list: {
            uint64_t count = read_varint(stream);
            PropertyValue::List list;
            // Each scalar takes at least its tag byte.
            if (!stream.good() || !stream.can_hold(count)) {
                // Marks the input as failed, because the empty list returned here would otherwise
                // pass for a valid value.
                if (stream.stream) stream.stream->setstate(std::ios::failbit);
                return PropertyValue(std::move(list));
            }
            // A count of a billion with ten bytes left was refused above, so the reservation stays
            // in proportion to the input.
            list.reserve(count);
            // Input that fails midway ends the loop, and the elements read so far are returned
            // with the stream left failed.
            for (uint64_t i = 0; i < count && stream.good(); ++i) {
                switch (stream.read_u8()) {
                    case tag_integer: list.emplace_back(read_signed_varint(stream)); break;
                    case tag_double: list.emplace_back(stream.read_f64()); break;
                    case tag_string: list.emplace_back(stream.read_string()); break;
                    // A list tag inside a list lands here too. It counts as one element of 0 and
                    // nothing after the tag is consumed for it.
                    default: list.emplace_back(int64_t{0});
                }
            }
            return PropertyValue(std::move(list));
        }
        default: return PropertyValue();
    }
}

std::shared_ptr<Properties> qlf_read(QlfStream& stream, ErrorHandler& error, Properties*) {
    std::shared_ptr<Properties> own;  // a set has no properties of its own: dropped
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::Properties), properties_class_version, own,
                                   error))
        return nullptr;

    // The common exit for a malformed record. The entries gathered so far are local to the call
    // and are dropped.
    auto fail = [&]() -> std::shared_ptr<Properties> {
        error.error(qlf_record_error_message(static_cast<uint8_t>(TypeId::Properties)));
        return nullptr;
    };

    // An entry takes at least a name length byte and a value count byte.
    uint64_t count = read_varint(stream);
    // Three entries, for instance, need at least 6 more bytes; a count that asks for more is
    // refused before anything is reserved.
    if (!stream.good() || !stream.can_hold(count, 2)) return fail();

    Properties::Map entries;
    // Set before reserve, which works out its bucket count from this factor: at 1.0, 100 entries
    // ask for at least 100 buckets.
    entries.max_load_factor(1.0f);
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = stream.read_string();
        uint64_t value_count = read_varint(stream);
        // A value takes at least its tag byte.
        if (!stream.good() || !stream.can_hold(value_count)) return fail();
        std::vector<PropertyValue> values;
        values.reserve(value_count);
        for (uint64_t j = 0; j < value_count; ++j) {
            values.push_back(read_property_value(stream));
            // Stops at the first failed value, including a list whose count was refused, instead
            // of running through the rest of value_count.
            if (!stream.good()) return fail();
        }
        entries.emplace(std::move(name), std::move(values));  // the first entry of a name wins
    }
    // Empty without an error, unlike fail(): a caller that gets an empty pointer has to consult
    // the error handler to tell the two apart.
    if (entries.empty()) return nullptr;
    auto properties = std::make_shared<Properties>();
    properties->entries = std::move(entries);
    return properties;
}

namespace {
// Hooks the record in during static initialisation, through the constructor alone.
const ClassRegistrar properties_record(make_class_record<Properties>(TypeId::Properties));
}  // namespace

JsonTree json_properties(Store& store, const BaseType& object, ErrorHandler& error) {
    return object.properties() ? json_write(store, *object.properties(), error) : JsonTree(nullptr);
}

bool read_json_properties(Store& store, const nlohmann::json& value, BaseType& object, ErrorHandler& error) {
    // The member has to exist, or at() throws. json_properties meets this by writing null for an
    // object without properties.
    const nlohmann::json& properties = value.at("properties");
    // Null leaves the object's current properties in place; it does not clear them.
    if (properties.is_null()) return true;
    // The typed null pointer serves only to choose the json_read overload for Properties.
    auto read = json_read(store, properties, error, static_cast<Properties*>(nullptr));
    if (!read) return false;
    object.set_properties(std::move(read));
    return true;
}

}  // namespace zelk
