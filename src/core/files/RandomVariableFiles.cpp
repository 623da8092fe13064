// Stored forms of zelk::RandomVariable: the record around the data that the
// Python side writes.
#include "files/RandomVariableFiles.hpp"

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

// Wraps a random variable's own data in the fields that surround it in a qlf stream and in a JSON
// store document. Writing leaves the body to the variable itself. Reading checks the type first,
// then has the prototype in `config` build the object from the stored body, and attaches the
// properties last. A prototype must therefore be set before a read, while writing needs none.
constexpr uint8_t random_variable_class_version = 0;
constexpr const char* no_prototype = "Unable to read random variable: no random variable prototype is set.";

}  // namespace

bool qlf_write(QlfStream& stream, std::ostream& out, const RandomVariable& variable, ErrorHandler& error) {
    stream.write_object_header(out, variable, random_variable_class_version, error);
    return variable.write_qlf_data(out, stream, error);
}

std::shared_ptr<RandomVariable> qlf_read(QlfStream& stream, ErrorHandler& error, RandomVariable*) {
    std::shared_ptr<Properties> properties;
    // The head precedes the body in the stream, so its properties wait in a local until the
    // prototype has built the variable that takes them.
    if (!stream.read_object_header(static_cast<uint8_t>(TypeId::RandomVariable), random_variable_class_version,
                                   properties, error))
        return nullptr;
    const auto& prototype = config.random_variable_prototype;
    if (!prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    auto variable = prototype->read_qlf_data(stream, error);
    // No message is added here: the caller learns the reason only from what the prototype's reader
    // recorded.
    if (!variable) return nullptr;
    variable->set_properties(std::move(properties));
    return variable;
}

JsonTree json_write(Store& store, const RandomVariable& variable, ErrorHandler& error) {
    JsonTree out;
    // The members set below need an object to go into, so any other kind of value counts as a
    // failed write. The null returned makes Store::write_entry drop the entry.
    if (!variable.write_json_data(out, store, error) || !out.is_object()) {
        error.error("Error in RandomVariable object serialization.");
        return nullptr;
    }
    json_set(out, "type", variable.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "properties", json_properties(store, variable, error));
    return out;
}

std::shared_ptr<RandomVariable> json_read(Store& store, const json& value, ErrorHandler& error, RandomVariable*) {
    // A float is truncated, so 3.0 passes as 3. A missing or non-numeric "type" throws, which
    // Store::read_entry records as an error.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != static_cast<uint8_t>(TypeId::RandomVariable)) {
        error.error(type_mismatch_message("RandomVariable", type));
        return nullptr;
    }
    const auto& prototype = config.random_variable_prototype;
    if (!prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    // The prototype gets the whole stored object, "type" and "properties" included.
    auto variable = prototype->read_json_data(value, store, error);
    if (!variable) {
        error.error("Error in RandomVariable object deserialization.");
        return nullptr;
    }
    const json& properties = value.at("properties");
    if (!properties.is_null()) {
        // The null pointer only selects the overload. Properties that fail to read discard the
        // finished variable too.
        variable->set_properties(json_read(store, properties, error, static_cast<Properties*>(nullptr)));
        if (error.has_error()) return nullptr;
    }
    return variable;
}

namespace {
// Constructed during static initialisation. Store::read_top_content looks class records up by type
// id and reports a type without one as unsupported.
const ClassRegistrar random_variable_record(make_class_record<RandomVariable>(TypeId::RandomVariable));
}  // namespace

}  // namespace zelk
