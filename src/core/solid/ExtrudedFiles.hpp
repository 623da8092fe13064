#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "solid/Extruded.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form (type 17): axis ("x", "y", "z"), dilations, face (the planar
// structure's form, in place), limits, medium (the medium's form, in place),
// properties, type, type_version. A solid without a face or a medium is not
// written. The reader takes an unknown axis as "x", truncates floating
// lengths, refuses lengths beyond Extruded::max_length ("Extrusion limit out
// of range.", "Extrusion dilation out of range.") and swaps limits found the
// other way round together with their dilations.
JsonTree json_write(Store& store, const Extruded& extruded, ErrorHandler& error);
std::shared_ptr<Extruded> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Extruded*);

// qlf record, class version 0: the medium's record offset, the face's record
// offset, both limits, both dilations (signed varints) and the axis (u8). The
// reader refuses what the JSON reader refuses and an axis above 2.
bool qlf_write(QlfStream& stream, std::ostream& out, const Extruded& extruded, ErrorHandler& error);
std::shared_ptr<Extruded> qlf_read(QlfStream& stream, ErrorHandler& error, Extruded*);
// The extruded payload of an older 3D-structure record: flags (bit 0
// dilations follow), face reference, limits, dilations, axis. Medium and
// trailer are the record's.
std::shared_ptr<Extruded> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Extruded*);

}  // namespace zelk
