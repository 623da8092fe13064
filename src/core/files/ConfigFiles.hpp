#pragma once
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "object/Config.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class QlfStream;
class Store;

// Configuration block of design files: grid, tolerance, mesh refinement and
// references to the default technology, time steppers and kwargs.
bool write_config_block(std::ostream& out, QlfStream& stream, const Config& config, ErrorHandler& error);
// The store document's "config" member; stores the default technology.
bool config_to_json(nlohmann::json& out, Store& store, const Config& config, ErrorHandler& error);

}  // namespace zelk
