#include "layout/OasGeometryWriter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/Circle.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/ShapeRecognition.hpp"
#include "geometry/Structure.hpp"
#include "geometry/Triangulation.hpp"
#include "layout/LayoutStream.hpp"
#include "layout/OasDeltas.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasProperties.hpp"
#include "layout/OasWriterState.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"
#include "path/Path.hpp"

namespace zelk::layout {

namespace {

constexpr uint8_t layer_bit = 0x01;
constexpr uint8_t datatype_bit = 0x02;

// L and D of a geometry record: set for what the modal variables do not
// already hold, which they then take.
uint8_t layer_datatype_bits(OasWriter& writer, uint64_t key) {
    uint8_t bits = 0;
    if (writer.layer.update(static_cast<uint32_t>(key))) bits |= layer_bit;
    if (writer.datatype.update(static_cast<uint32_t>(key >> 32))) bits |= datatype_bit;
    return bits;
}

// Record id, info byte, then layer and datatype as the info byte says.
bool write_geometry_head(OasWriter& writer, OutputStream& body, uint64_t id, uint8_t info, uint64_t key,
                         std::string_view record_context, std::string_view info_context) {
    ErrorHandler& error = *writer.error;
    return write_unsigned(body, id, error, record_context) && detail::write_oas_bytes(body, &info, 1, error, detail::OasContext{info_context}) &&
           writer.write_layer_datatype(body, info & (layer_bit | datatype_bit), key);
}

bool write_element_properties(OasWriter& writer, OutputStream& body, const Properties* properties) {
    return write_oasis_properties(writer, body, properties, OasPropertyContext::element);
}

bool write_circle(OasWriter& writer, OutputStream& body, const Circle& circle, uint64_t key) {
    ErrorHandler& error = *writer.error;
    int64_t x, y, radius;
    if (!coordinate_to_oasis_grid(error, circle.center()[0], x, writer.grid) ||
        !coordinate_to_oasis_grid(error, circle.center()[1], y, writer.grid) ||
        !length_to_oasis_grid(error, radius, "OASIS circle radius", std::fabs(static_cast<double>(circle.radius()[0])),
                              writer.grid))
        return false;
    if (radius == 0) return true;
    const __int128 r = radius;
    if (!oasis_steps_read_back(x - r, writer.grid) || !oasis_steps_read_back(x + r, writer.grid) ||
        !oasis_steps_read_back(y - r, writer.grid) || !oasis_steps_read_back(y + r, writer.grid)) {
        error.error(oasis_out_of_range);
        return false;
    }
    const uint8_t info = 0x38 | layer_datatype_bits(writer, key);
    return write_geometry_head(writer, body, 27, info, key, "OASIS CIRCLE record", "OASIS CIRCLE info") &&
           write_unsigned(body, static_cast<uint64_t>(radius), error, "OASIS circle radius") &&
           writer.write_xy(body, x, y, "OASIS circle position") &&
           write_element_properties(writer, body, circle.properties().get());
}

// Whether the reader sums the polygon's doubled area, as fan cross products
// about its first point in database units, within 128 bits. Only spans near
// the 64-bit limit can fail; the others need no sum.
bool area_reads_back(const std::vector<Point>& contour, const Point& low, const Point& high, int64_t grid) {
    const double g = static_cast<double>(grid);
    const double bound = static_cast<double>(contour.size()) * 2.0 * (static_cast<double>(high[0] - low[0]) * g) *
                         (static_cast<double>(high[1] - low[1]) * g);
    if (bound < 0x1p126) return true;
    const __int128 x0 = static_cast<__int128>(contour[0][0]) * grid, y0 = static_cast<__int128>(contour[0][1]) * grid;
    Int128 sum;
    for (size_t i = 2; i < contour.size(); ++i) {
        const auto ax = static_cast<int64_t>(contour[i - 1][0] * static_cast<__int128>(grid) - x0);
        const auto ay = static_cast<int64_t>(contour[i - 1][1] * static_cast<__int128>(grid) - y0);
        const auto bx = static_cast<int64_t>(contour[i][0] * static_cast<__int128>(grid) - x0);
        const auto by = static_cast<int64_t>(contour[i][1] * static_cast<__int128>(grid) - y0);
        const Int128 cross = Int128::product(ax, by) - Int128::product(ay, bx);
        if (cross.negative() == sum.negative() && cross.magnitude() > Int128::max_magnitude - sum.magnitude())
            return false;
        sum += cross;
    }
    return true;
}

bool is_full_circle(const Circle& circle) {
    return circle.radius()[0] == circle.radius()[1] && circle.inner_radius()[0] == 0 &&
           circle.inner_radius()[1] == 0 && circle.sector()[0] == circle.sector()[1];
}

// One use of a point buffer of the writer, which keeps it from one shape to
// the next so that writing many small shapes allocates nothing per shape. A
// buffer grown by a huge shape is given back afterwards.
class ScratchPoints {
public:
    explicit ScratchPoints(std::vector<Point>& buffer) : buffer_(buffer) { buffer_.clear(); }
    ~ScratchPoints() {
        if (buffer_.capacity() > keep) std::vector<Point>().swap(buffer_);
    }
    ScratchPoints(const ScratchPoints&) = delete;
    ScratchPoints& operator=(const ScratchPoints&) = delete;

private:
    static constexpr size_t keep = 1 << 16;
    std::vector<Point>& buffer_;
};

bool path_reads_back(const std::vector<Point>& spine, __int128 pad, int64_t grid) {
    Point low = spine[0], high = spine[0];
    for (const Point& p : spine) {
        low = {std::min(low[0], p[0]), std::min(low[1], p[1])};
        high = {std::max(high[0], p[0]), std::max(high[1], p[1])};
    }
    if (!oasis_span_reads_back(low, high, grid)) return false;
    for (int axis = 0; axis < 2; ++axis)
        if (!oasis_steps_read_back(low[axis] - pad, grid) || !oasis_steps_read_back(high[axis] + pad, grid))
            return false;
    return true;
}

bool path_fits_record(const Path& path) {
    const auto& caps = path.round_caps();
    return caps[0] == caps[1] && path.has_constant_width() && !path.has_offset() && path.is_plain_segment_path();
}

// A path without width has no outline: only a record keeps it.
bool path_is_record(const OasWriter& writer, const Path& path) {
    return path.has_zero_width() || (!writer.paths_to_polygons && path_fits_record(path));
}

}  // namespace

bool quantize_oasis_contour(OasWriter& writer, const std::vector<Point>& source, std::vector<Point>& result) {
    result.clear();
    const int64_t grid = writer.grid;
    if (grid < 1 && !source.empty()) {
        int64_t refused = 0;
        return coordinate_to_oasis_grid(*writer.error, 0, refused, grid);
    }
    Point low{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
    Point high{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
    for (const Point& p : source) {
        const Point q{{round_to_oasis_grid(p[0], grid), round_to_oasis_grid(p[1], grid)}};
        low = {std::min(low[0], q[0]), std::min(low[1], q[1])};
        high = {std::max(high[0], q[0]), std::max(high[1], q[1])};
        if (result.empty() || result.back() != q) result.push_back(q);
    }
    if (result.size() >= 2 && result.back() == result.front()) result.pop_back();
    if (result.empty() || (oasis_span_reads_back(low, high, grid) && area_reads_back(result, low, high, grid)))
        return true;
    writer.error->error(oasis_out_of_range);
    return false;
}

bool write_oasis_contour(OasWriter& writer, OutputStream& body, const std::vector<Point>& contour,
                         uint64_t layer_key, const Properties* properties) {
    const size_t n = contour.size();
    if (n < 3) return true;
    // The format takes any three points or more: edges that cross or touch,
    // and lobes whose areas cancel, are written as they are, as in GDSII.
    ErrorHandler& error = *writer.error;
    // Only four corners taken round the box are a rectangle: taken across,
    // they are a bow-tie.
    Bounds box;
    if (n == 4 && contour_as_box(contour, box) && box.min[0] != box.max[0] && box.min[1] != box.max[1]) {
        const uint64_t width = static_cast<uint64_t>(box.max[0]) - static_cast<uint64_t>(box.min[0]);
        const uint64_t height = static_cast<uint64_t>(box.max[1]) - static_cast<uint64_t>(box.min[1]);
        const bool square = width == height;
        const uint8_t info = (square ? 0xD8 : 0x78) | layer_datatype_bits(writer, layer_key);
        return write_geometry_head(writer, body, 20, info, layer_key, "OASIS RECTANGLE record",
                                   "OASIS RECTANGLE info") &&
               write_unsigned(body, width, error, "OASIS rectangle width") &&
               (square || write_unsigned(body, height, error, "OASIS rectangle height")) &&
               writer.write_xy(body, box.min[0], box.min[1], "OASIS rectangle position") &&
               write_element_properties(writer, body, properties);
    }
    std::vector<Point>& relative = writer.relative_scratch;
    const ScratchPoints relative_scope(relative);
    if (!writer.relative_points(contour, relative)) return false;
    const uint8_t info = 0x38 | layer_datatype_bits(writer, layer_key);
    return write_geometry_head(writer, body, 21, info, layer_key, "OASIS POLYGON record", "OASIS POLYGON info") &&
           write_point_list(body, relative, true, error, oas_max_points) &&
           writer.write_xy(body, contour[0][0], contour[0][1], "OASIS polygon position") &&
           write_element_properties(writer, body, properties);
}

bool write_oasis_polygon(OasWriter& writer, OutputStream& body, const Polygon& polygon, uint64_t layer_key,
                         const Properties* properties) {
    ErrorHandler& error = *writer.error;
    std::vector<Point>& contour = writer.contour_scratch;
    const ScratchPoints contour_scope(contour);
    if (polygon.holes().empty())
        return quantize_oasis_contour(writer, polygon.vertices(), contour) &&
               write_oasis_contour(writer, body, contour, layer_key, properties);

    // OASIS polygons have no holes: what remains a hole after the union is
    // cut into triangles.
    const std::vector<Polygon> pieces = merge_polygons({polygon}, writer.grid);
    if (pieces.empty()) {
        error.error("Unable to normalize polygon holes for OASIS export");
        return false;
    }
    std::vector<Point> triangle(3);
    for (const Polygon& piece : pieces) {
        if (piece.holes().empty()) {
            if (!quantize_oasis_contour(writer, piece.vertices(), contour) ||
                !write_oasis_contour(writer, body, contour, layer_key, properties))
                return false;
            continue;
        }
        const Triangulation triangulation = triangulate_polygon(piece, writer.grid);
        if (triangulation.triangles.empty()) {
            error.error("Unable to remove polygon holes for OASIS export");
            return false;
        }
        for (const auto& indices : triangulation.triangles) {
            for (size_t i = 0; i < 3; ++i) triangle[i] = triangulation.vertices[indices[i]];
            if (!quantize_oasis_contour(writer, triangle, contour) ||
                !write_oasis_contour(writer, body, contour, layer_key, properties))
                return false;
        }
    }
    return true;
}

bool write_oasis_path(OasWriter& writer, OutputStream& body, const Path& path, uint64_t layer_key,
                      const Settings& settings) {
    ErrorHandler& error = *writer.error;
    const auto& caps = path.round_caps();
    // Round ends of a path without width draw nothing: it stays a record.
    if ((caps[0] || caps[1]) && !path.has_zero_width()) {
        const Polygon outline = path.to_polygon(settings, error);
        if (error.has_error()) return false;
        // A dot whose outline snaps flat stays a record too, of flush ends:
        // OASIS has no round ones.
        if (!outline.vertices().empty() || !path.sections().empty())
            return write_oasis_polygon(writer, body, outline, layer_key, path.properties().get());
    }

    std::vector<Point> spine;
    path.side_vertices(spine, true, settings, error, 0.0, 1.0);
    if (error.has_error()) return false;
    // A closed loop keeps its final point: only consecutive repeats go.
    std::vector<Point>& points = writer.contour_scratch;
    const ScratchPoints points_scope(points);
    for (const Point& p : spine) {
        Point q;
        if (!coordinate_to_oasis_grid(error, p[0], q[0], writer.grid) ||
            !coordinate_to_oasis_grid(error, p[1], q[1], writer.grid))
            return false;
        if (points.empty() || points.back() != q) points.push_back(q);
    }
    if (points.empty()) return true;
    if (points.size() == 1) {
        // A path of no length whose ends reach past its point is written as
        // what they cover, as in GDSII: gdstk draws nothing of such a record.
        if (!path.has_zero_width()) {
            const Polygon outline = path.to_polygon(settings, error);
            if (error.has_error()) return false;
            if (outline.vertices().size() >= 3)
                return write_oasis_polygon(writer, body, outline, layer_key, path.properties().get());
        }
        // Without an outline it keeps its point twice: readers refuse a point
        // list without a delta.
        points.push_back(points.front());
    }
    std::vector<Point>& relative = writer.relative_scratch;
    const ScratchPoints relative_scope(relative);
    if (!writer.relative_points(points, relative)) return false;

    const double width = std::fabs(static_cast<double>(path.end_width()));
    int64_t half_width;
    if (!length_to_oasis_grid(error, half_width, "OASIS path half-width", width * 0.5, writer.grid)) return false;
    const double start = path.cap_extensions()[0], end = path.cap_extensions()[1];
    uint64_t scheme = 15;
    int64_t start_extension = 0, end_extension = 0;
    if (start == 0.5 && end == 0.5)
        scheme = 10;
    else if (start == 0.0 && end == 0.0)
        scheme = 5;
    else if (!length_to_oasis_grid(error, start_extension, "OASIS path start extension", start * width,
                                   writer.grid) ||
             !length_to_oasis_grid(error, end_extension, "OASIS path end extension", end * width, writer.grid))
        return false;

    // The reader widens the spine's box by the full width and the longer
    // extension before it builds the path.
    if (!path_reads_back(points, 2 * static_cast<__int128>(half_width) +
                                     std::max(std::abs(start_extension), std::abs(end_extension)),
                         writer.grid)) {
        error.error(oasis_out_of_range);
        return false;
    }
    const uint8_t info = 0xF8 | layer_datatype_bits(writer, layer_key);
    return write_geometry_head(writer, body, 22, info, layer_key, "OASIS PATH record", "OASIS PATH info") &&
           write_unsigned(body, static_cast<uint64_t>(half_width), error, "OASIS path half-width") &&
           write_unsigned(body, scheme, error, "OASIS path extension scheme") &&
           (scheme != 15 || (write_signed(body, start_extension, error, "OASIS path start extension") &&
                             write_signed(body, end_extension, error, "OASIS path end extension"))) &&
           write_point_list(body, relative, false, error, oas_max_points) &&
           writer.write_xy(body, points[0][0], points[0][1], "OASIS path position") &&
           write_element_properties(writer, body, path.properties().get());
}

bool write_oasis_structure(OasWriter& writer, OutputStream& body, const Structure& structure, uint64_t layer_key,
                           const Settings& settings) {
    switch (structure.kind()) {
        case Structure::Kind::Path: {
            const auto& path = static_cast<const Path&>(structure);
            if (path_is_record(writer, path)) return write_oasis_path(writer, body, path, layer_key, settings);
            break;
        }
        case Structure::Kind::Circle: {
            const auto& circle = static_cast<const Circle&>(structure);
            if (is_full_circle(circle)) return write_circle(writer, body, circle, layer_key);
            break;
        }
        case Structure::Kind::Polygon:
            // Quantisation is the polygon's only conversion: no copy.
            return write_oasis_polygon(writer, body, static_cast<const Polygon&>(structure), layer_key,
                                       structure.properties().get());
        default:
            break;
    }
    const Polygon polygon = structure.to_polygon(settings, *writer.error);
    if (writer.error->has_error()) return false;
    // A path of no length with flush ends has no outline either: only a
    // record keeps it.
    if (structure.kind() == Structure::Kind::Path && polygon.vertices().size() < 3 &&
        path_fits_record(static_cast<const Path&>(structure)))
        return write_oasis_path(writer, body, static_cast<const Path&>(structure), layer_key, settings);
    return write_oasis_polygon(writer, body, polygon, layer_key, polygon.properties().get());
}

}  // namespace zelk::layout
