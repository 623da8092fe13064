// Geometric operations of a path: the sections move themselves; profiles
// follow the scaling only with the profile flag, and reflections negate the
// offsets because an offset points to the left of the direction of travel.
#include <cmath>
#include <numbers>

#include "geometry/Transform.hpp"
#include "path/Path.hpp"

namespace zelk {

namespace {

Point difference(const Point& a, const Point& b) {
    Point r;
    if (__builtin_sub_overflow(a[0], b[0], &r[0])) r[0] = a[0] > 0 ? INT64_MAX : INT64_MIN;
    if (__builtin_sub_overflow(a[1], b[1], &r[1])) r[1] = a[1] > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

Point sum(const Point& a, const Point& b) {
    Point r;
    // A sum overflows only when both terms have the same sign, so the sign of b alone picks the
    // limit: INT64_MAX for two positive terms, INT64_MIN for two negative ones.
    if (__builtin_add_overflow(a[0], b[0], &r[0])) r[0] = b[0] > 0 ? INT64_MAX : INT64_MIN;
    if (__builtin_add_overflow(a[1], b[1], &r[1])) r[1] = b[1] > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// The product is taken in double, so values beyond 2^53 can lose their lowest bits even with a
// factor of 1.
int64_t scaled(int64_t value, double factor) { return round_to_int64(static_cast<double>(value) * factor); }

// INT64_MIN has no positive counterpart in 64 bits and negating it would be undefined, so it
// becomes INT64_MAX, one less than the exact result.
int64_t negated(int64_t value) { return value == INT64_MIN ? INT64_MAX : -value; }

Point negated(const Point& p) { return {negated(p[0]), negated(p[1])}; }

}  // namespace

// A point is reflected across the x axis, scaled, rotated and then translated. The stored end
// position, width and offset are changed alongside the sections and must stay in step with them,
// since they are not recomputed from the sections here.
void Path::transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                     const Settings& settings, ErrorHandler&) {
    clear_caches();
    // A factor of 1 would leave the profiles as they are, so they are neither copied nor scaled
    // for it.
    const bool profiles = scale_profile_ && scaling != 1.0;
    for (auto& section : path_sections_) {
        // Profiles are held by shared pointers and scaled in place. own_profiles has to come
        // first, or the change could reach other holders of the same profile, and a profile used
        // by two sections could be scaled twice.
        if (x_reflection || profiles) section->own_profiles();
        if (x_reflection) section->offset->scale(-1.0);
        if (profiles) {
            section->width->scale(scaling);
            section->offset->scale(scaling);
        }
        section->transform(translation, x_reflection, rotation, scaling, settings.tolerance);
    }
    // transform_point takes the reflection last, whereas the sections' transform takes it right
    // after the translation.
    end_position_ = transform_point(end_position_, translation, rotation, scaling, x_reflection);
    if (profiles) {
        end_width_ = scaled(end_width_, scaling);
        end_offset_ = scaled(end_offset_, scaling);
    }
    if (x_reflection) end_offset_ = negated(end_offset_);
}

// Moving a path changes neither width nor offset, so the profiles can stay shared.
void Path::translate(const Point& translation, const Settings& settings, ErrorHandler&) {
    clear_caches();
    for (auto& section : path_sections_) section->transform(translation, false, 0.0, 1.0, settings.tolerance);
    end_position_ = sum(end_position_, translation);
}

// The rotation is in degrees, counterclockwise. Around a centre other than the origin, each
// section is first moved so that the centre lies at the origin, then rotated and moved back. With
// centre (10, 0) and 90 degrees, (30, 0) becomes (20, 0), then (0, 20), then (10, 20).
void Path::rotate(double rotation, const Point& center, const Settings& settings, ErrorHandler&) {
    clear_caches();
    const bool at_origin = center[0] == 0 && center[1] == 0;
    for (auto& section : path_sections_) {
        if (at_origin) {
            section->transform({0, 0}, false, rotation, 1.0, settings.tolerance);
        } else {
            section->transform(negated(center), false, 0.0, 1.0, settings.tolerance);
            section->transform(center, false, rotation, 1.0, settings.tolerance);
        }
    }
    end_position_ = transform_point(difference(end_position_, center), center, rotation, 1.0, false);
}

void Path::scale(double scaling, const Point& center, const Settings& settings, ErrorHandler&) {
    clear_caches();
    const bool at_origin = center[0] == 0 && center[1] == 0;
    for (auto& section : path_sections_) {
        // The profiles follow the factor only with the flag; without it the path grows along its
        // spine and keeps its width.
        if (scale_profile_) {
            section->own_profiles();
            section->width->scale(scaling);
            section->offset->scale(scaling);
        }
        if (at_origin) {
            section->transform({0, 0}, false, 0.0, scaling, settings.tolerance);
        } else {
            section->transform(negated(center), false, 0.0, 1.0, settings.tolerance);
            section->transform(center, false, 0.0, scaling, settings.tolerance);
        }
    }
    // The end point takes the sections' route: with centre (10, 0) and factor 2, (30, 0) becomes
    // (20, 0), then (40, 0), then (50, 0).
    end_position_ = transform_point(difference(end_position_, center), center, 0.0, scaling, false);
    if (scale_profile_) {
        end_width_ = scaled(end_width_, scaling);
        end_offset_ = scaled(end_offset_, scaling);
    }
}

void Path::mirror(const Point& axis_end, const Point& axis_origin, const Settings& settings, ErrorHandler&) {
    clear_caches();
    const Point d = difference(axis_end, axis_origin);
    // Two equal points give no axis direction, so the path is left as it is.
    if (d[0] == 0 && d[1] == 0) return;
    const double theta =
        std::atan2(static_cast<double>(d[1]), static_cast<double>(d[0])) * 180.0 / std::numbers::pi;
    for (auto& section : path_sections_) {
        section->own_profiles();
        section->offset->scale(-1.0);
        section->transform(negated(axis_origin), false, 0.0, 1.0, settings.tolerance);
        // A horizontal axis needs only the move to the origin and the reflection. Skipping the
        // rotation also spares the points a needless rounding step, and covers an axis pointing
        // left, where theta would be 180.
        if (d[1] == 0) {
            section->transform(axis_origin, true, 0.0, 1.0, settings.tolerance);
        } else {
            // Turning by -theta lays the axis on the x axis, where the reflection applies, and
            // turning by theta puts it back. For an axis from (0, 0) to (0, 10), theta is 90 and
            // (3, 4) becomes (4, -3), then (4, 3), then (-3, 4).
            section->transform({0, 0}, false, -theta, 1.0, settings.tolerance);
            section->transform(axis_origin, true, theta, 1.0, settings.tolerance);
        }
    }
    const Point relative = difference(end_position_, axis_origin);
    if (d[1] == 0) {
        end_position_ = transform_point(relative, axis_origin, 0.0, 1.0, true);
    } else {
        const Point p = transform_point(relative, {0, 0}, -theta, 1.0, false);
        end_position_ = transform_point(p, axis_origin, theta, 1.0, true);
    }
    // The side the offset lies on changes with the reflection; the end width does not.
    end_offset_ = negated(end_offset_);
}

}  // namespace zelk
