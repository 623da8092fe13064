#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form (type 8): the tree form of the root (mask_type, layer, operation,
// operands0, operands1, dilation, translation; operands in the same form)
// with type, type_version and properties. Read as written, not simplified;
// a tree nested deeper than MaskSpec::max_depth, layer numbers beyond 32 bits
// and lengths beyond MaskSpec::max_length are refused.
JsonTree json_write(Store& store, const MaskSpec& mask, ErrorHandler& error);
std::shared_ptr<MaskSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, MaskSpec*);

// qlf record, class version 0: the record head, then the node bodies (flags,
// kind, dilation and translation when set, layer or operation and the two
// counted operand lists). Read as written, not simplified.
bool qlf_write(QlfStream& stream, std::ostream& out, const MaskSpec& mask, ErrorHandler& error);
std::shared_ptr<MaskSpec> qlf_read(QlfStream& stream, ErrorHandler& error, MaskSpec*);
// The mask of older design files, written inline and nested: flags, kind,
// dilation and translation when flagged, then the layer or the operation
// and two counted operand lists; each operation node is simplified once
// read. An unknown kind records its message and gives an empty mask
// (nothing more read for it); an unknown operation records its message and
// reads as a union.
MaskSpec read_qlf6_mask_spec(Qlf6Stream& stream, ErrorHandler& error);
// The mask record of older design files (after its kind code): the mask,
// then the trailer.
std::shared_ptr<MaskSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, MaskSpec*);

}  // namespace zelk
