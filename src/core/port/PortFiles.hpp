#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "port/Port.hpp"

namespace zelk {

class QlfStream;
class Store;

// Stored forms of Port: JSON type 20 ("type_version" "0.0", the port specification written
// in place) and the qlf record of type 20, class version 0 (the port specification by
// offset). Both readers snap the center with the reader's grid and refuse a
// non-finite direction and lengths beyond PortSpec::max_length.
nlohmann::json json_write(Store& store, const Port& port, ErrorHandler& error);
std::shared_ptr<Port> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Port*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Port& port, ErrorHandler& error);
std::shared_ptr<Port> qlf_read(QlfStream& stream, ErrorHandler& error, Port*);

}  // namespace zelk
