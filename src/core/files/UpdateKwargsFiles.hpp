#pragma once
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/UpdateKwargs.hpp"

namespace zelk {

class Qlf6Stream;
class QlfStream;
class Store;

// Update kwargs inside a reference's stored forms, read through
// config.update_kwargs_prototype. Empty, with an error recorded, when no
// prototype is set or it cannot read them (`failure`, unless the prototype
// recorded why). Writers are the kwargs' own write_json and write_qlf.
std::shared_ptr<UpdateKwargs> read_update_kwargs_json(Store& store, const nlohmann::json& json, ErrorHandler& error,
                                                      const char* failure);
std::shared_ptr<UpdateKwargs> read_update_kwargs_qlf(QlfStream& stream, ErrorHandler& error, const char* failure);
// The four dictionaries an older design file stores with a reference; an
// input that ends before or inside them gives empty without a report (the
// stream reports the record).
std::shared_ptr<UpdateKwargs> read_update_kwargs_qlf6(Qlf6Stream& stream, ErrorHandler& error, const char* failure);

}  // namespace zelk
