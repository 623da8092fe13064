/*
 * Reads and writes OASIS displacements and the point lists built from them, and applies offsets to
 * points with range checks. Arithmetic that could leave 64 bits runs in 128-bit words and is
 * narrowed again through fits_int64, so an overflow becomes a reported error instead of a wrapped
 * coordinate. cpp_int appears at the public interface and is converted by to_cpp and to_wide.
 * Reading accepts the six list types and turns them into absolute points; writing emits type 4,
 * through a direct path for memory streams and a field-by-field path otherwise.
 */
#include "layout/OasDeltas.hpp"

#include <limits>
#include <string>
#include <typeinfo>

#include "layout/LayoutStream.hpp"
#include "layout/OasDeltaWindow.hpp"
#include "layout/OasInput.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"

namespace zelk::layout {

namespace {

using wide = __int128;

// Goes with the position of the list's start, not of the delta that failed, in the list errors
// below.
constexpr std::string_view list_context = "OASIS point list";

bool fits_int64(wide value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

// Deltas read from a file stay below 2^64 per step; running sums of a type-5
// list stay far below 2^127, so 128-bit words hold them exactly.
struct WideDelta {
    wide x = 0;
    wide y = 0;
};

// A 2-delta passes 0 to 3 and a 3-delta or general delta 0 to 7, so the default case stands for 7.
// On a diagonal the magnitude is the length along each axis, not the distance: direction 5 with 10
// gives (-10, 10).
WideDelta direction_delta(unsigned direction, uint64_t magnitude) {
    const wide m = magnitude;
    switch (direction) {
        case 0: return {m, 0};
        case 1: return {0, m};
        case 2: return {-m, 0};
        case 3: return {0, -m};
        case 4: return {m, m};
        case 5: return {-m, m};
        case 6: return {-m, -m};
        default: return {m, -m};
    }
}

cpp_int to_cpp(wide value) {
    if (fits_int64(value)) return cpp_int(static_cast<int64_t>(value));
    const bool negative = value < 0;
    // Negating after the cast to unsigned is defined even for the smallest 128-bit value, whose
    // positive counterpart has no signed form. The halves are then joined from the top: 2^64
    // splits into 1 and 0, giving 1 << 64.
    const unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
    cpp_int result = static_cast<uint64_t>(magnitude >> 64);
    result <<= 64;
    result += static_cast<uint64_t>(magnitude);
    if (negative) result *= -1;
    return result;
}

OasDelta to_delta(const WideDelta& delta) { return OasDelta{to_cpp(delta.x), to_cpp(delta.y)}; }

// Exact values of at most 128 bits; larger ones are clamped, which every
// caller then refuses as out of range.
wide to_wide(const cpp_int& value) {
    // 2^100 is far enough out that adding a 64-bit coordinate cannot bring it back into range, and
    // it is also above the 2^64 limit on a written magnitude. So a clamped value cannot pass as a
    // valid one.
    constexpr wide clamp = static_cast<wide>(1) << 100;
    if (value > clamp) return clamp;
    if (value < -clamp) return -clamp;
    const cpp_int magnitude = abs(value);
    // The magnitude is split into 64-bit halves and the sign put back at the end, so the shift and
    // mask work on a non-negative number.
    const auto high = static_cast<uint64_t>(magnitude >> 64);
    const auto low = static_cast<uint64_t>(magnitude & std::numeric_limits<uint64_t>::max());
    const wide result = (static_cast<wide>(high) << 64) | static_cast<wide>(low);
    return value < 0 ? -result : result;
}

bool read_direction_delta(InputStream& stream, unsigned k, WideDelta& delta, ErrorHandler& error,
                          std::string_view context) {
    uint8_t tag = 0;
    uint64_t magnitude = 0;
    if (!detail::read_oas_tagged_unsigned(stream, k, tag, magnitude, error, detail::OasContext{context}))
        return false;
    delta = direction_delta(tag, magnitude);
    return true;
}

bool read_wide_gdelta(InputStream& stream, WideDelta& delta, ErrorHandler& error) {
    const uint64_t start = stream.position;
    uint8_t first = 0;
    uint64_t count = 0;
    if (!detail::peek_oas_byte(stream, first, count, error)) return false;
    if (count == 0) {
        report_error(error, start, "OASIS general delta", "truncated input");
        return false;
    }
    uint8_t tag = 0;
    uint64_t magnitude = 0;
    // The lowest bit of the first byte selects the form, which is why the byte is peeked and not
    // consumed. Clear means one field with a direction in the three tag bits above it; set means
    // an x field followed by a y field. Tag 8 with magnitude 5 is direction 4, hence (5, 5).
    if ((first & 1u) == 0) {
        if (!detail::read_oas_tagged_unsigned(stream, 4, tag, magnitude, error,
                                              detail::OasContext{"OASIS general delta"}))
            return false;
        delta = direction_delta(tag >> 1, magnitude);
        return true;
    }
    if (!detail::read_oas_tagged_unsigned(stream, 2, tag, magnitude, error,
                                          detail::OasContext{"OASIS general delta x"}))
        return false;
    // The x tag holds the form bit and, above it, the sign; the y tag below has the sign alone.
    // The cast to 128 bits comes before the negation because a magnitude may reach 2^64 - 1, which
    // int64_t cannot hold.
    delta.x = (tag & 2u) ? -static_cast<wide>(magnitude) : static_cast<wide>(magnitude);
    if (!detail::read_oas_tagged_unsigned(stream, 1, tag, magnitude, error,
                                          detail::OasContext{"OASIS general delta y"}))
        return false;
    delta.y = (tag & 1u) ? -static_cast<wide>(magnitude) : static_cast<wide>(magnitude);
    return true;
}

// The sums are checked before `result` is written, so a failure leaves it as it was.
bool add_wide_delta(const Point& point, wide dx, wide dy, Point& result, ErrorHandler& error,
                    uint64_t list_position) {
    const wide x = static_cast<wide>(point[0]) + dx;
    const wide y = static_cast<wide>(point[1]) + dy;
    if (!fits_int64(x) || !fits_int64(y)) {
        report_error(error, list_position, list_context, "coordinate overflow");
        return false;
    }
    result = Point{{static_cast<int64_t>(x), static_cast<int64_t>(y)}};
    return true;
}

// Leaves `result` unchanged on failure. The value is passed by copy, so a caller may give the same
// coordinate as operand and as result.
bool checked_wide(ErrorHandler& error, wide value, int64_t& result, std::string_view context) {
    if (!fits_int64(value)) {
        error.error(std::string(context) + " exceeds the supported coordinate range");
        return false;
    }
    result = static_cast<int64_t>(value);
    return true;
}

// Sorts a delta into one of eight directions, or none. Zero counts as direction 0 with magnitude
// 0. For (-4, 4) the result is direction 5, magnitude 4; (4, 3) has no direction. Callers must
// test `octangular` first: a magnitude of 2^64 or more returns with `direction` already set but
// the flag still false.
OasDeltaClass classify_wide(wide x, wide y) {
    constexpr wide limit = static_cast<wide>(1) << 64;
    const wide ax = x < 0 ? -x : x;
    const wide ay = y < 0 ? -y : y;
    OasDeltaClass result;
    if (y == 0) {
        result.direction = x >= 0 ? 0 : 2;
    } else if (x == 0) {
        result.direction = y > 0 ? 1 : 3;
    } else if (ax == ay) {
        result.direction = x > 0 ? (y > 0 ? 4 : 7) : (y > 0 ? 5 : 6);
    } else {
        return result;
    }
    // On the vertical and the diagonals |y| is the length; on the horizontal y is zero, so |x| has
    // to be used.
    const wide magnitude = y == 0 ? ax : ay;
    if (magnitude >= limit) return result;
    result.octangular = true;
    result.magnitude = static_cast<uint64_t>(magnitude);
    return result;
}

// The bytes write_wide_gdelta writes, or null when a magnitude is out of
// range (at most 20 bytes).
uint8_t* encode_wide_gdelta(uint8_t* out, wide x, wide y) {
    const OasDeltaClass kind = classify_wide(x, y);
    if (kind.octangular)
        return detail::encode_oas_tagged_unsigned(out, kind.magnitude, 4, static_cast<uint8_t>(kind.direction * 2));
    constexpr wide limit = static_cast<wide>(1) << 64;
    const wide ax = x < 0 ? -x : x;
    const wide ay = y < 0 ? -y : y;
    if (ax >= limit || ay >= limit) return nullptr;
    out = detail::encode_oas_tagged_unsigned(out, static_cast<uint64_t>(ax), 2, x < 0 ? 3 : 1);
    return detail::encode_oas_tagged_unsigned(out, static_cast<uint64_t>(ay), 1, y < 0 ? 1 : 0);
}

// A type-4 list straight into a body assembled in memory, where a write
// cannot fail: false (with nothing written) when a delta needs the general
// path's message.
bool append_point_list(MemoryOutputStream& stream, const std::vector<Point>& points, uint64_t n) {
    constexpr uint64_t max_delta_bytes = 20;
    std::vector<uint8_t>& bytes = stream.bytes;
    const size_t old_size = bytes.size();
    // Reserves the worst case so the encoders can write without bounds checks: one type byte, up
    // to ten bytes for a 64-bit count at seven bits a byte, and two fields of up to ten bytes per
    // delta. A field of 64 magnitude bits and four tag bits still fits in ten. n must be at least
    // 1, or n - 1 would wrap.
    bytes.resize(old_size + 11 + max_delta_bytes * (n - 1));
    uint8_t* const begin = bytes.data() + old_size;
    uint8_t* out = begin;
    *out++ = 4;
    out = detail::encode_oas_tagged_unsigned(out, n - 1, 0, 0);
    // A null from the encoder ends the loop before the next call could write through it.
    for (uint64_t i = 1; i < n && out != nullptr; ++i)
        out = encode_wide_gdelta(out, static_cast<wide>(points[i][0]) - points[i - 1][0],
                                 static_cast<wide>(points[i][1]) - points[i - 1][1]);
    if (out == nullptr) {
        bytes.resize(old_size);
        return false;
    }
    const auto written = static_cast<uint64_t>(out - begin);
    bytes.resize(old_size + written);
    // The bytes went in without the stream's write call, so its counter is advanced here; error
    // positions are taken from it.
    stream.bytes_written += written;
    return true;
}

bool write_wide_gdelta(OutputStream& stream, wide x, wide y, ErrorHandler& error) {
    const uint64_t start = stream.bytes_written;
    const OasDeltaClass kind = classify_wide(x, y);
    if (kind.octangular)
        return detail::write_oas_tagged_unsigned(stream, kind.magnitude, 4, static_cast<uint8_t>(kind.direction * 2),
                                                 error, detail::OasContext{"OASIS general delta"});
    constexpr wide limit = static_cast<wide>(1) << 64;
    const wide ax = x < 0 ? -x : x;
    const wide ay = y < 0 ? -y : y;
    // Reached by plain two-field deltas and also by straight ones too long for classify_wide:
    // (2^64, 0) is refused here.
    if (ax >= limit || ay >= limit) {
        report_error(error, start, "OASIS general delta", "delta magnitude exceeds supported range");
        return false;
    }
    return detail::write_oas_tagged_unsigned(stream, static_cast<uint64_t>(ax), 2, x < 0 ? 3 : 1, error,
                                             detail::OasContext{"OASIS general delta x"}) &&
           detail::write_oas_tagged_unsigned(stream, static_cast<uint64_t>(ay), 1, y < 0 ? 1 : 0, error,
                                             detail::OasContext{"OASIS general delta y"});
}

}  // namespace

bool read_1delta(InputStream& stream, int64_t& value, ErrorHandler& error) {
    return read_signed(stream, value, error, "OASIS 1-delta");
}

// Decodes into a local first, so `delta` keeps its old value when the read fails; the 3-delta and
// general forms do the same.
bool read_2delta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    WideDelta wide_delta;
    if (!read_direction_delta(stream, 2, wide_delta, error, "OASIS 2-delta")) return false;
    delta = to_delta(wide_delta);
    return true;
}

bool read_3delta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    WideDelta wide_delta;
    if (!read_direction_delta(stream, 3, wide_delta, error, "OASIS 3-delta")) return false;
    delta = to_delta(wide_delta);
    return true;
}

