#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// JSON value objects: {"value": ..., "variant": "int64" | "double" | "string"
// | "array"}, an array holding scalar value objects.
void to_json(nlohmann::json& out, const PropertyScalar& value);
void to_json(nlohmann::json& out, const PropertyValue& value);
void from_json(const nlohmann::json& in, PropertyValue& value);

// JSON form (type 2): {"data": [{"name": ..., "values": [...]}, ...], "type":
// 2, "type_version": "0.0"}. The reader keeps the first entry of a name and
// records a type mismatch; malformed forms throw the JSON library's errors.
JsonTree json_write(Store& store, const Properties& properties, ErrorHandler& error);
std::shared_ptr<Properties> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error,
                                      Properties*);

// The "properties" member of an object's JSON form: its properties' form,
// null when it has none.
JsonTree json_properties(Store& store, const BaseType& object, ErrorHandler& error);

// The "properties" member of an object's JSON form (required; null for
// none) set as the object's properties. False when it is there but cannot be
// read (the reader has recorded why).
bool read_json_properties(Store& store, const nlohmann::json& value, BaseType& object, ErrorHandler& error);

// qlf record (type 2, class version 1): the object header, then the entry
// count and, per entry, the name, the value count and the tagged values
// (1 integer, 2 double, 3 byte string, 4 list of scalars). A set without
// entries reads back as no set (an empty pointer, no error).
bool qlf_write(QlfStream& stream, std::ostream& out, const Properties& properties, ErrorHandler& error);
std::shared_ptr<Properties> qlf_read(QlfStream& stream, ErrorHandler& error, Properties*);
// One tagged value of the record. An unknown tag gives the integer 0 and
// carries no payload; a failed read gives 0 and leaves the input failed.
PropertyValue read_property_value(QlfStream& stream);

}  // namespace zelk
