#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "time/TimeSeries.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// Stored forms of TimeSeries (type 30). JSON: {"type": 30, "type_version",
// "shape": [rows, cols, 2], "values": [re, im, ...] column by column, "keys",
// "time_step", "time_index", "properties"}; the qlf record (class version 0)
// holds rows and cols (varints), the samples column by column (two f64
// each), one string per key, the time step and the time index as an f64.
// A series without keys is stored with zero rows and its length, and reads
// back as the keyless form. Malformed JSON throws the library's errors or
// std::runtime_error "Invalid TimeSeries data.".
JsonTree json_write(Store& store, const TimeSeries& series, ErrorHandler& error);
std::shared_ptr<TimeSeries> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, TimeSeries*);
bool qlf_write(QlfStream& stream, std::ostream& out, const TimeSeries& series, ErrorHandler& error);
std::shared_ptr<TimeSeries> qlf_read(QlfStream& stream, ErrorHandler& error, TimeSeries*);

// The same under the names the stores and bindings use.
JsonTree time_series_to_json(Store& store, const std::shared_ptr<TimeSeries>& series, ErrorHandler& error);
std::shared_ptr<TimeSeries> time_series_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace zelk
