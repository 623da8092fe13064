#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "time/TimeDomainModel.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of TimeDomainModel (type 29), running state included, so a
// model read back continues where the written one stood. JSON: {"type": 29,
// "type_version", "pole_residue_matrix": the matrix's form in place,
// "state": [[key, [[re, im], ...]], ...], "output": [[[in, out], [[re, im],
// ...]], ...], "time_step", "properties"}. The qlf record (class version 0)
// holds the matrix reference, the time step, the saved state (count, then
// key, value count and values) and the output history (count, then both
// keys, value count and values). Malformed JSON throws the library's errors.
JsonTree json_write(Store& store, const TimeDomainModel& model, ErrorHandler& error);
std::shared_ptr<TimeDomainModel> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                           TimeDomainModel*);
bool qlf_write(QlfStream& stream, std::ostream& out, const TimeDomainModel& model, ErrorHandler& error);
std::shared_ptr<TimeDomainModel> qlf_read(QlfStream& stream, ErrorHandler& error, TimeDomainModel*);
// The record of older design files (kind 19): the matrix reference (kind
// 16), the time step, the trailer. The running state starts at zero.
std::shared_ptr<TimeDomainModel> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, TimeDomainModel*);

// The same under the names the stores and bindings use.
JsonTree time_domain_model_to_json(Store& store, const std::shared_ptr<TimeDomainModel>& model,
                                         ErrorHandler& error);
std::shared_ptr<TimeDomainModel> time_domain_model_from_json(Store& store, const nlohmann::json& value,
                                                             ErrorHandler& error);

}  // namespace zelk
