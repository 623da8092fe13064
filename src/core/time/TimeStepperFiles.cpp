// The common framing of the stored forms of time steppers.
#include "time/TimeStepperFiles.hpp"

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

constexpr uint8_t stepper_type = static_cast<uint8_t>(TypeId::TimeStepper);
constexpr uint8_t stepper_class_version = 0;
// Shared by the JSON and the qlf reader, which both need a prototype before a payload can be read.
constexpr const char* no_prototype = "Unable to read time stepper: no time-stepper prototype is set.";

}  // namespace

JsonTree json_write(Store& store, const TimeStepper& stepper, ErrorHandler& error) {
    JsonTree out = json::object();
    // The payload goes in first and the common members after it. A kind that fails leaves its own
    // reason in `error`, and this adds the general one.
    if (!stepper.to_json(out, store, error)) {
        error.error("Error in TimeStepper serialization.");
        return nullptr;
    }
    // The members below need an object to go into, so a payload that turned the value into
    // something else is replaced by an empty object.
    if (!out.is_object()) out = json::object();
    json_set(out, "type", stepper.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "properties", json_properties(store, stepper, error));
    return out;
}

std::shared_ptr<TimeStepper> json_read(Store& store, const json& value, ErrorHandler& error, TimeStepper*) {
    // at() throws when "type" is missing; a type that is present but different is reported through
    // `error` instead.
    const uint8_t type = json_type_id(value.at("type"));
    if (type != stepper_type) {
        error.error(type_mismatch_message("TimeStepper", type));
        return nullptr;
    }
    if (!config.time_stepper_prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper = config.time_stepper_prototype->from_json(value, store, error);
    // No message is added here: the prototype was given `error` to explain itself.
    if (!stepper) return nullptr;
    if (!read_json_properties(store, value, *stepper, error)) return nullptr;
    return stepper;
}

bool qlf_write(QlfStream& stream, std::ostream& out, const TimeStepper& stepper, ErrorHandler& error) {
    stream.write_object_header(out, stepper, stepper_class_version, error);
    // The result of the header write shows up only in `error`, so a payload that went well is not
    // enough for true.
    return stepper.write_qlf(out, stream, error) && !error.has_error();
}

std::shared_ptr<TimeStepper> qlf_read(QlfStream& stream, ErrorHandler& error, TimeStepper*) {
    std::shared_ptr<Properties> properties;
    // The header stands before the payload in the stream and has to be consumed first. Its
    // properties wait in a local until there is a stepper to own them.
    if (!stream.read_object_header(stepper_type, stepper_class_version, properties, error)) return nullptr;
    if (!config.time_stepper_prototype) {
        error.error(no_prototype);
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper = config.time_stepper_prototype->read_qlf(stream, error);
    if (!stepper) return nullptr;
    stepper->set_properties(std::move(properties));
    return stepper;
}

JsonTree time_stepper_to_json(std::shared_ptr<TimeStepper> stepper, Store& store, ErrorHandler& error) {
    // The pointer is dereferenced unchecked, so callers must pass a stepper.
    return json_write(store, *stepper, error);
}

std::shared_ptr<TimeStepper> time_stepper_from_json(const json& value, Store& store, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<TimeStepper*>(nullptr));
}

void time_stepper_write_qlf(QlfStream& stream, std::ostream& out, const std::shared_ptr<TimeStepper>& stepper,
                            ErrorHandler& error) {
    // The result is dropped, so callers learn of a failure from `error`.
    qlf_write(stream, out, *stepper, error);
}

std::shared_ptr<TimeStepper> time_stepper_read_qlf(QlfStream& stream, ErrorHandler& error) {
    return qlf_read(stream, error, static_cast<TimeStepper*>(nullptr));
}

namespace {
// Constructed during static initialization, so no function has to be called to make the record.
const ClassRegistrar time_stepper_record(make_class_record<TimeStepper>(TypeId::TimeStepper));
}  // namespace

}  // namespace zelk
