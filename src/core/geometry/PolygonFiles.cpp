// JSON form and design-file record of zelk::Polygon.
#include <ostream>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/ContourFiles.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "geometry/Transform.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;

namespace {
// Shared by qlf_write and qlf_read, so the version put in the header and the one passed to the
// header check change together.
constexpr uint8_t polygon_class_version = 0;
constexpr uint8_t polygon_type = static_cast<uint8_t>(TypeId::Polygon);
}  // namespace

// The "holes" array is written even when it is empty, because json_read fetches it with at(),
// which throws when the key is missing. A polygon without holes therefore gives "holes": [].
JsonTree json_write(Store& store, const Polygon& polygon, ErrorHandler& error) {
    JsonTree holes = json::array();
    for (const Contour& hole : polygon.holes()) json_append(holes, points_to_json(hole));
    JsonTree out = json::object();
    json_set(out, "holes", std::move(holes));
    json_set(out, "properties", json_properties(store, polygon, error));
    json_set(out, "type", polygon.type_id());
    json_set(out, "type_version", "0.0");
    json_set(out, "vertices", points_to_json(polygon.vertices()));
    return out;
}

// The wrong type is reported through the error handler and gives null, while a missing "type",
// "vertices" or "holes" key leaves through the exception that at() throws. The trailing Polygon
// pointer carries no data and is never read.
std::shared_ptr<Polygon> json_read(Store& store, const json& value, ErrorHandler& error, Polygon*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != polygon_type) {
        error.error(type_mismatch_message("Polygon", type));
        return nullptr;
    }
    Contour outer;
    points_from_json(value.at("vertices"), outer);
    std::vector<Contour> holes;
    // The library's iteration: null gives no holes.
    for (const json& item : value.at("holes")) {
        Contour hole;
        points_from_json(item, hole);
        holes.push_back(std::move(hole));
    }
    // The properties are read into an existing object, so the polygon has to be built first; if
    // they fail, it is discarded and the caller gets null.
    auto result = std::make_shared<Polygon>(std::move(outer), std::move(holes), store.settings.grid);
    if (!read_json_properties(store, value, *result, error)) return nullptr;
    return result;
}

// The order is header, outer points, hole count, then the points of each hole. qlf_read consumes
// the fields in exactly this order, so a change here needs the same change there.
bool qlf_write(QlfStream& stream, std::ostream& out, const Polygon& polygon, ErrorHandler& error) {
    // Gathered and written at once: layouts hold millions of small polygons.
    VarintWriter writer(out);
    stream.write_object_header(writer, polygon, polygon_class_version, error);
    write_points(writer, polygon.vertices());
    // Written for zero holes too, since the reader takes a count unconditionally.
    writer.put(polygon.holes().size());
    for (const Contour& hole : polygon.holes()) write_points(writer, hole);
    return true;
}

std::shared_ptr<Polygon> qlf_read(QlfStream& stream, ErrorHandler& error, Polygon*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(polygon_type, polygon_class_version, properties, error)) return nullptr;
    // Shared exit for damaged records once the header has been accepted: one error message, then
    // null.
    auto fail = [&]() -> std::shared_ptr<Polygon> {
        error.error(qlf_record_error_message(polygon_type));
        return nullptr;
    };
    // Snapped while the points are decoded, rather than in a second pass.
    const GridSnapper snap(stream.settings.grid);
    bool clean = false;
    Contour outer = read_points(stream, snap, clean);
    uint64_t hole_count = read_varint(stream);
    // Each hole takes at least its count byte.
    if (!stream.good() || !stream.can_hold(hole_count)) return fail();
    std::vector<Contour> holes;
    // Reached only with a count that the remaining input could hold, so a damaged count cannot ask
    // for a huge allocation.
    holes.reserve(hole_count);
    for (uint64_t i = 0; i < hole_count; ++i) {
        // Holes are decoded without the snapper, unlike the outer contour, and so go through the
        // constructor that takes both contours and grid.
        holes.push_back(read_points(stream));
        if (!stream.good()) return fail();
    }
    // Any hole selects the general constructor. Without holes, the tag passes on what decoding has
    // already done to the outer contour, with `clean` as set by read_points deciding between the
    // two tags.
    auto result = !holes.empty() ? std::make_shared<Polygon>(std::move(outer), std::move(holes), stream.settings.grid)
                  : clean        ? std::make_shared<Polygon>(std::move(outer), stream.settings.grid, Polygon::Cleaned{})
                                 : std::make_shared<Polygon>(std::move(outer), stream.settings.grid, Polygon::OnGrid{});
    // The properties came with the header, before there was a polygon to hold them, so they are
    // attached last.
    result->set_properties(std::move(properties));
    return result;
}

// A leading byte other than 0, or a hole count too large for the input, gives null without a
// message, as the error handler is unused here.
std::shared_ptr<Polygon> qlf6_read(Qlf6Stream& stream, ErrorHandler&, Polygon*) {
    if (stream.read_u8() != 0) return nullptr;
    Contour outer = read_qlf6_points(stream);
    const uint64_t hole_count = stream.read_varint();
    // Each hole takes at least its count byte.
    if (!stream.check_count(hole_count, 1)) return nullptr;
    std::vector<Contour> holes;
    holes.reserve(hole_count);
    // Testing the stream on each pass stops a damaged file from filling the list with empty
    // contours up to the stated count.
    for (uint64_t i = 0; i < hole_count && stream.good(); ++i) holes.push_back(read_qlf6_points(stream));
    // Snapped to the reader's grid, not the file's; repeated points and a
    // closing point repeating the first are dropped, so a contour whose
    // points all snap to one ends empty.
    const GridSnapper snap(stream.settings.grid);
    auto clean = [&](Contour& contour) {
        // Contours of fewer than two points pass through unchanged, so a lone point is neither
        // snapped nor cleared.
        if (contour.size() < 2) return;
        for (Point& p : contour) p = {snap(p[0]), snap(p[1])};
        remove_repeated_vertices(contour);
        if (contour.size() == 1) contour.clear();
    };
    clean(outer);
    for (Contour& hole : holes) clean(hole);
    auto result = std::make_shared<Polygon>(std::move(outer), std::move(holes), stream.settings.grid);
    // The trailer follows the last hole in the stream, so it can be read only after all the
    // geometry.
    stream.read_trailer(*result);
    return result;
}

namespace {
const ClassRegistrar polygon_record(
    make_class_record<Polygon>(TypeId::Polygon, ClassCategory::planar_structure));
}  // namespace

}  // namespace zelk
