#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "geometry/Vector.hpp"
#include "layout/OasReaderState.hpp"

namespace zelk::layout {

// Most points of one POLYGON or PATH point list.
inline constexpr uint64_t oas_max_point_list_points = 16777216;
// Most points times instances of one PATH record.
inline constexpr uint64_t oas_max_expanded_path_points = 16777216;

namespace detail {

// Steps shared by the geometry record readers. Each returns false after the
// failure has been reported with the record context.

// Refuses a record outside a cell, then reads the info byte.
bool begin_geometry_record(OasReader& reader, InputStream& stream, const OasRecordContext& context,
                           std::string_view record_name, uint8_t& info);
// Layer (info bit 0) and datatype (bit 1) into their modal variables.
bool read_geometry_layer(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info);
// An unsigned field into a modal variable, when `bit` of the info byte is set.
bool read_modal_unsigned(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                         uint8_t bit, OasModal<uint64_t>& modal, std::string_view field);
// Layer and datatype, in that order; either reads as 0 when no record set it.
bool require_geometry_layer(OasReader& reader, const OasRecordContext& context);
// geometry-x and geometry-y from the X (bit 4) and Y (bit 3) fields.
bool read_geometry_position(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info);
// The value as a signed 64-bit coordinate, or "<field> exceeds the supported
// coordinate range" with the record context.
bool record_coordinate(OasReader& reader, const OasRecordContext& context, __int128 value, int64_t& out,
                       std::string_view field);
// A refusal that names the record, reported directly with its context.
bool refuse_record(OasReader& reader, const OasRecordContext& context, std::string_view detail);
// The repetition (info bit 2), then the record becomes the pending area
// with `vertices`, which is left holding the buffer of the area before it.
bool finish_area_record(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                        bool is_box, std::vector<Point>& vertices);

}  // namespace detail

}  // namespace zelk::layout