bool read_gdelta(InputStream& stream, OasDelta& delta, ErrorHandler& error) {
    WideDelta wide_delta;
    if (!read_wide_gdelta(stream, wide_delta, error)) return false;
    delta = to_delta(wide_delta);
    return true;
}

bool read_gdelta(InputStream& stream, wide& x, wide& y, ErrorHandler& error) {
    WideDelta delta;
    if (!read_wide_gdelta(stream, delta, error)) return false;
    x = delta.x;
    y = delta.y;
    return true;
}

bool add_delta(const Point& point, const OasDelta& delta, Point& result, ErrorHandler& error,
               uint64_t list_position) {
    return add_wide_delta(point, to_wide(delta.x), to_wide(delta.y), result, error, list_position);
}

bool read_point_list(InputStream& stream, Point origin, bool polygon, std::vector<Point>& result,
                     ErrorHandler& error, uint64_t max_points) {
    const uint64_t start = stream.position;
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error, "OASIS point-list type")) return false;
    if (type > 5) {
        report_error(error, start, list_context, "invalid point-list type");
        return false;
    }
    uint64_t n = 0;
    if (!read_unsigned(stream, n, error, "OASIS point-list count")) return false;
    // Types 0 and 1 alternate horizontal and vertical steps, and a polygon of these types leaves
    // its last corner out of the file. An even count is needed for the alternation to close.
    const uint64_t implicit = polygon && type <= 1 ? 1 : 0;
    if (implicit && (n & 1u)) {
        report_error(error, start, list_context, "implicit Manhattan polygon count must be even");
        return false;
    }
    // The first test keeps the subtraction in the second from wrapping below zero. The bound
    // counts the origin and the implicit corner too: with max_points 10, a type 0 polygon may have
    // n up to 8. It also limits the reserve that follows, whose size comes from the input.
    if (max_points < 1 + implicit || n > max_points - 1 - implicit) {
        report_error(error, start, list_context, "point count exceeds configured bound");
        return false;
    }
    result.clear();
    result.reserve(n + 1 + implicit);
    result.push_back(origin);
    Point next;
    if (type <= 1) {
        for (uint64_t i = 0; i < n; ++i) {
            int64_t d = 0;
            if (!read_1delta(stream, d, error)) return false;
            // Type 0 starts horizontally and type 1 vertically, then the axis changes with every
            // step.
            const bool horizontal = (type == 0) == (i % 2 == 0);
            if (!add_wide_delta(result.back(), horizontal ? d : 0, horizontal ? 0 : d, next, error, start))
                return false;
            result.push_back(next);
        }
        if (implicit) {
            const Point last = result.back();
            // With origin (0, 0) and type 0 steps 10 and 5 the last point is (10, 5), so the
            // corner (0, 5) is added. If the last point already shares a coordinate with the
            // origin, the closing edge is parallel to an axis and no corner is needed.
            if (last[0] != origin[0] && last[1] != origin[1]) {
                // n is even, so type 0 would continue horizontally, type 1 vertically.
                result.push_back(type == 0 ? Point{{origin[0], last[1]}} : Point{{last[0], origin[1]}});
            }
        }
        return true;
    }
    WideDelta delta;
    WideDelta running;
    // Only types 4 and 5 use general deltas, the one form the window decoder understands. A null
    // window, or a delta the window cannot serve whole, falls back to read_wide_gdelta, which
    // starts at the same byte because a refused attempt consumes nothing.
    OasBufferedInput* const window = type >= 4 ? oas_buffered(stream) : nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        int64_t dx = 0, dy = 0;
        if (window != nullptr && window->direct() && gdelta_from_window(*window, dx, dy)) {
            // The common case in 64 bits: a sum leaves the range exactly when
            // its wide sum would.
            if (type == 4) {
                const Point& last = result.back();
                if (__builtin_add_overflow(last[0], dx, &next[0]) || __builtin_add_overflow(last[1], dy, &next[1])) {
                    report_error(error, start, list_context, "coordinate overflow");
                    return false;
                }
                result.push_back(next);
                continue;
            }
            delta.x = dx;
            delta.y = dy;
        } else {
            bool ok = false;
            if (type == 2)
                ok = read_direction_delta(stream, 2, delta, error, "OASIS 2-delta");
            else if (type == 3)
                ok = read_direction_delta(stream, 3, delta, error, "OASIS 3-delta");
            else
                ok = read_wide_gdelta(stream, delta, error);
            if (!ok) return false;
        }
        bool ok = false;
        // Type 5 stores changes of the step, not steps. Three deltas of (1, 0) from the origin
        // give steps of 1, 2 and 3, hence x = 1, 3 and 6. `running` must therefore outlive the
        // loop body.
        if (type == 5) {
            running.x += delta.x;
            running.y += delta.y;
            ok = add_wide_delta(result.back(), running.x, running.y, next, error, start);
        } else {
            ok = add_wide_delta(result.back(), delta.x, delta.y, next, error, start);
        }
        if (!ok) return false;
        result.push_back(next);
    }
    // The closing edge is not stored, yet it must obey the list's own direction rule. From a last
    // point (3, 1) back to (0, 0) is refused for both types; from (3, 3) it passes for type 3
    // only. Types 4 and 5 allow any direction.
    if (polygon && (type == 2 || type == 3)) {
        const wide cx = static_cast<wide>(origin[0]) - result.back()[0];
        const wide cy = static_cast<wide>(origin[1]) - result.back()[1];
        if (type == 2 && cx != 0 && cy != 0) {
            report_error(error, start, list_context, "polygon closing delta is not Manhattan");
            return false;
        }
        if (type == 3 && cx != 0 && cy != 0 && cx != cy && cx != -cy) {
            report_error(error, start, list_context, "polygon closing delta is not octangular");
            return false;
        }
    }
    return true;
}

