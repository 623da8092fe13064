#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "solid/ConstructiveSolid.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Both stored forms hold members inside members, so writing and reading them
// recurses once per level of nested constructive solids: deeper trees are
// refused ("ConstructiveSolid nesting deeper than 500 levels."), which also
// keeps a JSON form within the store's nesting bound.
inline constexpr int constructive_solid_max_stored_depth = 500;
// A JSON form writes shared members once per occurrence; a tree whose full
// form would hold more solids than this is refused instead of written.
inline constexpr uint64_t constructive_solid_max_json_solids = 10'000'000;

// JSON form (type 18): medium (the medium's own form, null without one),
// operands (two arrays of the members' whole forms, through the solid
// dispatch), operation ("+", "*", "-" or "^"; "+" for a value outside them),
// properties, type, type_version. A member or medium that cannot be written
// gives null. The reader visits each operand entry as the JSON library
// iterates it (null holds no member), reads any other operation as union and
// a null medium as none; broken forms throw the JSON library's errors.
JsonTree json_write(Store& store, const ConstructiveSolid& solid, ErrorHandler& error);
std::shared_ptr<ConstructiveSolid> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                             ConstructiveSolid*);

// qlf record, class version 0: the medium's offset (0 without one), then per
// operand a count and the members' offsets, then the operation byte (kept as
// read). Counts are checked against the bytes left; a solid holding itself
// through its members is refused by the loader as self-referencing.
bool qlf_write(QlfStream& stream, std::ostream& out, const ConstructiveSolid& solid, ErrorHandler& error);
std::shared_ptr<ConstructiveSolid> qlf_read(QlfStream& stream, ErrorHandler& error, ConstructiveSolid*);
// The constructive payload of an older 3D-structure record: a leading byte
// (not 0: no solid, no report), two counted lists of 3D-structure
// references (each member kept once per list), the operation. Medium and
// trailer are the record's.
std::shared_ptr<ConstructiveSolid> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, ConstructiveSolid*);

}  // namespace zelk
