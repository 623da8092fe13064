#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "port/Terminal.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Terminal: JSON type 23 ("type_version" "0.0") with the
// structure's own form nested, and the qlf record of type 23, class version
// 0 (layer and datatype varints, then the structure's record offset). A
// terminal is never written or read without a structure: every operation of
// a terminal needs one. Layer numbers beyond 32 bits are refused.
JsonTree json_write(Store& store, const Terminal& terminal, ErrorHandler& error);
std::shared_ptr<Terminal> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Terminal*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Terminal& terminal, ErrorHandler& error);
std::shared_ptr<Terminal> qlf_read(QlfStream& stream, ErrorHandler& error, Terminal*);
// The record of older design files (after its kind code): an unused byte,
// the routing layer, the structure reference, trailer.
std::shared_ptr<Terminal> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Terminal*);

}  // namespace zelk
