#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "geometry/Vector.hpp"
#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

class InputStream;
class OutputStream;

// A displacement held exactly: file magnitudes reach 2^64 - 1 in any direction.
struct OasDelta {
    cpp_int x = 0;
    cpp_int y = 0;
};

// Direction (0 east, 1 north, 2 west, 3 south, 4 north-east, 5 north-west,
// 6 south-west, 7 south-east) and magnitude of an octangular delta.
struct OasDeltaClass {
    bool octangular = false;
    uint8_t direction = 0;
    uint64_t magnitude = 0;
};

bool read_1delta(InputStream& stream, int64_t& value, ErrorHandler& error);
bool read_2delta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
bool read_3delta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
bool read_gdelta(InputStream& stream, OasDelta& delta, ErrorHandler& error);
// The same delta in 128 bits, where both components always fit: the form for
// running sums, which cpp_int makes slow. Read field by field; a caller in a
// loop takes short deltas from the window first (gdelta_from_window).
bool read_gdelta(InputStream& stream, __int128& x, __int128& y, ErrorHandler& error);
// point + delta, which must fit in 64 bits ("OASIS point list at byte
// <list_position>: coordinate overflow").
bool add_delta(const Point& point, const OasDelta& delta, Point& result, ErrorHandler& error,
               uint64_t list_position);
// A point list of any of the six types: the origin followed by its points.
// `result` holds the points appended so far when it fails.
bool read_point_list(InputStream& stream, Point origin, bool polygon, std::vector<Point>& result,
                     ErrorHandler& error, uint64_t max_points);
// Appends every point moved by (dx, dy) to `output`, all or nothing.
bool append_translated_points(const std::vector<Point>& points, std::vector<Point>& output, ErrorHandler& error,
                              int64_t dx, int64_t dy);
// The value when it fits in 64 bits, else "<context> exceeds the supported
// coordinate range".
bool checked_coordinate(ErrorHandler& error, const cpp_int& value, int64_t& result, std::string_view context);

OasDeltaClass classify_delta(const OasDelta& delta);
bool write_gdelta(OutputStream& stream, const OasDelta& delta, ErrorHandler& error);
// A point list of type 4 whose first point is the origin.
bool write_point_list(OutputStream& stream, const std::vector<Point>& points, bool polygon, ErrorHandler& error,
                      uint64_t max_points);
// Drops repeated points of a contour, and a last point equal to the first.
void remove_repeated_points(std::vector<Point>& points);

}  // namespace zelk::layout
