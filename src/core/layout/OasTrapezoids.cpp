/*
 * Reads TRAPEZOID and CTRAPEZOID records and turns them into outlines of three or four corners.
 * Each parser reads the layer, the sizes and the position in the order of the file, with omitted
 * fields taken from the reader's modal variables, and passes plain 64-bit numbers to a shape
 * function. The shape functions compute exact corners in 128 bits and do not check them.
 * finish_shape then narrows each corner to 64 bits, refusing the record if one does not fit, and
 * passes the outline to finish_area_record.
 */
#include "layout/OasTrapezoids.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "layout/OasDeltas.hpp"
#include "layout/OasGeometryRecords.hpp"
#include "layout/OasPrimitives.hpp"

namespace zelk::layout {

namespace {

// Masks of the info byte that this code tests itself or passes on; the whole byte also goes to the
// detail helpers. The value 0x80 has two meanings, so the mask must match the record being read.
constexpr uint8_t bit_height = 0x20;
constexpr uint8_t bit_width = 0x40;
constexpr uint8_t bit_orientation = 0x80;  // TRAPEZOID
constexpr uint8_t bit_type = 0x80;         // CTRAPEZOID

constexpr uint64_t int64_limit = uint64_t{1} << 63;

// For failures of the primitive readers, which get only the error handler and so cannot name the
// record. It returns false so that a parser can return the call directly.
bool fail(OasReader& reader, const OasRecordContext& context) {
    reader.report_with_context(context);
    return false;
}

// Converts the corners, each x before its y, and hands them on.
bool finish_shape(OasReader& reader, InputStream& stream, const OasRecordContext& context, uint8_t info,
                  bool is_box, const OasExactShape& shape, std::string_view x_field, std::string_view y_field) {
    std::vector<Point>& vertices = reader.area_scratch;
    // The scratch buffer is reused between records, so it is cut or grown to exactly this shape; a
    // triangle after a trapezoid must not keep a fourth corner.
    vertices.resize(shape.count);
    for (unsigned i = 0; i < shape.count; ++i) {
        if (!detail::record_coordinate(reader, context, shape.x[i], vertices[i][0], x_field) ||
            !detail::record_coordinate(reader, context, shape.y[i], vertices[i][1], y_field)) {
            return false;
        }
    }
    return detail::finish_area_record(reader, stream, context, info, is_box, vertices);
}

// Types whose height follows from the width, and those whose width follows
// from the height.
bool height_derived(uint64_t type) { return (type >= 16 && type <= 19) || type == 22 || type == 23 || type == 25; }
// These two are triangles whose base is twice their height; parse_ctrapezoid computes the width
// from that.
bool width_derived(uint64_t type) { return type == 20 || type == 21; }

}  // namespace

// Builds the corners from a box of w by h and the slants of its two sides. The sign of a delta
// decides which end of a side moves inward. Horizontal example at the origin with w 100, h 50,
// delta_a 20 and delta_b -10: the bottom runs from 0 to 100 and the top from 20 to 90.
OasExactShape trapezoid_shape(bool vertical, int64_t x0, int64_t y0, int64_t w0, int64_t h0, int64_t delta_a,
                              int64_t delta_b) {
    // Everything is widened first, so neither the sums nor the negation of the smallest 64-bit
    // delta can overflow.
    const __int128 x = x0, y = y0, w = w0, h = h0, a = delta_a, b = delta_b, zero = 0;
    OasExactShape shape;
    if (vertical) {
        // Left side from y[0] up to y[3], right side from y[1] up to y[2].
        shape.x = {x, x + w, x + w, x};
        // With w 50, h 100, delta_a 20 and delta_b -10 at the origin, the left side runs from 20
        // to 90 and the right side from 0 to 100.
        shape.y = {y + std::max(a, zero), y + std::max(-a, zero), y + h - std::max(b, zero),
                   y + h + std::min(b, zero)};
    } else {
        // Bottom side from x[0] to x[1], top side from x[3] to x[2].
        shape.x = {x + std::max(-a, zero), x + w - std::max(b, zero), x + w + std::min(b, zero),
                   x + std::max(a, zero)};
        shape.y = {y, y, y + h, y + h};
    }
    return shape;
}

// Gives the corners of each compact type; with positive sides that do not cross, they run
// counterclockwise. Types 16 to 19, 22 and 23 use only the width, and 20 and 21 only the height.
OasExactShape ctrapezoid_shape(unsigned type, int64_t x0, int64_t y0, int64_t w0, int64_t h0) {
    const __int128 x = x0, y = y0, w = w0, h = h0;
    OasExactShape s;
    auto set = [&s](std::initializer_list<std::pair<__int128, __int128>> corners) {
        // The count follows the corners listed, so the triangle types end with 3 instead of 4.
        s.count = 0;
        for (const auto& [cx, cy] : corners) {
            s.x[s.count] = cx;
            s.y[s.count] = cy;
            ++s.count;
        }
    };
    switch (type) {
        // Types 0 to 7 have horizontal parallel sides and 45-degree slants, so a slanted side
        // shifts x by h. Type 0 with w 100 and h 30 has a bottom of 100 and a top of 70.
        case 0: set({{x, y}, {x + w, y}, {x + w - h, y + h}, {x, y + h}}); break;
        case 1: set({{x, y}, {x + w - h, y}, {x + w, y + h}, {x, y + h}}); break;
        case 2: set({{x, y}, {x + w, y}, {x + w, y + h}, {x + h, y + h}}); break;
        case 3: set({{x + h, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}); break;
        case 4: set({{x, y}, {x + w, y}, {x + w - h, y + h}, {x + h, y + h}}); break;
        case 5: set({{x + h, y}, {x + w - h, y}, {x + w, y + h}, {x, y + h}}); break;
        case 6: set({{x, y}, {x + w - h, y}, {x + w, y + h}, {x + h, y + h}}); break;
        case 7: set({{x + h, y}, {x + w, y}, {x + w - h, y + h}, {x, y + h}}); break;
        // Types 8 to 15 are the upright counterpart: the parallel sides are vertical and a slant
        // shifts y by w. Type 8 with w 20 and h 100 has a left side of 100 and a right side of 80.
        case 8: set({{x, y}, {x + w, y}, {x + w, y + h - w}, {x, y + h}}); break;
        case 9: set({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h - w}}); break;
        case 10: set({{x, y}, {x + w, y + w}, {x + w, y + h}, {x, y + h}}); break;
        case 11: set({{x, y + w}, {x + w, y}, {x + w, y + h}, {x, y + h}}); break;
        case 12: set({{x, y}, {x + w, y + w}, {x + w, y + h - w}, {x, y + h}}); break;
        case 13: set({{x, y + w}, {x + w, y}, {x + w, y + h}, {x, y + h - w}}); break;
        case 14: set({{x, y}, {x + w, y + w}, {x + w, y + h}, {x, y + h - w}}); break;
        case 15: set({{x, y + w}, {x + w, y}, {x + w, y + h - w}, {x, y + h}}); break;
        case 16: set({{x, y}, {x + w, y}, {x, y + w}}); break;
        case 17: set({{x, y}, {x + w, y + w}, {x, y + w}}); break;
        case 18: set({{x, y}, {x + w, y}, {x + w, y + w}}); break;
        case 19: set({{x + w, y}, {x + w, y + w}, {x, y + w}}); break;
        case 20: set({{x, y}, {x + 2 * h, y}, {x + h, y + h}}); break;
        case 21: set({{x + h, y}, {x + 2 * h, y + h}, {x, y + h}}); break;
        case 22: set({{x, y}, {x + w, y + w}, {x, y + 2 * w}}); break;
        case 23: set({{x + w, y}, {x + w, y + 2 * w}, {x, y + w}}); break;
        // Types 24 and 25 arrive here as plain boxes. For type 25 the caller has already set the
        // height to the width, which makes it a square.
        default: set({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}); break;
    }
    return s;
}

bool OasReader::parse_trapezoid(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "TRAPEZOID", info) ||
        !detail::read_geometry_layer(*this, stream, context, info) ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_width, geometry_w, "OASIS trapezoid width") ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_height, geometry_h,
                                     "OASIS trapezoid height") ||
        !detail::require_geometry_layer(*this, context) ||
        !require_modal(context, geometry_w, "geometry-w") ||
        !require_modal(context, geometry_h, "geometry-h")) {
        return false;
    }
    // Record 23 carries both deltas, 24 only delta-a, 25 only delta-b.
    int64_t delta_a = 0;
    // A delta the record does not carry stays 0, which leaves that side at a right angle to the
    // parallel ones.
    int64_t delta_b = 0;
    if ((context.record_id != 25 && !read_1delta(stream, delta_a, *error)) ||
        (context.record_id != 24 && !read_1delta(stream, delta_b, *error))) {
        return fail(*this, context);
    }
    int64_t w = 0, h = 0;
    // The position follows the deltas in the file, so it cannot be read earlier. The modal sizes
    // are unsigned 64-bit values, and one above 2^63 - 1 is refused when it is converted here.
    if (!detail::read_geometry_position(*this, stream, context, info) ||
        !detail::record_coordinate(*this, context, geometry_w.value, w, "OASIS trapezoid width") ||
        !detail::record_coordinate(*this, context, geometry_h.value, h, "OASIS trapezoid height")) {
        return false;
    }
    // Deltas beyond the box, or corners of a parallel side that cross, still
    // describe one quadrilateral: writers store self-crossing ones that way
    // and the builder takes such outlines, so only coordinates beyond range
    // are refused.
    const OasExactShape shape =
        trapezoid_shape((info & bit_orientation) != 0, geometry_x, geometry_y, w, h, delta_a, delta_b);
    return finish_shape(*this, stream, context, info, false, shape, "OASIS trapezoid x", "OASIS trapezoid y");
}

