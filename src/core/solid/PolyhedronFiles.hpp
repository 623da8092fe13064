#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form (type 16): {"medium": <medium's form, or null when it cannot be
// written>, "properties": ..., "triangles": [i0, j0, k0, i1, ...], "type": 16,
// "type_version": "0.0", "vertices": [x0, y0, z0, x1, ...]} in database units.
JsonTree json_write(Store& store, const Polyhedron& polyhedron, ErrorHandler& error);
// Checks "type" ("Expected type 'Polyhedron', found '...'."), reads the
// medium (no polyhedron without one), then "vertices" and "triangles" either
// flat or as nested triples (anything but a non-empty array reads as none),
// then "properties". Closedness is not checked. Missing members and malformed
// entries throw the JSON library's errors; a coordinate beyond
// Structure3D::max_coordinate throws std::out_of_range.
std::shared_ptr<Polyhedron> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Polyhedron*);

// qlf record (type 16, class version 0): the object head, the medium's record
// offset, the vertex count and each vertex as signed varint differences from
// the previous one, the triangle count and each triangle as unsigned varint
// differences from the previous one, modulo 2^64.
bool qlf_write(QlfStream& stream, std::ostream& out, const Polyhedron& polyhedron, ErrorHandler& error);
// Counts are checked against the bytes left before anything is allocated; a
// short or damaged record, or a coordinate beyond Structure3D::max_coordinate,
// gives no polyhedron.
std::shared_ptr<Polyhedron> qlf_read(QlfStream& stream, ErrorHandler& error, Polyhedron*);
// The polyhedron payload of an older 3D-structure record: a leading byte
// (not 0: no polyhedron, no report), vertex deltas, then triangle index
// deltas (unsigned, wrapping). Medium and trailer are the record's.
std::shared_ptr<Polyhedron> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Polyhedron*);

}  // namespace zelk
