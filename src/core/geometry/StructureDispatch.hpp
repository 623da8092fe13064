#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Store;
class QlfStream;

// Exact equality of two planar structures: the same object, or the same kind
// with equal defining values (rectangle rotations modulo half a turn; polygon
// contours point by point from the same start).
bool structures_equal(const Structure& a, const Structure& b);

// The JSON form of the structure's class; null for a kind without one.
nlohmann::json structure_to_json(Store& store, const Structure& structure, ErrorHandler& error);
// Reads the value with the reader of its "type"; any other type records
// "Expected structure type, found '<name>'." and gives nothing. A value that
// is not an object or lacks a numeric "type" throws the JSON library's errors.
std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// Design-file record of any planar structure, by kind; the reader picks the
// class by the record's type byte.
bool qlf_write(QlfStream& stream, std::ostream& out, const Structure& structure, ErrorHandler& error);
std::shared_ptr<Structure> qlf_read(QlfStream& stream, ErrorHandler& error, Structure*);

nlohmann::json json_write(Store& store, const std::shared_ptr<Structure>& structure, ErrorHandler& error);
std::shared_ptr<Structure> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Structure*);

}  // namespace zelk
