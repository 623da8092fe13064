/*
 * Extends a path at its current end, either by appending a straight, elliptical, Euler, Bezier or
 * parametric section or by growing the last straight section in place. A builder validates its
 * numbers, lets prepare_section settle the width and offset profiles, constructs the section from
 * end_position_, and stores the new end for the next call. Curved sections get that end from
 * append_curved, which evaluates the finished section, while straight ones take it from their
 * points. turn and turn_to derive arc angles from the path's present direction and delegate to the
 * arc builders. The builders share end_position_, end_width_, end_offset_ and path_sections_, so
 * the order of calls shapes the path, and failures are reported through the ErrorHandler.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "geometry/Transform.hpp"
#include "object/Expression.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/Path.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

// The builders pass angles to sections in degrees, while std::atan2 works in radians, so its
// results are multiplied by this.
constexpr double to_degrees = 180.0 / std::numbers::pi;
// A double cannot hold 2^63 - 1, so this literal rounds up to 2^63. Comparisons against it must
// stay strict: a magnitude below 2^63 converts to int64_t, while 2^63 itself does not.
constexpr double coordinate_limit = 9223372036854775807.0;

const char* const radius_message = "Path radius must be positive.";
const char* const angle_message = "Path angles and Euler fraction must be finite.";
const char* const range_message = "Path coordinates exceed the 64-bit range.";

bool finite(double a, double b = 0.0, double c = 0.0) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// The sum in out is meaningful only when this returns true: the builtin stores the wrapped value
// on overflow, and a failed x skips y. out may be the same point as a or b, because each
// coordinate is read before its own sum is written.
bool add_checked(const Point& a, const Point& b, Point& out) {
    return !__builtin_add_overflow(a[0], b[0], &out[0]) && !__builtin_add_overflow(a[1], b[1], &out[1]);
}

// Adds the origin to every point; false when some sum leaves the 64-bit range.
bool make_absolute(Contour& points, const Point& origin) {
    // A failure part way leaves the earlier points already shifted. Callers pass their own
    // by-value copy and drop it on false, so the path is not touched.
    for (Point& p : points)
        if (!add_checked(p, origin, p)) return false;
    return true;
}

// The sum is widened first so that the largest uint32_t does not wrap to zero: 4294967295 gives
// 2147483648. Small odd counts round up, 5 to 3, so two halves together never fall below the
// whole.
uint32_t half_rounded_up(uint32_t value) { return static_cast<uint32_t>((uint64_t(value) + 1) / 2); }

// The checks of a turn of `turning_angle` degrees and its start and end
// angles about the centre, from the path's direction; false with the error.
bool turn_angles(Path& path, int64_t radius, double turning_angle, double euler_fraction, Path::Profile& width,
                 Path::Profile& offset, double& initial, double& final, ErrorHandler& error) {
    if (radius <= 0) {
        error.error(radius_message);
        return false;
    }
    if (!finite(turning_angle, euler_fraction)) {
        error.error(angle_message);
        return false;
    }
    // This fills null profiles before the delegated builder runs. That builder prepares again,
    // finds both profiles set, and stores the same end values a second time.
    if (!path.prepare_section(width, offset, error)) return false;
    Vec2 direction;
    if (!path.current_direction(direction, error)) return false;
    // The start lies a quarter turn from the heading as seen from the centre: behind it for a left
    // turn, ahead of it for a right turn. Heading along +x, a turn of 90 runs from -90 to 0 and a
    // turn of -90 runs from 90 to 0. Only the angle of the direction counts, so it needs no
    // normalizing.
    initial = std::atan2(direction[1], direction[0]) * to_degrees + (turning_angle >= 0.0 ? -90.0 : 90.0);
    final = initial + turning_angle;
    return true;
}

}  // namespace

template <typename T, typename... Arguments>
std::shared_ptr<T> Path::make_pooled(Arguments&&... arguments) {
    // The first section and its profiles come from the heap: most paths of
    // a loaded layout hold one section, and a pool of their own would cost
    // them more than the section.
    if (path_sections_.empty() && !(extra_ && extra_->section_pool))
        return std::make_shared<T>(std::forward<Arguments>(arguments)...);
    // From here on the pool is used. It is created on first need and kept in extra_, so once it
    // exists even a path without sections allocates from it.
    if (!extra_) extra_ = std::make_unique<Extra>();
    std::optional<SharedSectionPool::Holder>& pool = extra_->section_pool;
    if (!pool) pool.emplace(SharedSectionPool::make());
    // std::allocate_shared keeps a copy of the allocator in the control block and releases the
    // object through it, so object and count share one pooled allocation.
    return std::allocate_shared<T>(SectionAllocator<T>(pool->get()), std::forward<Arguments>(arguments)...);
}

// Makes both profiles non-null and records their values at the end of the coming section in
// end_width_ and end_offset_, from which a later call with a null profile continues. Builders call
// it before they construct a section, since the section takes the settled profiles. A failing
// width stops it before the offset is looked at.
bool Path::prepare_section(Profile& width, Profile& offset, ErrorHandler& error) {
    // Cached results describe the path as it was, so they go before any change, even if a later
    // check then rejects the section.
    clear_caches();
    auto settle = [&](Profile& profile, int64_t& end_value) {
        if (!profile) {
            // A missing profile holds the previous end value: after a taper ending at 250, the
            // next section without a width is 250 throughout.
            profile = make_pooled<ConstantPathInterpolator>(end_value);
            return true;
        }
        double value = 0.0, derivative = 0.0;
        profile->evaluate(1.0, value, derivative, error);
        if (error.has_error()) return false;
        // Written as a negated less-than so that NaN, for which every comparison is false, is
        // rejected along with infinities and values too large for the conversion below.
        if (!(std::abs(value) < coordinate_limit)) {
            error.error("Path width and offset must be finite and within the 64-bit range.");
            return false;
        }
        end_value = round_to_int64(value);
        return true;
    };
    return settle(width, end_width_) && settle(offset, end_offset_);
}

// Yields the gradient at the end of the last section, or +x for a path without sections. The
// vector is not normalized here: turn_angles takes only its angle, and s_bend scales it itself.
bool Path::current_direction(Vec2& direction, ErrorHandler& error) {
    if (path_sections_.empty()) {
        direction = {1.0, 0.0};
        return true;
    }
    PathSection& last = *path_sections_.back();
    Vec2 position;
    double w, o;
    last.evaluate(last.size, 0.0, 1.0, position, direction, w, o, nullptr, error);
    return !error.has_error();
}

// Evaluates the finished section at its end and makes that point, rounded and snapped, the start
// of the next section. End points asked for by arc_to and its like are therefore not stored
// directly. False has two outcomes, which s_bend tells apart: an evaluation error still appends
// the section but leaves end_position_ alone, while an unusable end point appends nothing.
bool Path::append_curved(std::shared_ptr<PathSection> section, int64_t grid, ErrorHandler& error) {
    Vec2 end{0.0, 0.0}, gradient;
    double w, o;
    section->evaluate(section->size, 0.0, 0.0, end, gradient, w, o, nullptr, error);
    if (error.has_error()) {
        path_sections_.push_back(std::move(section));
        return false;
    }
    // The negated comparison also catches NaN. The message then separates a finite but too distant
    // end from one that has no value at all.
    if (!(std::abs(end[0]) < coordinate_limit && std::abs(end[1]) < coordinate_limit)) {
        // A zero turn with Euler transitions, for one, has no defined shape.
        error.error(std::isfinite(end[0]) && std::isfinite(end[1]) ? range_message
                                                                     : "Path section has no finite end point.");
        return false;
    }
    path_sections_.push_back(std::move(section));
    end_position_ = snap_to_half_grid(Point{round_to_int64(end[0]), round_to_int64(end[1])}, grid);
    return true;
}

// Returns the last section if new points can join it without changing its look, or null if a new
// section is needed. Joins must match and both existing profiles must be constant, because a
// varying one would be stretched over the added length. A null argument means "carry on as before"
// and matches any constant. The pointer stays owned by path_sections_.
SegmentPathSection* Path::mergeable_segment(bool round_joins, double join_limit, const Profile& width,
                                            const Profile& offset) const {
    if (path_sections_.empty() || path_sections_.back()->variant != PathSection::segment) return nullptr;
    auto* last = static_cast<SegmentPathSection*>(path_sections_.back().get());
    // The builders make no sections with the corners of layout elements.
    if (last->bevel_join_limit != join_limit || last->round_joins != round_joins || last->element_joins)
        return nullptr;
    if (last->width->variant != PathInterpolator::constant || last->offset->variant != PathInterpolator::constant)
        return nullptr;
    if (width && !interpolators_equal(*width, *last->width)) return nullptr;
    if (offset && !interpolators_equal(*offset, *last->offset)) return nullptr;
    return last;
}

// Relative points are all offsets from the end the path had on entry, not from one another: from
// (10, 0), the points (5, 0) and (5, 5) become (15, 0) and (15, 5).
void Path::segment(Contour points, bool relative, bool round_joins, uint32_t min_evals, uint32_t max_evals,
                   double join_limit, Profile width, Profile offset, ErrorHandler& error) {
    if (relative && !make_absolute(points, end_position_)) {
        error.error(range_message);
        return;
    }
    if (SegmentPathSection* last = mergeable_segment(round_joins, join_limit, width, offset)) {
        // The section's own profiles are passed as local copies because prepare_section takes
        // references. Being non-null they are not replaced; the call clears the caches and
        // refreshes the stored end values.
        Profile w = last->width, o = last->offset;
        prepare_section(w, o, error);
        // Each added point counts as at least one evaluation: 3 points with min_evals 2 add 3. The
        // comparison is made in 64 bits before narrowing.
        const uint32_t added = static_cast<uint32_t>(std::max<uint64_t>(points.size(), min_evals));
        Contour& vertices = last->vertices;
        // repeat_free equals the vertex count only while the whole list is known to hold no
        // repeats. Any code that changes vertices must keep it in step, or this shortcut would
        // leave repeats in place.
        if (!vertices.empty() && last->repeat_free == vertices.size()) {
            // What removing repeats from the whole list gives, without
            // walking the vertices already free of them: long paths are
            // built a segment at a time.
            for (const Point& p : points)
                if (p != vertices.back()) vertices.push_back(p);
            // A last vertex equal to the first counts as a repeat too. One removal is enough,
            // since neighbours differ and the vertex before it cannot equal the first as well. The
            // size test keeps a lone vertex, which trivially equals itself.
            if (vertices.size() >= 2 && vertices.back() == vertices.front()) vertices.pop_back();
        } else {
            vertices.insert(vertices.end(), points.begin(), points.end());
            remove_repeated_vertices(vertices);
        }
        last->repeat_free = vertices.size();
        // The parameter range counts the pieces between vertices, so 3 vertices give 2.0.
        // current_direction evaluates at this value to reach the end.
        last->size = static_cast<double>(last->vertices.size()) - 1.0;
        last->min_evals += added;
        last->max_evals = std::max(last->max_evals, max_evals);
        end_position_ = last->vertices.back();
        return;
    }
    if (!prepare_section(width, offset, error)) return;
    // The current end becomes the first vertex, so a first point equal to it collapses in the
    // cleanup below. If fewer than two vertices remain there is no line to draw and no section is
    // added.
    points.insert(points.begin(), end_position_);
    remove_repeated_vertices(points);
    if (points.size() < 2) return;
    end_position_ = points.back();
    auto section = make_pooled<SegmentPathSection>(std::move(points), join_limit, round_joins, min_evals, max_evals,
                                                   std::move(width), std::move(offset));
    section->repeat_free = section->vertices.size();
    path_sections_.push_back(std::move(section));
}

void Path::segment_to(const Point& endpoint, bool relative, bool round_joins, uint32_t min_evals, double join_limit,
                      uint32_t max_evals, Profile width, Profile offset, ErrorHandler& error) {
    Point target = endpoint;
    if (relative && !add_checked(endpoint, end_position_, target)) {
        error.error(range_message);
        return;
    }
    // A zero-length step returns before the profiles are prepared, so a width or offset given with
    // it has no effect on the path.
    if (target == end_position_) return;
    if (SegmentPathSection* last = mergeable_segment(round_joins, join_limit, width, offset)) {
        Profile w = last->width, o = last->offset;
        prepare_section(w, o, error);
        last->size += 1.0;
        // One vertex adds one piece, so zero requested evaluations still count as one. The maximum
        // is not summed but kept at the larger of the two.
        last->min_evals += min_evals == 0 ? 1 : min_evals;
        last->max_evals = std::max(last->max_evals, max_evals);
        // This must be worked out before the push, as it compares against the old count and the
        // old last vertex. Storing 0 for a list not known to be free of repeats makes a later
        // segment call clean the whole list.
        const bool free = last->repeat_free == last->vertices.size() && !last->vertices.empty() &&
                          last->vertices.back() != target;
        last->vertices.push_back(target);
        last->repeat_free = free ? last->vertices.size() : 0;
        end_position_ = target;
        return;
    }
    if (!prepare_section(width, offset, error)) return;
    auto section = make_pooled<SegmentPathSection>(Contour{end_position_, target}, join_limit, round_joins,
                                                   min_evals, max_evals, std::move(width), std::move(offset));
    // Both vertices are known to differ, because a target equal to end_position_ has already
    // returned.
    section->repeat_free = 2;
    path_sections_.push_back(std::move(section));
    // Updated last, since the first vertex above is read from the old end.
    end_position_ = target;
}

void Path::arc(int64_t radius_x, int64_t radius_y, uint32_t min_evals, uint32_t max_evals, double initial_angle,
               double final_angle, double rotation, Profile width, Profile offset, const Settings& settings,
               ErrorHandler& error) {
    if (radius_x <= 0 || radius_y <= 0) return error.error(radius_message);
    if (!finite(initial_angle, final_angle, rotation)) return error.error(angle_message);
    if (!prepare_section(width, offset, error)) return;
    // The arc starts at end_position_, and its end follows from the radii, angles and rotation
    // when append_curved evaluates it.
    append_curved(make_pooled<ArcPathSection>(end_position_, Point{radius_x, radius_y}, min_evals, initial_angle,
                                              final_angle, rotation, max_evals, std::move(width), std::move(offset),
                                              settings.tolerance),
                  settings.grid, error);
}

void Path::arc_to(const Point& endpoint, int64_t radius_x, int64_t radius_y, uint32_t min_evals,
                  uint32_t max_evals, double initial_angle, double final_angle, double rotation, Profile width,
                  Profile offset, const Settings& settings, ErrorHandler& error) {
    if (radius_x <= 0 || radius_y <= 0) return error.error(radius_message);
    if (!finite(initial_angle, final_angle, rotation)) return error.error(angle_message);
    if (!prepare_section(width, offset, error)) return;
    append_curved(make_pooled<ArcPathSection>(endpoint, end_position_, Point{radius_x, radius_y}, min_evals,
                                              initial_angle, final_angle, rotation, max_evals, std::move(width),
                                              std::move(offset), settings.tolerance),
                  settings.grid, error);
}

void Path::euler_arc(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                     double initial_angle, double final_angle, double euler_fraction, const Settings& settings,
                     ErrorHandler& error) {
    if (radius <= 0) return error.error(radius_message);
    if (!finite(initial_angle, final_angle, euler_fraction)) return error.error(angle_message);
    if (!prepare_section(width, offset, error)) return;
    // Constructor errors are collected apart from the caller's handler, so a section that could
    // not be built is dropped here with its message passed on, before append_curved could add it.
    ErrorHandler construction;
    auto section = std::make_shared<EulerPathSection>(end_position_, radius, initial_angle, final_angle,
                                                      euler_fraction, min_evals, max_evals, std::move(width),
                                                      std::move(offset), construction);
    if (construction.has_error()) return error.error(construction.message);
    append_curved(std::move(section), settings.grid, error);
}

void Path::euler_arc_to(const Point& endpoint, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                        double initial_angle, double final_angle, double euler_fraction, Profile width,
                        Profile offset, const Settings& settings, ErrorHandler& error) {
    if (radius <= 0) return error.error(radius_message);
    if (!finite(initial_angle, final_angle, euler_fraction)) return error.error(angle_message);
    // Must precede the construction below, which moves both profiles into the section and so needs
    // them already settled.
    if (!prepare_section(width, offset, error)) return;
    ErrorHandler construction;
    auto section = std::make_shared<EulerPathSection>(endpoint, end_position_, radius, initial_angle, final_angle,
                                                      euler_fraction, min_evals, max_evals, std::move(width),
                                                      std::move(offset), construction);
    if (construction.has_error()) return error.error(construction.message);
    append_curved(std::move(section), settings.grid, error);
}

void Path::turn(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                double turning_angle, double euler_fraction, const Settings& settings, ErrorHandler& error) {
    double initial, final;
    if (!turn_angles(*this, radius, turning_angle, euler_fraction, width, offset, initial, final, error)) return;
    // Only a positive fraction gives Euler transitions; zero or less gives a plain circular arc.
    // From the origin heading along +x, radius 10 and a turn of 90 run from -90 to 0 about (0, 10)
    // and end at (10, 10).
    if (euler_fraction > 0.0)
        euler_arc(radius, min_evals, max_evals, std::move(width), std::move(offset), initial, final, euler_fraction,
                  settings, error);
    else
        arc(radius, radius, min_evals, max_evals, initial, final, 0.0, std::move(width), std::move(offset), settings,
            error);
}

void Path::turn_to(const Point& endpoint, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                   double turning_angle, double euler_fraction, Profile width, Profile offset,
                   const Settings& settings, ErrorHandler& error) {
    double initial, final;
    if (!turn_angles(*this, radius, turning_angle, euler_fraction, width, offset, initial, final, error)) return;
    // The endpoint is passed on as given, with no relative form, and the same test on the fraction
    // picks the kind of arc.
    if (euler_fraction > 0.0)
        euler_arc_to(endpoint, radius, min_evals, max_evals, initial, final, euler_fraction, std::move(width),
                     std::move(offset), settings, error);
    else
        arc_to(endpoint, radius, radius, min_evals, max_evals, initial, final, 0.0, std::move(width),
               std::move(offset), settings, error);
}

// Joins the current end to the endpoint with two bends of equal radius and opposite turn that meet
// half way, so the path leaves in the direction it arrived. The bends use the radius and angles
// solved from the displacement, split into a part along the direction and a part across it.
void Path::s_bend(const Point& endpoint, bool relative, const std::optional<Vec2>& direction, uint32_t min_evals,
                  double euler_fraction, uint32_t max_evals, Profile width, Profile offset, const Settings& settings,
                  ErrorHandler& error) {
    if (!std::isfinite(euler_fraction)) return error.error(angle_message);
    if (!prepare_section(width, offset, error)) return;
    const Vec2 start{static_cast<double>(end_position_[0]), static_cast<double>(end_position_[1])};
    const Vec2 d = relative ? Vec2{static_cast<double>(endpoint[0]), static_cast<double>(endpoint[1])}
                            : Vec2{static_cast<double>(endpoint[0]), static_cast<double>(endpoint[1])} - start;
    if (d[0] == 0.0 && d[1] == 0.0) return;
    Vec2 dir;
    if (direction) {
        dir = *direction;
    } else if (!current_direction(dir, error)) {
        return;
    }
    double length = std::hypot(dir[0], dir[1]);
    // Scales to unit length so that the projections below are true distances. A direction that is
    // practically zero is left alone to avoid dividing by it.
    if (!(length < 1e-16)) dir *= 1.0 / length;
    const double c = dir[0], s = dir[1];
    bool clamped = false;
    // Dot and cross product with the direction: for +x and a displacement of (100, 40), along is
    // 100 and lateral 40. A positive lateral lies to the left. The endpoint must lie ahead, so
    // along has to be positive.
    const int64_t along = round_to_int64(c * d[0] + s * d[1], clamped);
    const int64_t lateral = round_to_int64(c * d[1] - s * d[0], clamped);
    if (along <= 0) return error.error("Invalid S bend endpoint.");
    if (clamped) return error.error(range_message);

    // Both halves must reach the target inside the coordinate range.
    Point displacement, target;
    if (relative)
        displacement = endpoint;
    else if (__builtin_sub_overflow(endpoint[0], end_position_[0], &displacement[0]) ||
             __builtin_sub_overflow(endpoint[1], end_position_[1], &displacement[1]))
        return error.error(range_message);
    if (!add_checked(end_position_, displacement, target)) return error.error(range_message);

    // Each bend turns by phi, twice the angle of the chord. With along and lateral both 100, phi
    // is 90 degrees and the radius 100 * 0.5 / 1 = 50, so the first bend covers (50, 50) and the
    // second the rest.
    const double phi = 2.0 * std::atan2(static_cast<double>(lateral), static_cast<double>(along));
    const double phi_degrees = phi * to_degrees;
    // An endpoint straight ahead has lateral 0 and phi 0, which would divide by zero in the
    // radius. The bend becomes one plain segment over the whole displacement, passed as relative.
    if (std::abs(phi_degrees) < 1e-16 || std::abs(std::sin(phi)) < 1e-16) {
        segment_to(displacement, true, false, min_evals, -1.0, max_evals, std::move(width), std::move(offset), error);
        return;
    }
    const double theta0 = std::atan2(s, c) * to_degrees + (phi_degrees < 0.0 ? 90.0 : -90.0);
    const int64_t radius = round_to_int64(static_cast<double>(along) * 0.5 / std::abs(std::sin(phi)), clamped);
    if (clamped) return error.error(range_message);
    // Integer halves truncate toward zero, so a displacement of 5 splits into 2 and 3. The sums
    // cannot overflow, because the middle lies between the end and the target, which was checked
    // above.
    const Point middle{end_position_[0] + displacement[0] / 2, end_position_[1] + displacement[1] / 2};

    // The given profiles span the whole S, so each bend gets its own half, and width and offset
    // meet at the middle. The dereference relies on prepare_section having replaced null profiles.
    auto w0 = std::make_shared<SlicePathInterpolator>(*width, 0.0, 0.5);
    auto w1 = std::make_shared<SlicePathInterpolator>(*width, 0.5, 1.0);
    auto o0 = std::make_shared<SlicePathInterpolator>(*offset, 0.0, 0.5);
    auto o1 = std::make_shared<SlicePathInterpolator>(*offset, 0.5, 1.0);
    const uint32_t min_half = half_rounded_up(min_evals), max_half = half_rounded_up(max_evals);

    std::shared_ptr<PathSection> first, second;
    if (euler_fraction > 0.0) {
        ErrorHandler construction;
        first = std::make_shared<EulerPathSection>(middle, end_position_, radius, theta0, theta0 + phi_degrees,
                                                   euler_fraction, min_half, max_half, w0, o0, construction);
        // The second bend runs back through the same angles seen from the opposite side. In the
        // 100 by 100 case the first goes from -90 to 0 and the second from 180 to 90, so the
        // directions agree at the middle.
        second = std::make_shared<EulerPathSection>(target, middle, radius, theta0 + phi_degrees + 180.0,
                                                    theta0 + 180.0, euler_fraction, min_half, max_half, w1, o1,
                                                    construction);
        if (construction.has_error()) return error.error(construction.message);
    } else {
        first = std::make_shared<ArcPathSection>(middle, end_position_, Point{radius, radius}, min_half, theta0,
                                                 theta0 + phi_degrees, 0.0, max_half, w0, o0, settings.tolerance);
        second = std::make_shared<ArcPathSection>(target, middle, Point{radius, radius}, min_half,
                                                  theta0 + phi_degrees + 180.0, theta0 + 180.0, 0.0, max_half, w1,
                                                  o1, settings.tolerance);
    }
    // Remembers the first bend after its pointer is moved away. If it is still last when
    // append_curved fails, the second bend was refused and the first is taken out too; after an
    // evaluation error the second is last and both stay.
    const PathSection* first_bend = first.get();
    // Pushed directly rather than through append_curved, so end_position_ is set only once, from
    // the end of the second bend.
    path_sections_.push_back(std::move(first));
    // An end out of range appends neither bend.
    if (!append_curved(std::move(second), settings.grid, error) && path_sections_.back().get() == first_bend)
        path_sections_.pop_back();
}

void Path::bezier(Contour controls, bool relative, uint32_t min_evals, uint32_t max_evals, Profile width,
                  Profile offset, const Settings& settings, ErrorHandler& error) {
    if (!prepare_section(width, offset, error)) return;
    if (relative && !make_absolute(controls, end_position_)) return error.error(range_message);
    // The curve's first control point is the current end, so three given points make a curve of
    // four. This must follow make_absolute, or the start would be shifted by itself.
    controls.insert(controls.begin(), end_position_);
    append_curved(std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                      std::move(offset)),
                  settings.grid, error);
}

void Path::parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                      Profile width, Profile offset, const Settings& settings, ErrorHandler& error) {
    if (!prepare_section(width, offset, error)) return;
    // The origin shifts a relative curve to the current end; a zero origin leaves an absolute one
    // in its own coordinates.
    Vec2 origin{0.0, 0.0};
    if (relative) origin = {static_cast<double>(end_position_[0]), static_cast<double>(end_position_[1])};
    append_curved(std::make_shared<ParametricPathSection>(expression, false, min_evals, max_evals, std::move(width),
                                                          std::move(offset), origin, 0.0, 1.0),
                  settings.grid, error);
}

}  // namespace zelk