bool checked_coordinate(ErrorHandler& error, const cpp_int& value, int64_t& result, std::string_view context) {
    if (value < std::numeric_limits<int64_t>::min() || value > std::numeric_limits<int64_t>::max()) {
        error.error(std::string(context) + " exceeds the supported coordinate range");
        return false;
    }
    result = static_cast<int64_t>(value);
    return true;
}

bool OasReader::translate_points(const std::vector<Point>& points, int64_t dx, int64_t dy,
                                 std::vector<Point>& result) {
    // `result` must not be the same vector as `points`: the failure branch shortens it and then
    // still reads points[i].
    result.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const bool x_overflow = __builtin_add_overflow(points[i][0], dx, &result[i][0]);
        if (x_overflow || __builtin_add_overflow(points[i][1], dy, &result[i][1])) {
            // Only the points before the failing one stay.
            result.resize(i);
            // The sum is already known not to fit, so checked_wide serves here to report it and
            // return false. x is tested first, so it is the one named when both overflow.
            int64_t refused = 0;
            return x_overflow ? checked_wide(*error, static_cast<wide>(points[i][0]) + dx, refused,
                                             "OASIS translated x coordinate")
                              : checked_wide(*error, static_cast<wide>(points[i][1]) + dy, refused,
                                             "OASIS translated y coordinate");
        }
    }
    return true;
}

