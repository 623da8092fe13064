#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "port/Port3D.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// Stored forms of 3D ports: JSON types 21 (fiber) and 22 (Gaussian),
// "type_version" "0.0", and qlf records of the same types, class version 0.
// The mode travels inline; cross-section structures and media are objects of
// their own. Readers rebuild the port on the reader's settings (the centre is
// snapped again) and refuse what the bindings cannot produce: non-finite or
// zero input vectors, non-finite mode values, a waist radius that is not
// positive, a field tolerance outside (0, 1), counts beyond 32 bits, lengths
// beyond Port3D::max_coordinate and pair counts beyond the record's bytes.
JsonTree json_write(Store& store, const Port3D& port, ErrorHandler& error);
std::shared_ptr<Port3D> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, Port3D*);
bool qlf_write(QlfStream& stream, std::ostream& out, const Port3D& port, ErrorHandler& error);
std::shared_ptr<Port3D> qlf_read(QlfStream& stream, ErrorHandler& error, Port3D*);
// The fiber or Gaussian port record of older design files (after its kind
// code): a leading byte (not 0: no port, no report), centre, input vector,
// the mode kind (0 Gaussian, 1 fiber) and its fields, trailer. Built by the
// constructor: centre snapped to half the stream's grid, vector normalised.
std::shared_ptr<Port3D> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, Port3D*);

}  // namespace zelk
