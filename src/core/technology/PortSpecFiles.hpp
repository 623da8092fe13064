#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of PortSpec: JSON type 10 ("type_version" "0.0") and the qlf
// record of type 10, class version 0. Readers refuse values the bindings
// cannot produce (non-positive widths, lengths beyond PortSpec::max_length,
// counts and layer numbers beyond 32 bits, a non-finite target index).
JsonTree json_write(Store& store, const PortSpec& spec, ErrorHandler& error);
std::shared_ptr<PortSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, PortSpec*);
bool qlf_write(QlfStream& stream, std::ostream& out, const PortSpec& spec, ErrorHandler& error);
std::shared_ptr<PortSpec> qlf_read(QlfStream& stream, ErrorHandler& error, PortSpec*);
// The record of older design files (after its kind code): flags (bit 0
// added solver modes, bit 1 an electrical part, bit 2 a default radius
// follow), description, width, limits, default radius, modes, added modes,
// polarization, target index, path profiles (versions 1 and 2 store no
// names: "T0", "T1", ... by position), the electrical part's reference,
// trailer. A repeated profile name keeps its first profile.
std::shared_ptr<PortSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, PortSpec*);
// The electrical part's record (after its kind code, no trailer): voltage
// and current paths as point lists; no impedance.
std::shared_ptr<ElectricalSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, ElectricalSpec*);

}  // namespace zelk
