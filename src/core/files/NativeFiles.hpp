#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/Native.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// qlf record of a native value (type 5, class version 0): the object header,
// then the body written by `Native::write_qlf_body`. The reader reads the
// header and then calls `config.native_prototype->read_qlf_body`; it reports
// an error when no prototype is set. A failed body gives "Error in native
// object serialization.".
bool qlf_write(QlfStream& stream, std::ostream& out, const Native& native, ErrorHandler& error);
std::shared_ptr<Native> qlf_read(QlfStream& stream, ErrorHandler& error, Native*);

// JSON form of a native value: {"data": <write_json_body>, "type": 5,
// "type_version": "0.0"}, no "properties". A body that fails gives null and
// the error "Error in native object serialization.".
JsonTree json_write(Store& store, const Native& native, ErrorHandler& error);
// Checks "type" 5 ("Expected type 'Native', found '...'.") and hands "data" to
// config.native_prototype->read_json_body; no value (or no prototype) gives
// empty and the error "Error in native object deserialization.". Malformed
// forms throw the JSON library's exceptions.
std::shared_ptr<Native> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Native*);

}  // namespace zelk
