#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

class QlfStream;
class Store;

// Stored forms of PortSpec: JSON type 10 ("type_version" "0.0") and the qlf
// record of type 10, class version 0. Readers refuse values the bindings
// cannot produce (non-positive widths, lengths beyond PortSpec::max_length,
// counts and layer numbers beyond 32 bits, a non-finite target index).
nlohmann::json json_write(Store& store, const PortSpec& spec, ErrorHandler& error);
std::shared_ptr<PortSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, PortSpec*);
bool qlf_write(QlfStream& stream, std::ostream& out, const PortSpec& spec, ErrorHandler& error);
std::shared_ptr<PortSpec> qlf_read(QlfStream& stream, ErrorHandler& error, PortSpec*);

}  // namespace zelk
