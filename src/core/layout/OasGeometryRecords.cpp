/*
 * Parses the RECTANGLE, POLYGON, PATH and CIRCLE records of an OASIS stream into shapes for the
 * reader's sink. The bits of an info byte tell which fields follow; a field that is present
 * updates a modal variable kept on the reader, and an absent one falls back on the value left by
 * an earlier record. The fields are read strictly in stream order, with the repetition last, so
 * the calls in each parser cannot be rearranged. A parsed record becomes a pending shape instead
 * of going straight to the sink, because its properties are supplied later. Each step returns
 * false once its error has been reported, and the parser then stops.
 */
#include "layout/OasGeometryRecords.hpp"

#include <limits>
#include <string>
#include <utility>

#include "layout/OasDeltas.hpp"
#include "layout/OasPrimitives.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasRepetitions.hpp"

namespace zelk::layout {

namespace {

// The low five bits mean the same in all four records. The upper three depend on the record type,
// which is why 0x20 and 0x80 have several names.
constexpr uint8_t bit_layer = 0x01;
constexpr uint8_t bit_datatype = 0x02;
constexpr uint8_t bit_repetition = 0x04;
constexpr uint8_t bit_y = 0x08;
constexpr uint8_t bit_x = 0x10;
constexpr uint8_t bit_height = 0x20;  // RECTANGLE
constexpr uint8_t bit_points = 0x20;  // POLYGON, PATH
constexpr uint8_t bit_radius = 0x20;  // CIRCLE
constexpr uint8_t bit_width = 0x40;   // RECTANGLE; the half-width of PATH
constexpr uint8_t bit_square = 0x80;  // RECTANGLE
constexpr uint8_t bit_scheme = 0x80;  // PATH
// No field is read for these bits, so a byte such as 0xB8 (0xB8 & 0xC0 = 0x80) is refused before
// any further field is consumed.
constexpr uint8_t reserved_bits = 0xC0;  // POLYGON, CIRCLE

// 2^63, the first unsigned value that no longer fits an int64_t, hence the >= where it is tested.
constexpr uint64_t int64_limit = uint64_t{1} << 63;

// Fails the record with whatever its fields recorded.
bool fail(OasReader& reader, const OasRecordContext& context) {
    // The failing read has already recorded its message in the reader's error; this only adds the
    // context. A failure without a message goes through refuse_record instead.
    reader.report_with_context(context);
    return false;
}

// Takes the modal values unchecked, so require_geometry_layer has to succeed first.
Layer geometry_layer(const OasReader& reader) { return Layer{reader.layer.value, reader.datatype.value}; }

// The point list of a POLYGON or PATH (P bit) into its modal variable.
bool read_modal_points(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                       bool polygon, OasModal<std::vector<Point>>& modal) {
    if (!(info & bit_points)) return true;
    // Decoding goes into the scratch buffer, so a list that fails halfway leaves the modal list as
    // it was.
    std::vector<Point>& points = reader.point_scratch;
    // The list starts at (0, 0) and not at the record's position, so a later record without the P
    // bit can reuse the same shape somewhere else.
    if (!read_point_list(stream, Point{{0, 0}}, polygon, points, *reader.error, oas_max_point_list_points)) {
        return fail(reader, context);
    }
    // The replaced list's storage takes the next list.
    std::swap(modal.value, points);
    // The swap does not go through set(), so the flags are raised by hand.
    modal.defined = true;
    modal.held = true;
    return true;
}

// The record's repetition, or the single instance without the R bit.
bool read_record_repetition(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                            detail::LayoutRepetition& repetition) {
    // Callers pass a freshly constructed repetition: without the bit it is not touched, and its
    // default state stands for one instance.
    if ((info & bit_repetition) && !reader.read_repetition(stream, repetition)) return fail(reader, context);
    return true;
}

// One PATH extension: code 0 reuses the modal value, 1 is flush, 2 the
// half-width, 3 explicit.
bool settle_extension(OasReader& reader, InputStream& stream, const OasRecordContext& context, unsigned code,
                      OasModal<int64_t>& extension, std::string_view name, std::string_view field) {
    // Callers mask the code to two bits, so the default branch sees only 3.
    switch (code) {
        case 0:
            return reader.require_modal(context, extension, name, true);
        case 1:
            extension.set(0);
            return true;
        case 2:
            // The half-width is unsigned and the extension signed: from 2^63 on, the cast below
            // would give a negative extension.
            if (reader.path_halfwidth.value >= int64_limit) {
                return detail::refuse_record(reader, context, "PATH half-width exceeds the supported range");
            }
            // Stores the number, not a link to the half-width. After a half-width of 50 with code
            // 2, a later PATH of half-width 80 with code 0 still extends by 50.
            extension.set(static_cast<int64_t>(reader.path_halfwidth.value));
            return true;
        default: {
            int64_t value = 0;
            if (!read_signed(stream, value, *reader.error, field)) return fail(reader, context);
            extension.set(value);
            return true;
        }
    }
}

}  // namespace

namespace detail {

bool begin_geometry_record(OasReader& reader, InputStream& stream, const OasRecordContext& context,
                           std::string_view record_name, uint8_t& info) {
    if (!reader.in_cell) return refuse_record(reader, context, std::string(record_name) + " appears outside a cell");
    if (!detail::read_oas_exact_byte(stream, info, *reader.error, "OASIS info byte")) return fail(reader, context);
    return true;
}

// Each value is stored as soon as it is read, so a failing datatype leaves the new layer in place.
bool read_geometry_layer(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info) {
    uint32_t value = 0;
    if (info & bit_layer) {
        if (!reader.read_uint32(stream, value, "OASIS geometry layer")) return fail(reader, context);
        reader.layer.set(value);
    }
    if (info & bit_datatype) {
        if (!reader.read_uint32(stream, value, "OASIS geometry datatype")) return fail(reader, context);
        reader.datatype.set(value);
    }
    return true;
}

bool read_modal_unsigned(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                         uint8_t bit, OasModal<uint64_t>& modal, std::string_view field) {
    // A clear bit also succeeds when the variable was never set, so callers follow up with
    // require_modal before they use the value.
    if (!(info & bit)) return true;
    uint64_t value = 0;
    if (!read_unsigned(stream, value, *reader.error, field)) return fail(reader, context);
    modal.set(value);
    return true;
}

bool require_geometry_layer(OasReader& reader, const OasRecordContext& context) {
    return reader.require_modal(context, reader.layer, "layer", true) &&
           reader.require_modal(context, reader.datatype, "datatype", true);
}

bool read_geometry_position(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info) {
    // Seeded with the last geometry position, so an axis that read_xy leaves alone keeps its
    // value.
    Point position{{reader.geometry_x, reader.geometry_y}};
    const bool ok = reader.read_xy(stream, info, bit_x, bit_y, position);
    // A coordinate read before a failure still counts.
    reader.geometry_x = position[0];
    reader.geometry_y = position[1];
    return ok || fail(reader, context);
}

bool record_coordinate(OasReader& reader, const OasRecordContext& context, __int128 value, int64_t& out,
                       std::string_view field) {
    // The 128-bit parameter lets callers add two 64-bit values first and check the sum afterwards.
    if (value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max()) {
        out = static_cast<int64_t>(value);
        return true;
    }
    // Called only to record the out-of-range message; its result is ignored because the record
    // fails either way.
    checked_coordinate(*reader.error, cpp_int(value), out, field);
    return fail(reader, context);
}

bool refuse_record(OasReader& reader, const OasRecordContext& context, std::string_view detail) {
    report_record_error(*reader.error, reader.source_name, context, detail);
    return false;
}

bool finish_area_record(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                        bool is_box, std::vector<Point>& vertices) {
    LayoutRepetition repetition;
    // The repetition follows the position in the stream, so callers must have read x and y by now.
    if (!read_record_repetition(reader, stream, context, info, repetition)) return false;
    return reader.make_pending_area(context, is_box, vertices, std::move(repetition));
}

}  // namespace detail

bool OasReader::parse_rectangle(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "RECTANGLE", info)) return false;
    // A square takes its height from its width, so a separate height field would contradict it.
    if ((info & bit_square) && (info & bit_height)) {
        return detail::refuse_record(*this, context, "square RECTANGLE explicitly supplies a height");
    }
    if (!detail::read_geometry_layer(*this, stream, context, info) ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_width, geometry_w, "OASIS rectangle width")) {
        return false;
    }
    // The height becomes modal too: after a square of 40, a RECTANGLE that supplies only a width
    // of 100 is 100 by 40.
    if (info & bit_square) {
        if (!require_modal(context, geometry_w, "geometry-w")) return false;
        geometry_h.set(geometry_w.value);
    } else if (!detail::read_modal_unsigned(*this, stream, context, info, bit_height, geometry_h,
                                            "OASIS rectangle height")) {
        return false;
    }
    // Width and height have no fallback and must have been set by this or an earlier record, while
    // layer and datatype may default to 0.
    if (!detail::require_geometry_layer(*this, context) ||
        !require_modal(context, geometry_w, "geometry-w") ||
        !require_modal(context, geometry_h, "geometry-h") ||
        !detail::read_geometry_position(*this, stream, context, info)) {
        return false;
    }

    int64_t w = 0, h = 0, right = 0, top = 0;
    // The order matters: w and h must be converted before the sums use them. With x =
    // 9223372036854775800 and w = 10 the right edge passes the int64_t maximum by 3 and is refused
    // instead of wrapping.
    if (!detail::record_coordinate(*this, context, geometry_w.value, w, "OASIS rectangle width") ||
        !detail::record_coordinate(*this, context, geometry_h.value, h, "OASIS rectangle height") ||
        !detail::record_coordinate(*this, context, __int128{geometry_x} + w, right, "OASIS rectangle x") ||
        !detail::record_coordinate(*this, context, __int128{geometry_y} + h, top, "OASIS rectangle y")) {
        return false;
    }
    const int64_t x = geometry_x;
    const int64_t y = geometry_y;
    // Counterclockwise from the lower left: x = 10, y = 20, w = 30, h = 5 gives (10, 20), (40,
    // 20), (40, 25), (10, 25).
    area_scratch.assign({Point{{x, y}}, Point{{right, y}}, Point{{right, top}}, Point{{x, top}}});
    return detail::finish_area_record(*this, stream, context, info, true, area_scratch);
}

