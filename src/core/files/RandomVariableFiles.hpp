#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/RandomVariable.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// qlf record (type 3, class version 0): the object head, then what the
// variable's write_qlf_data writes. The reader hands the rest of the record to
// config.random_variable_prototype->read_qlf_data and gives the result the
// properties of the head.
bool qlf_write(QlfStream& stream, std::ostream& out, const RandomVariable& variable, ErrorHandler& error);
std::shared_ptr<RandomVariable> qlf_read(QlfStream& stream, ErrorHandler& error, RandomVariable*);

// JSON form: the members written by write_json_data, then "type" 3,
// "type_version" "0.0" and "properties" (null for none), which replace members
// of those names. A failed write gives null and "Error in RandomVariable
// object serialization.".
JsonTree json_write(Store& store, const RandomVariable& variable, ErrorHandler& error);
// Checks "type" ("Expected type 'RandomVariable', found '...'."), builds the
// variable with the prototype ("Error in RandomVariable object
// deserialization." when it cannot), then reads "properties": null keeps
// what the prototype gave. Malformed forms throw the JSON library's exceptions.
std::shared_ptr<RandomVariable> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error,
                                          RandomVariable*);

}  // namespace zelk
