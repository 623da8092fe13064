#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "component/Model.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// qlf record of a model (type 24, class version 1): the object header, the
// time-stepper reference (0 for none), the lumped flag byte with, for a
// lumped model, the port map (count, then per port in name order: name,
// signal terminal, reference terminal with 0xFF for ground, impedance as two
// doubles), then the body of the model's write_qlf_body. The reader hands
// the body to config.model_prototype->read_qlf_body and puts the envelope's
// time stepper, properties and port map on the model it returns.
bool qlf_write(QlfStream& stream, std::ostream& out, const Model& model, ErrorHandler& error);
std::shared_ptr<Model> qlf_read(QlfStream& stream, ErrorHandler& error, Model*);
// The model record of older design files (after its kind code): an absent
// flag (set: no model, nothing more read, no report), the model as
// config.model_prototype->read_qlf6 reads it (which reports its own
// failures), parametric data (read by the configuration's prototype), the
// trailer.
std::shared_ptr<Model> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Model*);

// JSON form: the members of write_json_body, then "type" 24, "type_version"
// "0.0", "time_stepper", "properties", "base_class" ("Model" or
// "LumpedModel") and, for a lumped model, "port_map" ({name: {
// "signal_terminal", "reference_terminal" (null for ground), "impedance":
// [re, im]}}). Malformed forms throw the JSON library's errors.
JsonTree json_write(Store& store, const Model& model, ErrorHandler& error);
std::shared_ptr<Model> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Model*);

}  // namespace zelk
