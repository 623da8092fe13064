#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/Technology.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Technology: JSON type 11 ("type_version" "0.0"), with the
// specifications embedded by value, and the qlf record of type 11, class
// version 0, which refers to their records. The pda_id is in neither.
// Readers refuse a connection of a layer to itself ("A layer connection
// cannot name the same layer twice.") and layer numbers beyond 32 bits.
JsonTree json_write(Store& store, const Technology& technology, ErrorHandler& error);
std::shared_ptr<Technology> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Technology*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Technology& technology, ErrorHandler& error);
std::shared_ptr<Technology> qlf_read(QlfStream& stream, ErrorHandler& error, Technology*);
// The record of older design files (after its kind code): name, version,
// named layer specs, extrusion specs, named port
// specs (a repeated name keeps its first entry), connected layer
// pairs (versions 3 to 6), background media, parametric data (read by the
// configuration's prototype), trailer. A spec or medium that does
// not load gives no technology.
std::shared_ptr<Technology> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Technology*);

}  // namespace zelk