bool OasReader::parse_polygon(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "POLYGON", info)) return false;
    if (info & reserved_bits) return detail::refuse_record(*this, context, "POLYGON has reserved info bits set");
    if (!detail::read_geometry_layer(*this, stream, context, info) ||
        !read_modal_points(*this, stream, context, info, true, polygon_point_list) ||
        !detail::require_geometry_layer(*this, context) ||
        !require_modal(context, polygon_point_list, "polygon-point-list") ||
        !detail::read_geometry_position(*this, stream, context, info)) {
        return false;
    }
    // The shifted copy goes to area_scratch; the modal list stays relative to its first point for
    // the next record.
    if (!translate_points(polygon_point_list.value, geometry_x, geometry_y, area_scratch)) {
        report_with_context(context);
        return false;
    }
    return detail::finish_area_record(*this, stream, context, info, false, area_scratch);
}

bool OasReader::parse_path(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "PATH", info)) return false;
    // The half-width has to be settled before the extensions, since extension code 2 copies it.
    if (!detail::read_geometry_layer(*this, stream, context, info) ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_width, path_halfwidth,
                                     "OASIS path half-width") ||
        !require_modal(context, path_halfwidth, "path-halfwidth")) {
        return false;
    }
    if (info & bit_scheme) {
        uint64_t scheme = 0;
        if (!read_unsigned(stream, scheme, *error, "OASIS path extension scheme")) return fail(*this, context);
        if (scheme > 15) return detail::refuse_record(*this, context, "PATH extension scheme has reserved bits set");
        // Bits 3-2 hold the start code and bits 1-0 the end code. Scheme 11 (binary 1011) gives
        // start 2, the half-width, and end 3, a signed value read from the stream. The start is
        // settled first because its explicit value comes first.
        if (!settle_extension(*this, stream, context, (scheme >> 2) & 3, path_start_extension,
                              "path-start-extension", "OASIS path start extension") ||
            !settle_extension(*this, stream, context, scheme & 3, path_end_extension, "path-end-extension",
                              "OASIS path end extension")) {
            return false;
        }
    } else if (!require_modal(context, path_start_extension, "path-start-extension", true) ||
               !require_modal(context, path_end_extension, "path-end-extension", true)) {
        return false;
    }
    if (!read_modal_points(*this, stream, context, info, false, path_point_list) ||
        !detail::require_geometry_layer(*this, context) ||
        !require_modal(context, path_point_list, "path-point-list") ||
        !detail::read_geometry_position(*this, stream, context, info)) {
        return false;
    }
    // A local vector, not a scratch buffer, because the pending shape takes ownership of it.
    std::vector<Point> points;
    if (!translate_points(path_point_list.value, geometry_x, geometry_y, points)) return fail(*this, context);
    detail::LayoutRepetition repetition;
    if (!read_record_repetition(*this, stream, context, info, repetition)) return false;

    // A sink that draws a path per instance never meets more than 2^24 points.
    if (oas_max_expanded_path_points / points.size() < repetition_instance_count(repetition)) {
        return detail::refuse_record(*this, context, "expanded PATH point count exceeds the configured bound");
    }
    const uint64_t halfwidth = path_halfwidth.value;
    // The width is twice the half-width, so 2^62 would already double to 2^63.
    if (halfwidth >= uint64_t{1} << 62) {
        return detail::refuse_record(*this, context, "PATH width exceeds the supported range");
    }
    const int64_t width = static_cast<int64_t>(2 * halfwidth);
    const int64_t begin = path_start_extension.value;
    const int64_t end = path_end_extension.value;
    // Type 4 passes the extensions explicitly and stands unless both ends match a simpler type.
    // With a half-width of 50, extensions 0 and 0 give type 0, 50 and 50 give type 2, and 50 and 0
    // stay type 4. A zero half-width with zero extensions counts as type 0, since that is tested
    // first.
    uint32_t path_type = 4;
    if (begin == 0 && end == 0) {
        path_type = 0;
    } else if (static_cast<uint64_t>(begin) == halfwidth && static_cast<uint64_t>(end) == halfwidth) {
        path_type = 2;
    }
    // Everything is captured by value or moved in, since later records may change the modal
    // variables before the properties arrive and the call runs.
    return make_pending(context, [sink = sink, cell = current_cell, layer = geometry_layer(*this),
                                  points = std::move(points), width, path_type, begin, end,
                                  repetition = std::move(repetition),
                                  position = context.position](const std::shared_ptr<Properties>& properties) {
        return sink->add_path(cell, layer, points, width, true, path_type, begin, end, repetition, properties,
                              position);
    });
}

