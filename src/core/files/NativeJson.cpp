// JSON form of native values and their store writer and reader.
#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/Config.hpp"
#include "object/Native.hpp"

namespace zelk {

using json = nlohmann::json;

// `value` must not be empty, as it is dereferenced without a test. Failure returns a JSON null,
// which a caller can tell from the object form with is_null().
json native_to_json(Store& store, const std::shared_ptr<Native>& value, ErrorHandler& error) {
    json data;
    if (!value->write_json_body(data, store, error)) {
        error.error("Error in native object serialization.");
        return nullptr;
    }
    json out = json::object();
    out["data"] = std::move(data);
    out["type"] = value->type_id();
    out["type_version"] = "0.0";
    return out;
}

std::shared_ptr<Native> native_from_json(Store& store, const json& value, ErrorHandler& error) {
    const uint8_t type = json_type_id(value.at("type"));
    // Compared before "data" is looked up, so a form of another type is reported as a mismatch
    // even when it has no "data".
    if (type != static_cast<uint8_t>(TypeId::Native)) {
        error.error(type_mismatch_message("Native", type));
        return nullptr;
    }
    const json& data = value.at("data");
    const auto& prototype = config.native_prototype;
    // Without a prototype the result is simply empty and gets the same message as a failed read.
    std::shared_ptr<Native> result = prototype ? prototype->read_json_body(data, store, error) : nullptr;
    if (!result) error.error("Error in native object deserialization.");
    return result;
}

json json_write(Store& store, const std::shared_ptr<Native>& value, ErrorHandler& error) {
    return native_to_json(store, value, error);
}

// The unnamed last parameter carries no value; its type selects this overload among the json_read
// functions.
std::shared_ptr<Native> json_read(Store& store, const json& value, ErrorHandler& error, Native*) {
    return native_from_json(store, value, error);
}

}  // namespace zelk
