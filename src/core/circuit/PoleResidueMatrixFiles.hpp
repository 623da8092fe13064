#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "circuit/PoleResidueMatrix.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of PoleResidueMatrix (type 28): JSON {"type", "type_version",
// "poles": [[re, im], ...], "residues": [[[in, out], [[re, im], ...] or null],
// ...], "delays": [[[in, out], seconds], ...], "ports": [[name, port form or
// null], ...], "frequency_scaling", "properties"}; the qlf record (class
// version 0) holds the poles, the elements with N + 1 values each and no
// count, the delays, the planar and 3D port entries with their record
// offsets (0 for none) and the scaling. Both readers refuse an element whose
// value count is not N + 1 and a negative delay, so that a matrix read back
// keeps the invariants evaluation relies on.
JsonTree json_write(Store& store, const PoleResidueMatrix& matrix, ErrorHandler& error);
std::shared_ptr<PoleResidueMatrix> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                             PoleResidueMatrix*);
bool qlf_write(QlfStream& stream, std::ostream& out, const PoleResidueMatrix& matrix, ErrorHandler& error);
std::shared_ptr<PoleResidueMatrix> qlf_read(QlfStream& stream, ErrorHandler& error, PoleResidueMatrix*);
// The record of older design files (after its kind code): poles, elements
// of P + 1 values (a key pair given twice takes the later values), delays
// (version 6 only; the first of a key pair stays; a negative or non-finite
// one is refused as the current reader refuses it), named ports, frequency
// scaling, trailer.
std::shared_ptr<PoleResidueMatrix> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, PoleResidueMatrix*);

}  // namespace zelk