bool OasReader::parse_circle(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "CIRCLE", info)) return false;
    if (info & reserved_bits) return detail::refuse_record(*this, context, "CIRCLE has reserved info bits set");
    // The radius is modal as well: a CIRCLE without the radius bit repeats the last one, and is
    // refused if there is none.
    if (!detail::read_geometry_layer(*this, stream, context, info) ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_radius, circle_radius,
                                     "OASIS circle radius") ||
        !detail::require_geometry_layer(*this, context) ||
        !require_modal(context, circle_radius, "circle-radius") ||
        !detail::read_geometry_position(*this, stream, context, info)) {
        return false;
    }
    detail::LayoutRepetition repetition;
    if (!read_record_repetition(*this, stream, context, info, repetition)) return false;
    // The radius goes out as read; the sink judges its range.
    return make_pending(context, [sink = sink, cell = current_cell, layer = geometry_layer(*this),
                                  center = Point{{geometry_x, geometry_y}},
                                  radius = static_cast<int64_t>(circle_radius.value),
                                  repetition = std::move(repetition),
                                  position = context.position](const std::shared_ptr<Properties>& properties) {
        // The centre and radius here are those held when the record was parsed, whatever the
        // reader has read since.
        return sink->add_circle(cell, layer, center, radius, repetition, properties, position);
    });
}

}  // namespace zelk::layout
