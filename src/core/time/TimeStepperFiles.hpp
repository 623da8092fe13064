#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "time/TimeStepper.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// Stored forms of every time stepper (type 31): the record head (type byte,
// class version 0, properties reference) or the JSON members "type",
// "type_version" and "properties", around the payload of the stepper's
// kind. Readers hand the payload to the configuration's prototype stepper.
// Malformed JSON throws the library's errors.
JsonTree json_write(Store& store, const TimeStepper& stepper, ErrorHandler& error);
std::shared_ptr<TimeStepper> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, TimeStepper*);
bool qlf_write(QlfStream& stream, std::ostream& out, const TimeStepper& stepper, ErrorHandler& error);
std::shared_ptr<TimeStepper> qlf_read(QlfStream& stream, ErrorHandler& error, TimeStepper*);

// The same under the names the models, native values and stores use; the
// stepper written to JSON is held for its write, which runs Python code.
JsonTree time_stepper_to_json(std::shared_ptr<TimeStepper> stepper, Store& store, ErrorHandler& error);
std::shared_ptr<TimeStepper> time_stepper_from_json(const nlohmann::json& value, Store& store, ErrorHandler& error);
void time_stepper_write_qlf(QlfStream& stream, std::ostream& out, const std::shared_ptr<TimeStepper>& stepper,
                            ErrorHandler& error);
std::shared_ptr<TimeStepper> time_stepper_read_qlf(QlfStream& stream, ErrorHandler& error);

}  // namespace zelk
