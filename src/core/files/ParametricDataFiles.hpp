#pragma once
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/ParametricData.hpp"

namespace zelk {

class Qlf6Stream;
class QlfStream;
class Store;

// Parametric data inside their owner's stored forms, read through
// config.parametric_data_prototype. Empty, with an error recorded, when no
// prototype is set or it cannot read the data (`failure`, the owner's
// message, unless it recorded why). Writers are the data's own write_json and
// write_qlf.
inline constexpr const char* parametric_data_read_failure = "Unable to read parametric data.";
std::shared_ptr<ParametricData> read_parametric_data_json(Store& store, const nlohmann::json& json,
                                                          ErrorHandler& error,
                                                          const char* failure = parametric_data_read_failure);
std::shared_ptr<ParametricData> read_parametric_data_qlf(QlfStream& stream, ErrorHandler& error,
                                                         const char* failure = parametric_data_read_failure);
// The same for the values an older design file stores with its owner; an
// input that ends before or inside them gives empty without a report (the
// stream reports the record).
std::shared_ptr<ParametricData> read_parametric_data_qlf6(Qlf6Stream& stream, ErrorHandler& error,
                                                          const char* failure = parametric_data_read_failure);

}  // namespace zelk
