#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk {

class QlfStream;
class Store;

// JSON form (type 8): the tree form of the root (mask_type, layer, operation,
// operands0, operands1, dilation, translation; operands in the same form)
// with type, type_version and properties. Read as written, not simplified;
// a tree nested deeper than MaskSpec::max_depth, layer numbers beyond 32 bits
// and lengths beyond MaskSpec::max_length are refused.
nlohmann::json json_write(Store& store, const MaskSpec& mask, ErrorHandler& error);
std::shared_ptr<MaskSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, MaskSpec*);

// qlf record, class version 0: the record head, then the node bodies (flags,
// kind, dilation and translation when set, layer or operation and the two
// counted operand lists). Read as written, not simplified.
bool qlf_write(QlfStream& stream, std::ostream& out, const MaskSpec& mask, ErrorHandler& error);
std::shared_ptr<MaskSpec> qlf_read(QlfStream& stream, ErrorHandler& error, MaskSpec*);

}  // namespace zelk
