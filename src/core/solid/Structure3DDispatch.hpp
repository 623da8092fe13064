#pragma once
#include <concepts>
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "solid/Structure3D.hpp"

namespace zelk {

class JsonTree;
class Store;
class Qlf6Stream;
class QlfStream;

// Solids of any class, through the class records of the solid category: a
// new solid class takes part by registering its record, nothing here changes.

// Exact equality of two solids: the same object; otherwise the same class,
// equal media (the same one, or equal by their own equality), then the
// class's operator==.
bool structures3d_equal(const Structure3D& a, const Structure3D& b);

// The JSON form of the solid's class; null for a class without a record.
JsonTree json_write(Store& store, const Structure3D& structure, ErrorHandler& error);
// Reads the value with the reader of its "type"; any other type records
// "Expected 3D structure type, found '<name>'." and gives nothing. A value
// that is not an object or lacks a numeric "type" throws the JSON library's
// errors.
std::shared_ptr<Structure3D> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                       Structure3D*);

// Design-file record of any solid, by class (false for a class without a
// record); the reader picks the class by the record's type byte.
bool qlf_write(QlfStream& stream, std::ostream& out, const Structure3D& structure, ErrorHandler& error);
std::shared_ptr<Structure3D> qlf_read(QlfStream& stream, ErrorHandler& error, Structure3D*);

// The 3D-structure record of older design files (after its kind code): a
// kind byte (0 polyhedron, 1 extruded, 2 constructive), a medium reference
// (read first, whatever the kind), that class's payload, the trailer.
std::shared_ptr<Structure3D> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Structure3D*);

// A solid class without its own forms would reach the dispatch above, which
// comes back to the class's record: refused when compiled instead.
template <typename T>
    requires(std::derived_from<T, Structure3D> && !std::same_as<T, Structure3D>)
JsonTree json_write(Store&, const T&, ErrorHandler&) = delete;
template <typename T>
    requires(std::derived_from<T, Structure3D> && !std::same_as<T, Structure3D>)
bool qlf_write(QlfStream&, std::ostream&, const T&, ErrorHandler&) = delete;

}  // namespace zelk
