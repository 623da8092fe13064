#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "technology/LayerSpec.hpp"

namespace zelk {

class JsonTree;
class Qlf6Stream;
class QlfStream;
class Store;

// JSON form (type 7): color, conductive, description, device_marker, layer,
// min_spacing, min_width, pattern, properties, type, type_version. A
// description that is not UTF-8 is stored as {"bytes": base64}. Layer numbers
// and colour bytes out of their range are refused.
JsonTree json_write(Store& store, const LayerSpec& spec, ErrorHandler& error);
std::shared_ptr<LayerSpec> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error, LayerSpec*);

// qlf record, class version 2 (versions 0 and 1 are read): flags, layer,
// datatype, description, colour, pattern, then the minimums that the flags
// announce.
bool qlf_write(QlfStream& stream, std::ostream& out, const LayerSpec& spec, ErrorHandler& error);
std::shared_ptr<LayerSpec> qlf_read(QlfStream& stream, ErrorHandler& error, LayerSpec*);
// The record of older design files (after its kind code): an empty flag
// (set: no spec, nothing more read), layer, description, colour,
// pattern and the trailer. Those files store neither flags nor minimums.
std::shared_ptr<LayerSpec> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, LayerSpec*);

}  // namespace zelk