bool append_translated_points(const std::vector<Point>& points, std::vector<Point>& output, ErrorHandler& error,
                              int64_t dx, int64_t dy) {
    // Points are moved into a separate vector first, so an overflow halfway leaves `output`
    // unchanged, and `points` may even be `output` itself.
    std::vector<Point> moved;
    moved.reserve(points.size());
    for (const Point& point : points) {
        Point p;
        if (!checked_wide(error, static_cast<wide>(point[0]) + dx, p[0], "layout translated x coordinate"))
            return false;
        if (!checked_wide(error, static_cast<wide>(point[1]) + dy, p[1], "layout translated y coordinate"))
            return false;
        moved.push_back(p);
    }
    output.insert(output.end(), moved.begin(), moved.end());
    return true;
}

// `point` is both input and output: a coordinate whose bit is clear keeps the value passed in.
// Starting from (100, 50), an x of -30 gives (70, 50) in relative mode and (-30, 50) in absolute
// mode. An undefined mode fails even when neither bit is set, and x may already be changed when y
// fails.
bool OasReader::read_xy(InputStream& stream, uint8_t info, uint8_t x_bit, uint8_t y_bit, Point& point) {
    if (!xy_mode.defined) {
        report_undefined_modal(*error, "xy-mode");
        return false;
    }
    const bool absolute = xy_mode.value;
    if (info & x_bit) {
        int64_t v = 0;
        if (!read_signed(stream, v, *error, "OASIS x coordinate")) return false;
        if (absolute) {
            point[0] = v;
        } else if (!checked_wide(*error, static_cast<wide>(point[0]) + v, point[0], "OASIS x coordinate")) {
            return false;
        }
    }
    if (info & y_bit) {
        int64_t v = 0;
        if (!read_signed(stream, v, *error, "OASIS y coordinate")) return false;
        if (absolute) {
            point[1] = v;
        } else if (!checked_wide(*error, static_cast<wide>(point[1]) + v, point[1], "OASIS y coordinate")) {
            return false;
        }
    }
    return true;
}

