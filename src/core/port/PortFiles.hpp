#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "port/Port.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of Port: JSON type 20 ("type_version" "0.0", the port specification written
// in place) and the qlf record of type 20, class version 0 (the port specification by
// offset). Both readers snap the center with the reader's grid and refuse a
// non-finite direction and lengths beyond PortSpec::max_length.
JsonTree json_write(Store& store, const Port& port, ErrorHandler& error);
std::shared_ptr<Port> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Port*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Port& port, ErrorHandler& error);
std::shared_ptr<Port> qlf_read(QlfStream& stream, ErrorHandler& error, Port*);
// The record of older design files (after its kind code): flags (bit 0
// extended, bit 1 inverted, bit 2 a bend radius follows), centre, direction,
// bend radius, spec reference, trailer. The centre is snapped with
// the stream's grid as the constructor snaps it.
std::shared_ptr<Port> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Port*);

}  // namespace zelk
