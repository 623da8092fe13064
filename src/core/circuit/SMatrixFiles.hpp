#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "circuit/SMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of SMatrix (type 27): JSON {"type", "type_version",
// "frequencies", "elements": [[[in, out], [[re, im], ...] or null], ...],
// "ports": [[name, port form or null], ...], "properties"}; the qlf record
// (class version 0) holds the frequency count and frequencies, the elements
// with one value per frequency each, then the planar and 3D port entries with
// their record offsets (0 for none). The readers refuse an element whose
// value count differs from the frequency count, and every count is weighed
// against the input left before it is used.
JsonTree json_write(Store& store, const SMatrix& matrix, ErrorHandler& error);
std::shared_ptr<SMatrix> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, SMatrix*);
bool qlf_write(QlfStream& stream, std::ostream& out, const SMatrix& matrix, ErrorHandler& error);
std::shared_ptr<SMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, SMatrix*);
// The record of older design files (after its kind code): frequencies,
// elements (a key pair given twice takes the later values), named ports,
// trailer.
std::shared_ptr<SMatrix> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, SMatrix*);

}  // namespace zelk
