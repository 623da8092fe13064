#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "circuit/TerminalMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class QlfStream;
class Store;

// Stored forms of the terminal matrices (YMatrix 34, ZMatrix 33, MNAMatrix
// 35): JSON {"type", "type_version", "frequencies", "elements": [[[row,
// column], [[re, im], ...] or null], ...], "terminals": [[name, terminal form
// or null], ...], "properties"}; the qlf record (class version 0) holds the
// frequency count and frequencies, the elements with one value per frequency
// each, then the terminal entries with their record offsets (0 for none).
// The readers refuse a matrix whose element value counts differ from its
// frequency count or whose elements name absent terminals, and weigh every
// count against the input left before using it.
JsonTree json_write(Store& store, const YMatrix& matrix, ErrorHandler& error);
JsonTree json_write(Store& store, const ZMatrix& matrix, ErrorHandler& error);
JsonTree json_write(Store& store, const MNAMatrix& matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, YMatrix*);
std::shared_ptr<ZMatrix> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, ZMatrix*);
std::shared_ptr<MNAMatrix> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, MNAMatrix*);
bool qlf_write(QlfStream& stream, std::ostream& out, const YMatrix& matrix, ErrorHandler& error);
bool qlf_write(QlfStream& stream, std::ostream& out, const ZMatrix& matrix, ErrorHandler& error);
bool qlf_write(QlfStream& stream, std::ostream& out, const MNAMatrix& matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, YMatrix*);
std::shared_ptr<ZMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, ZMatrix*);
std::shared_ptr<MNAMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, MNAMatrix*);

}  // namespace zelk
