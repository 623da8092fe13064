#include <limits>

#include "geometry/Circle.hpp"
#include "layout/BuilderSupport.hpp"
#include "layout/CompactZelkBuilder.hpp"

namespace zelk::layout {

namespace {

constexpr uint64_t repetition_bound = uint64_t{1} << 24;

bool add_offset(Point center, const Point& offset, Point& out, ErrorHandler& errors) {
    for (int axis = 0; axis < 2; ++axis) {
        const __int128 v = __int128{center[axis]} + offset[axis];
        if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) {
            errors.error(axis == 0 ? "layout repeated x coordinate exceeds the supported coordinate range"
                                   : "layout repeated y coordinate exceeds the supported coordinate range");
            return false;
        }
        out[axis] = static_cast<int64_t>(v);
    }
    return true;
}

}  // namespace

bool CompactZelkBuilder::add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                                    const detail::LayoutRepetition& repetition,
                                    const std::shared_ptr<Properties>& properties, uint64_t) {
    if (!cell_exists(cell)) return false;
    if (properties) items_have_properties = true;
    if (repetition.kind == 0) return add_circle_instance(cell, layer, center, radius, properties);
    if (keeps_layer(layer) && !expansion_allowed(repetition)) return false;

    // Only the centre moves, so the bound counts instances, not points.
    Point moved;
    if (repetition.kind == 2) {
        if (repetition.offsets.size() > repetition_bound) {
            errors->error("layout repetition count exceeds the configured bound");
            return false;
        }
        if (repetition.offsets.empty()) {
            errors->error("layout repetition has no origin");
            return false;
        }
        for (const Point& offset : repetition.offsets)
            if (!add_offset(center, offset, moved, *errors) ||
                !add_circle_instance(cell, layer, moved, radius, properties))
                return false;
        return true;
    }
    if (uint64_t{repetition.columns} * repetition.rows > repetition_bound) {
        errors->error("layout repetition count exceeds the configured bound");
        return false;
    }
    for (uint32_t i = 0; i < repetition.columns; ++i) {
        for (uint32_t j = 0; j < repetition.rows; ++j) {
            Point offset;
            if (!lattice_offset(repetition, i, j, offset) || !add_offset(center, offset, moved, *errors) ||
                !add_circle_instance(cell, layer, moved, radius, properties))
                return false;
        }
    }
    return true;
}

bool CompactZelkBuilder::add_circle_instance(uint64_t cell, Layer layer, Point center, int64_t radius,
                                             const std::shared_ptr<Properties>& properties) {
    if (!keeps_layer(layer)) return true;
    if (!scale_coordinate(center[0], center[0], "OASIS circle center") ||
        !scale_coordinate(center[1], center[1], "OASIS circle center"))
        return false;
    if (radius < 0) {
        errors->error("OASIS circle radius exceeds the supported range");
        return false;
    }
    if (!scale_coordinate(radius, radius, "OASIS circle radius")) return false;
    if (!checked_range_fits(center[0], center[1], radius, *errors)) return false;
    if (compaction_enabled)
        return add_shape_origin(cell, ShapeKey{false, true, layer, Contour{Point{radius, 0}}, properties, {}}, center);
    auto circle = std::make_shared<Circle>(center, Point{radius, radius}, Point{0, 0}, Vec2{0.0, 0.0}, 0.0, 0);
    circle->set_properties(properties);
    add_structure(cell, layer, std::move(circle));
    return true;
}

}  // namespace zelk::layout
