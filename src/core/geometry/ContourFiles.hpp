#pragma once
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "geometry/Contour.hpp"

namespace zelk {

class AbstractQlfStream;
class GridSnapper;
class JsonTree;
class VarintWriter;

// Flat JSON array x0, y0, x1, y1, ... in database units.
JsonTree points_to_json(const Contour& points);
// Replaces `points` by the contour of a flat array (an odd last entry is
// ignored) or of an array of [x, y] pairs. Anything but a non-empty array
// gives an empty contour; malformed entries throw the JSON library's errors.
void points_from_json(const nlohmann::json& value, Contour& points);

// Design-file point list: unsigned varint count, then per point the signed
// varint differences from the previous point (the first from the origin).
void write_points(std::ostream& out, const Contour& points);
// The same into a writer that gathers a record's varints.
void write_points(VarintWriter& writer, const Contour& points);
// A count that the rest of the input cannot hold fails the input without
// allocating it; a failed input gives an empty contour.
Contour read_points(AbstractQlfStream& stream);
// The same with each point snapped as it is read; the differences still add
// up from the points as stored. `clean` is set when the points are known free
// of repeated neighbours (the last differing from the first too), so that
// nothing need look for them again; when it is false they may still be.
Contour read_points(AbstractQlfStream& stream, const GridSnapper& snap, bool& clean);
// Long point lists decode with a bit gather where the processor has a fast
// one; true keeps to the portable decoding everywhere, so that both can be
// checked on one machine.
void use_portable_point_decoder(bool portable);

}  // namespace zelk
