// Route sections placed between grid states: bends, S bends and markers.
#include <cstdlib>

#include "component/Component.hpp"
#include "routing/OpticalRouter.hpp"

namespace zelk {

namespace {

// The subtraction is done in 128 bits because two int64_t values can lie up to 2^64 - 1 apart;
// anything above INT64_MAX is capped to it.
int64_t distance(int64_t a, int64_t b) {
    const __int128 d = static_cast<__int128>(a) - b;
    const __int128 m = d < 0 ? -d : d;
    return m > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m);
}

}  // namespace

// Works on a copy of the stamp's reference, so one stamp can serve many bends. The copy is moved
// to the corner of the bend, turned to the axis direction and mirrored where the turn goes the
// other way.
void OpticalRouter::place_bend(std::shared_ptr<Reference>& out, const ComponentStamp<2>& stamp,
                               int32_t from_direction, int32_t to_direction, const Point& from_point,
                               const Point& to_point, bool ninety) const {
    int32_t a = from_direction;
    Point p = from_point, q = to_point;
    // A 45-degree bend leaving a diagonal is placed as if travelled backwards,
    // from its axis end.
    if (!is_axis_direction(a)) {
        // Going from 45 to 0 becomes a bend travelled in direction 180 that starts at to_point.
        // After this step a is an axis direction whenever to_direction is one, which the switch
        // below relies on.
        a = normalize_direction(int64_t(to_direction) + 180);
        std::swap(p, q);
    }
    auto reference = std::make_shared<Reference>(stamp.reference);
    // The translation is the corner where the entry line through p meets the exit line through q.
    // For a right angle that is just (q[0], p[1]) or (p[0], q[1]). For 45 degrees it is pulled
    // back by the sideways distance: direction 0 from (0, 0) to (30, 10) gives f = 10 and the
    // corner (20, 0).
    const int64_t f = ninety ? 0 : distance(p[1], q[1]);
    const int64_t g = ninety ? 0 : distance(p[0], q[0]);
    Point translation{0, 0};
    bool reflect = false;
    switch (a) {
        case 0:
            translation = {q[0] - f, p[1]};
            // In all four cases the stamp is mirrored when q lies to the right of the travel
            // direction, with x to the right and y up.
            reflect = q[1] < p[1];
            break;
        case 90:
            translation = {p[0], q[1] - g};
            reflect = p[0] < q[0];
            break;
        case 180:
            translation = {q[0] + f, p[1]};
            reflect = p[1] < q[1];
            break;
        default:
            translation = {p[0], q[1] + g};
            reflect = q[0] < p[0];
            break;
    }
    ErrorHandler local;
    reference->transform(translation, reflect, static_cast<double>(a), 1.0, local);
    out = std::move(reference);
}

// The start point alone fixes the position; the end point just decides the mirroring, which again
// happens when it lies to the right of the travel direction.
void OpticalRouter::place_s_bend(std::shared_ptr<Reference>& out, const ComponentStamp<2>& stamp, int32_t direction,
                                 const Point& start, const Point& end) const {
    auto reference = std::make_shared<Reference>(stamp.reference);
    bool reflect = false;
    bool placed = true;
    switch (direction) {
        case 0:
            reflect = end[1] < start[1];
            break;
        case 90:
            reflect = start[0] < end[0];
            break;
        case 180:
            reflect = start[1] < end[1];
            break;
        case 270:
            reflect = end[0] < start[0];
            break;
        default:
            // For a direction off the axes the copy keeps the placement of the stamp, and out is
            // still set.
            placed = false;
    }
    if (placed) {
        ErrorHandler local;
        reference->transform(start, reflect, static_cast<double>(direction), 1.0, local);
    }
    out = std::move(reference);
}

// On false the caller's stamp is left untouched.
bool OpticalRouter::copy_s_bend_stamp(int64_t offset, ComponentStamp<2>& stamp) {
    const ComponentStamp<2>* found = s_bend_stamp(offset);
    if (!found) return false;
    stamp = *found;
    return true;
}

void OpticalRouter::make_s_bend(std::shared_ptr<Reference>& out, int32_t direction, int64_t offset,
                                const Point& start, const Point& end) {
    // Cleared first, so a caller sees null and not an old reference when there is no stamp for the
    // offset.
    out.reset();
    const ComponentStamp<2>* stamp = s_bend_stamp(offset);
    if (stamp) place_s_bend(out, *stamp, direction, start, end);
}

// The factory is asked for the absolute offset, so -250 and 250 request the same S bend; the side
// is chosen later by mirroring. INT64_MIN is refused because its negation does not fit in int64_t.
std::shared_ptr<Component> OpticalRouter::s_bend_component(int64_t offset) const {
    if (!s_bend_from_offset) return nullptr;
    if (offset == INT64_MIN) return nullptr;
    return s_bend_from_offset(offset < 0 ? -offset : offset);
}

}  // namespace zelk
