// JSON form of property sets and values and the store writer and
// reader of Properties.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/StoredBytes.hpp"
#include "object/StoredNumbers.hpp"
#include "port/Properties.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

// Serves both PropertyScalar and PropertyValue, so the first three alternatives must keep the same
// order in both. The reading code compares against these same names, so changing one here makes
// stored values unreadable.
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
    // A known variant without a "value" key makes at() throw, so that case ends in an exception
    // and not in false.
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

// The integer 5 becomes {"value": 5, "variant": "int64"}. Doubles and strings go through the
// stored_ helpers, whose counterparts read_scalar uses, so the two sides must change together.
void to_json(json& out, const PropertyScalar& value) {
    out = json::object();
    switch (value.index()) {
        case 0: out["value"] = std::get<0>(value); break;
        case 1: out["value"] = stored_number_to_json(std::get<1>(value)); break;
        default: out["value"] = stored_bytes_to_json(std::get<2>(value)); break;
    }
    out["variant"] = variant_name(value.index());
}

void to_json(json& out, const PropertyValue& value) {
    const auto& v = value.value();
    out = json::object();
    switch (v.index()) {
        case 0: out["value"] = std::get<0>(v); break;
        case 1: out["value"] = stored_number_to_json(std::get<1>(v)); break;
        case 2: out["value"] = stored_bytes_to_json(std::get<2>(v)); break;
        // List elements are scalars, so the nesting stops after one level. Each element carries
        // its own variant name, which lets a list mix types: a list holding 5 becomes {"value":
        // [{"value": 5, "variant": "int64"}], "variant": "array"}.
        default: {
            json list = json::array();
            for (const PropertyScalar& s : std::get<3>(v)) {
                json item;
                to_json(item, s);
                list.push_back(std::move(item));
            }
            out["value"] = std::move(list);
        }
    }
    out["variant"] = variant_name(v.index());
}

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
            // An element of unknown variant, a nested "array" included, becomes the integer 0, so
            // the later elements keep their positions.
            if (!read_scalar(item_variant, item, element)) element = int64_t{0};
            list.push_back(std::move(element));
        }
        value = PropertyValue(std::move(list));
    }
    // Any other variant leaves the value as it was.
}

// The pointer is dereferenced without a test and must not be null.
json Properties::to_json(Store&, const std::shared_ptr<Properties>& properties) {
    json data = json::array();
    for (const auto& [name, values] : properties->entries) {
        json list = json::array();
        for (const PropertyValue& v : values) {
            json item;
            // The qualification is required: inside this class the plain name finds the member
            // to_json, which hides the namespace functions.
            zelk::to_json(item, v);
            list.push_back(std::move(item));
        }
        json entry = json::object();
        entry["name"] = stored_bytes_to_json(name);
        entry["values"] = std::move(list);
        data.push_back(std::move(entry));
    }
    json out = json::object();
    out["data"] = std::move(data);
    out["type"] = properties->type_id();
    out["type_version"] = "0.0";
    return out;
}

// A wrong type id is reported through error and gives null, while a missing key throws from at().
std::shared_ptr<Properties> Properties::from_json(const json& value, Store&, ErrorHandler& error) {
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
            // Made anew for each item, because from_json leaves its target untouched on an unknown
            // variant. Such an item then stays in the list as a default value, and the number of
            // values is preserved.
            PropertyValue v;
            zelk::from_json(item, v);
            values.push_back(std::move(v));
        }
        // The first entry of a name wins.
        result->entries.emplace(std::move(name), std::move(values));
    }
    return result;
}

// Nothing is reported through the handler, which is there to fit the common signature.
json json_write(Store& store, const std::shared_ptr<Properties>& properties, ErrorHandler&) {
    return Properties::to_json(store, properties);
}

// The unnamed pointer is never read; its type selects this overload among the json_read functions.
std::shared_ptr<Properties> json_read(Store& store, const json& value, ErrorHandler& error, Properties*) {
    return Properties::from_json(value, store, error);
}

}  // namespace zelk
