#pragma once
#include <concepts>
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Store;
class QlfStream;

// Planar structures of any class, through the class records of the planar
// structure category: a new structure class takes part by registering its
// record, nothing here changes.

// Exact equality of two planar structures: the same object, or the same class
// with equal defining values (the class's operator==).
bool structures_equal(const Structure& a, const Structure& b);

// The JSON form of the structure's class; null for a class without a record.
JsonTree json_write(Store& store, const Structure& structure, ErrorHandler& error);
// Reads the value with the reader of its "type"; any other type records
// "Expected structure type, found '<name>'." and gives nothing. A value that
// is not an object or lacks a numeric "type" throws the JSON library's errors.
std::shared_ptr<Structure> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Structure*);

// Design-file record of any planar structure, by class (false for a class
// without a record); the reader picks the class by the record's type byte.
bool qlf_write(QlfStream& stream, std::ostream& out, const Structure& structure, ErrorHandler& error);
std::shared_ptr<Structure> qlf_read(QlfStream& stream, ErrorHandler& error, Structure*);

// A structure class without its own forms would reach the dispatch above,
// which comes back to the class's record: refused when compiled instead.
template <typename T>
    requires(std::derived_from<T, Structure> && !std::same_as<T, Structure>)
JsonTree json_write(Store&, const T&, ErrorHandler&) = delete;
template <typename T>
    requires(std::derived_from<T, Structure> && !std::same_as<T, Structure>)
bool qlf_write(QlfStream&, std::ostream&, const T&, ErrorHandler&) = delete;

}  // namespace zelk
