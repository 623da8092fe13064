#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/ExtrusionSpec.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form (type 9): limits, mask_spec (the mask's own form, inline), media
// (the pair form), properties, reference, sidewall_angle, type, type_version.
// A specification whose media or mask cannot be written gives null. The
// reader refuses limits and references beyond ExtrusionSpec::max_length and
// angles outside ExtrusionSpec::valid_sidewall_angle; it does not check the
// order of the limits.
JsonTree json_write(Store& store, const ExtrusionSpec& spec, ErrorHandler& error);
std::shared_ptr<ExtrusionSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error,
                                         ExtrusionSpec*);

// qlf record, class version 0: flags (bits 0-1 the reference role, bit 2 a
// non-zero angle), the media pair, the limits, the angle when flagged, the
// reference when it has no role, and the offset of the mask's record. The
// reader refuses what the JSON reader refuses.
bool qlf_write(QlfStream& stream, std::ostream& out, const ExtrusionSpec& spec, ErrorHandler& error);
std::shared_ptr<ExtrusionSpec> qlf_read(QlfStream& stream, ErrorHandler& error, ExtrusionSpec*);
// The record of older design files (after its kind code): flags (bit 0 an
// angle, bit 1 a reference follows), media pair, limits, angle, reference
// (else the upper limit), mask reference, trailer.
std::shared_ptr<ExtrusionSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, ExtrusionSpec*);

}  // namespace zelk