bool OasReader::parse_ctrapezoid(InputStream& stream, const OasRecordContext& context) {
    uint8_t info = 0;
    if (!detail::begin_geometry_record(*this, stream, context, "CTRAPEZOID", info) ||
        !detail::read_geometry_layer(*this, stream, context, info)) {
        return false;
    }
    // The type comes before the sizes because it decides which of them may be present. It is
    // checked before it is stored, so a type above 25 does not become the modal value.
    if (info & bit_type) {
        uint64_t type = 0;
        if (!read_unsigned(stream, type, *error, "OASIS CTRAPEZOID type")) return fail(*this, context);
        if (type > 25) return detail::refuse_record(*this, context, "CTRAPEZOID type exceeds 25");
        ctrapezoid_type.set(type);
    }
    if (!require_modal(context, ctrapezoid_type, "ctrapezoid-type")) return false;
    const uint64_t type = ctrapezoid_type.value;

    // Refusing here, before any size is read, keeps a forbidden field from replacing the modal
    // size.
    if (height_derived(type) && (info & bit_height)) {
        return detail::refuse_record(*this, context, "CTRAPEZOID type forbids an explicit height");
    }
    if (width_derived(type) && (info & bit_width)) {
        return detail::refuse_record(*this, context, "CTRAPEZOID type forbids an explicit width");
    }
    if (!detail::read_modal_unsigned(*this, stream, context, info, bit_width, geometry_w, "OASIS CTRAPEZOID width") ||
        !detail::read_modal_unsigned(*this, stream, context, info, bit_height, geometry_h,
                                     "OASIS CTRAPEZOID height") ||
        !detail::require_geometry_layer(*this, context)) {
        return false;
    }

    // A derived side stays in its modal variable for the records that follow.
    if (width_derived(type)) {
        if (!require_modal(context, geometry_h, "geometry-h")) return false;
        // Doubling 2^63 would wrap to 0. A smaller height may still give a width above 2^63 - 1,
        // which the conversion to a coordinate refuses further down.
        if (geometry_h.value >= int64_limit) {
            return detail::refuse_record(*this, context, "CTRAPEZOID derived width overflows");
        }
        geometry_w.set(2 * geometry_h.value);
    } else if (height_derived(type)) {
        if (!require_modal(context, geometry_w, "geometry-w")) return false;
        // Types 22 and 23 are twice as high as wide, so a width of 40 gives a height of 80. For
        // the others the factor is 1 and the overflow test cannot fail the record.
        const uint64_t factor = (type == 22 || type == 23) ? 2 : 1;
        if (geometry_w.value > UINT64_MAX / factor) {
            return detail::refuse_record(*this, context, "CTRAPEZOID derived height overflows");
        }
        geometry_h.set(factor * geometry_w.value);
    } else if (!require_modal(context, geometry_w, "geometry-w") ||
               !require_modal(context, geometry_h, "geometry-h")) {
        return false;
    }

    // Sides that put corners outside the box or cross two of them still give
    // one quadrilateral, as for TRAPEZOID.
    const uint64_t uw = geometry_w.value;
    const uint64_t uh = geometry_h.value;
    int64_t w = 0, h = 0;
    if (!detail::read_geometry_position(*this, stream, context, info) ||
        !detail::record_coordinate(*this, context, uw, w, "OASIS CTRAPEZOID width") ||
        !detail::record_coordinate(*this, context, uh, h, "OASIS CTRAPEZOID height")) {
        return false;
    }
    const OasExactShape shape = ctrapezoid_shape(static_cast<unsigned>(type), geometry_x, geometry_y, w, h);
    // Only types 24 and 25 are passed on as boxes; a slanted type whose corners happen to form a
    // rectangle is not.
    return finish_shape(*this, stream, context, info, type == 24 || type == 25, shape, "OASIS CTRAPEZOID x",
                        "OASIS CTRAPEZOID y");
}

}  // namespace zelk::layout
