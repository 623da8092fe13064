#pragma once
// Byte keys of compaction groups. Two items of one cell share a group exactly
// when their keys are equal, and keys order the groups as plain byte strings.
// Numbers are 8 bytes, most significant first; texts are their length and
// bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/Contour.hpp"
#include "geometry/Layer.hpp"
#include "layout/LayoutImportRecords.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

// Names in byte order, each with its values in stored order. An absent and an
// empty set encode alike.
std::string encode_properties_key(const std::shared_ptr<Properties>& properties);

// Starts with a 0 or 1 byte (the rectangle flag).
std::string encode_shape_key(bool is_rectangle, bool is_circle, Layer layer, const Contour& contour,
                             const std::shared_ptr<Properties>& properties);
// A path's key starts with the byte 3 and ends with its form; other shapes'
// keys are those above.
std::string encode_shape_key(const ShapeKey& key);

// Starts with the byte 2, so it never equals a shape key. Doubles are keyed by
// their bit patterns: -0.0 and 0.0 differ.
std::string encode_placement_key(const std::string& name, double rotation, double magnification, bool x_reflection,
                                 const std::shared_ptr<Properties>& properties);
inline std::string encode_placement_key(const PlacementKey& key) {
    return encode_placement_key(key.name, key.rotation, key.magnification, key.x_reflection, key.properties);
}

// The key of either alternative; empty for a valueless group.
std::string encode_group_key(const CompactionGroup& group);

}  // namespace zelk::layout
