/*
 * Decodes layers, contours and double points from an older design-file stream, with failures left
 * on the stream for the caller to test.
 */
#include "geometry/Qlf6Geometry.hpp"

#include "files/Qlf6Stream.hpp"

namespace zelk {

Layer read_qlf6_layer(Qlf6Stream& stream) {
    const auto layer = static_cast<uint32_t>(stream.read_varint());
    const auto datatype = static_cast<uint32_t>(stream.read_varint());
    return {layer, datatype};
}

Contour read_qlf6_points(Qlf6Stream& stream) {
    Contour points;
    const uint64_t count = stream.read_varint();
    // Each point takes at least two bytes.
    if (!stream.check_count(count, 2)) return points;
    points.reserve(count);
    // Wrapping sums: a damaged file gives wrong points, never undefined ones.
    uint64_t x = 0, y = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Adding a negative difference works through wraparound: 5 then -2 gives x = 5, then 3.
        x += static_cast<uint64_t>(stream.read_signed_varint());
        y += static_cast<uint64_t>(stream.read_signed_varint());
        points.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
    }
    // A read that failed midway discards the points already decoded, so no partial contour gets
    // out.
    if (!stream.good()) points.clear();
    return points;
}

Vec2 read_qlf6_double_point(Qlf6Stream& stream) {
    const double x = stream.read_f64();
    const double y = stream.read_f64();
    return {x, y};
}

}  // namespace zelk