bool OasWriter::relative_points(const std::vector<Point>& points, std::vector<Point>& result) {
    if (points.empty()) {
        error->error("OASIS point list has no origin");
        return false;
    }
    result.clear();
    result.reserve(points.size());
    // The offsets are taken from the first point, not from the previous one: (10, 10), (15, 7)
    // becomes (0, 0), (5, -3). `result` is cleared while `points` is still to be read, so they
    // must be different vectors.
    const Point first = points.front();
    for (const Point& point : points) {
        const wide x = static_cast<wide>(point[0]) - first[0];
        const wide y = static_cast<wide>(point[1]) - first[1];
        if (!fits_int64(x) || !fits_int64(y)) {
            error->error("OASIS point-list delta exceeds the supported range");
            return false;
        }
        result.push_back(Point{{static_cast<int64_t>(x), static_cast<int64_t>(y)}});
    }
    return true;
}

OasDeltaClass classify_delta(const OasDelta& delta) { return classify_wide(to_wide(delta.x), to_wide(delta.y)); }

bool write_gdelta(OutputStream& stream, const OasDelta& delta, ErrorHandler& error) {
    return write_wide_gdelta(stream, to_wide(delta.x), to_wide(delta.y), error);
}

bool write_point_list(OutputStream& stream, const std::vector<Point>& points, bool polygon, ErrorHandler& error,
                      uint64_t max_points) {
    const uint64_t start = stream.bytes_written;
    if (points.empty()) {
        report_error(error, start, list_context, "missing origin point");
        return false;
    }
    uint64_t n = points.size();
    // A contour given with its first point repeated at the end is written without the repeat: five
    // points of a closed square leave n = 4 and a stored count of 3, as the origin is not counted.
    // Other repeated points are kept.
    if (polygon && n > 1 && points.back() == points.front()) --n;
    if (polygon && n <= 2) {
        report_error(error, start, list_context, "polygon has fewer than three vertices");
        return false;
    }
    if (n > max_points) {
        report_error(error, start, list_context, "point count exceeds configured bound");
        return false;
    }
    // The exact type is compared, so a class derived from MemoryOutputStream takes the general
    // path and its own write behaviour is respected.
    if (typeid(stream) == typeid(MemoryOutputStream) &&
        append_point_list(static_cast<MemoryOutputStream&>(stream), points, n))
        return true;
    const uint8_t type = 4;
    if (!detail::write_oas_bytes(stream, &type, 1, error, detail::OasContext{"OASIS point-list type"})) return false;
    if (!write_unsigned(stream, n - 1, error, "OASIS point-list count")) return false;
    for (uint64_t i = 1; i < n; ++i) {
        // Widened before subtracting, because two 64-bit coordinates can lie up to 2^64 - 1 apart.
        const wide dx = static_cast<wide>(points[i][0]) - points[i - 1][0];
        const wide dy = static_cast<wide>(points[i][1]) - points[i - 1][1];
        if (!write_wide_gdelta(stream, dx, dy, error)) return false;
    }
    return true;
}

void remove_repeated_points(std::vector<Point>& points) {
    if (points.empty()) return;
    size_t kept = 1;
    for (size_t i = 1; i < points.size(); ++i) {
        // Compares with the last point kept, so a run of any length shrinks to one, and packs the
        // survivors forward in place.
        if (points[i] != points[kept - 1]) points[kept++] = points[i];
    }
    // One test is enough, since the point before the last is known to differ from it. A, A, B, B,
    // A first becomes A, B, A and then A, B. A contour of equal points keeps one.
    if (kept > 1 && points[kept - 1] == points[0]) --kept;
    points.resize(kept);
}

}  // namespace zelk::layout
