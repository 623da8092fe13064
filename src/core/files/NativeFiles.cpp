// Stored forms of zelk::Native: the record around the Python-defined body.
#include "files/NativeFiles.hpp"

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/Config.hpp"
#include "object/JsonTree.hpp"
#include "object/Properties.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {

constexpr uint8_t native_class_version = 0;
const char native_error[] = "Error in native object serialization.";

}  // namespace

bool qlf_write(QlfStream& stream, std::ostream& out, const Native& native, ErrorHandler& error) {
    // The header goes out ahead of the body, so after a false result `out` already holds the
    // header and perhaps part of the body.
    stream.write_object_header(out, native, native_class_version, error);
    if (!native.write_qlf_body(out, stream, error)) {
        error.error(native_error);
        return false;
    }
    return true;
}

std::shared_ptr<Native> qlf_read(QlfStream& stream, ErrorHandler& error, Native*) {
    std::shared_ptr<Properties> properties;
    // Fills `properties` from the header; they wait there until the body has produced an object to
    // carry them.
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::Native), native_class_version, properties,
                                   error))
        return nullptr;
    // Tested after the header has been consumed, so on this error the stream stands at the start
    // of the body.
    if (!config.native_prototype) {
        error.error("Unable to read native object: no native value prototype is set.");
        return nullptr;
    }
    auto native = config.native_prototype->read_qlf_body(stream, error);
    // The body reader may return an object although the input ran out beneath it. Testing the
    // stream as well drops such a half-read value.
    if (!native || !stream.good()) {
        error.error(native_error);
        return nullptr;
    }
    native->set_properties(std::move(properties));
    return native;
}

JsonTree json_write(Store& store, const Native& native, ErrorHandler& error) {
    JsonTree data;
    // On failure whatever the body put into `data` is dropped with it.
    if (!native.write_json_body(data, store, error)) {
        error.error(native_error);
        return nullptr;
    }
    JsonTree out = json::object();
    json_set(out, "data", std::move(data));
    json_set(out, "type", native.type_id());
    json_set(out, "type_version", "0.0");
    return out;
}

std::shared_ptr<Native> json_read(Store& store, const json& value, ErrorHandler& error, Native*) {
    // A missing "type" throws here, while a present but different type is recorded in `error` and
    // gives empty.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != static_cast<uint8_t>(TypeId::Native)) {
        error.error(type_mismatch_message("Native", type));
        return nullptr;
    }
    const json& data = value.at("data");
    const auto& prototype = config.native_prototype;
    // A missing prototype and one that returns nothing end alike, in the single message below.
    std::shared_ptr<Native> result = prototype ? prototype->read_json_body(data, store, error) : nullptr;
    if (!result) error.error("Error in native object deserialization.");
    return result;
}

namespace {
// Nothing refers to this object by name: its constructor does the work, during static
// initialisation.
const ClassRegistrar native_record(make_class_record<Native>(TypeId::Native));
}  // namespace

}  // namespace zelk
