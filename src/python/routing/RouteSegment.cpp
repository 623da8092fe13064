// One leg of a manhattan route between two cursor ports: which straights,
// quarter bends and S bends to place at either end, then the same on the
// remaining gap until the leg closes.
#include <cmath>
#include <cstdlib>

#include "object/ErrorConversion.hpp"
#include "routing/RouteSections.hpp"

namespace zelk::python {

namespace {

// Every leg closes within three continuations when the sections have their
// nominal geometry; cursors that share their centre facing apart never do.
constexpr int max_continuations = 12;

constexpr const char* non_manhattan_message = "Internal routing received non-manhattan port direction.";

// Maps a multiple of 90 degrees to 0 to 3: 450 gives 1 and -90 gives 3. Other angles return false
// and leave the output untouched; the negated comparison also rejects NaN.
bool quadrant_of(double direction, int& quadrant) {
    const double turns = std::round(direction / 90);
    if (!(std::fabs(turns * 90 - direction) < 1e-16)) return false;
    quadrant = static_cast<int>(std::fmod(turns, 4.0));
    if (quadrant < 0) quadrant += 4;
    return true;
}

// Components of `d` along quadrant q (forward) and q + 1 (left).
int64_t along(const Point& d, int q) {
    // The mask lets callers pass q + 1 without wrapping. For d = (30, -20) and q = 3, forward is
    // 20 and left is quadrant 4, taken as 0, which gives 30.
    switch (q & 3) {
        case 0:
            return d[0];
        case 1:
            return d[1];
        case 2:
            return -d[0];
        default:
            return -d[1];
    }
}

// Data shared by all continuations of one leg. It holds references to the caller's sections and
// bends, so it must not outlive the call, and the grid must not be zero because lengths are
// divided by it.
struct Leg {
    RouteSections& sections;
    const std::shared_ptr<Component>& left;
    const std::shared_ptr<Component>& right;
    int64_t radius;
    int64_t grid;

    // grid * ceil(x / grid).
    int64_t grid_ceil(double x) const { return static_cast<int64_t>(std::ceil(x / static_cast<double>(grid))) * grid; }
    // Length of an S bend of two arcs of the radius shifting sideways by h.
    double s_length(double h) const { return std::sqrt(std::fabs(4.0 * static_cast<double>(radius) - h) * h); }

    // Extends the route forwards from its start cursor.
    bool at_start(const std::shared_ptr<Component>& bend, Port& from) const {
        return place_route_section(sections, bend, false, from);
    }
    // Extends the route backwards from its end cursor. The bend is still named by the turn seen
    // when travelling from start to end.
    bool at_end(const std::shared_ptr<Component>& bend, Port& to) const {
        return place_route_section(sections, bend, true, to);
    }

    // A name without a port, or with an empty one, is ignored.
    void set_extended(const std::string& name, bool value) const {
        auto it = sections.route->ports.find(name);
        if (it != sections.route->ports.end() && it->second) it->second->extended = value;
    }

    bool run(const Port& from_in, const Port& to_in, bool top, Port& out_start, Port& out_end, int depth) const;
};

// Places sections at one or both cursors by the relative position and direction of the ends, then
// either closes the leg or calls itself on the gap that is left. On failure the sections already
// placed stay in the route.
bool Leg::run(const Port& from_in, const Port& to_in, bool top, Port& out_start, Port& out_end, int depth) const {
    Port from(from_in), to(to_in);
    int q1 = 0, q2 = 0;
    // Both quadrants point out of the port into the gap. For the end cursor that is opposite to
    // the direction of travel on arrival.
    if (!quadrant_of(from.input_direction + 180, q1) || !quadrant_of(to.input_direction + 180, q2)) {
        PyErr_SetString(PyExc_ValueError, non_manhattan_message);
        return false;
    }
    if (depth > max_continuations) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Route leg cannot be closed: its end ports share their position but not their direction.");
        return false;
    }
    const Point d{to.center[0] - from.center[0], to.center[1] - from.center[1]};
    // The gap in the frame of the start cursor: a is the distance ahead and b the distance to the
    // left, negative for behind and right.
    const int64_t a = along(d, q1), b = along(d, q1 + 1);
    const int64_t R = radius;
    const std::string& start_name = sections.start_name;
    const std::string& end_name = sections.end_name;
    // Forward distance from `from` to `to` along a quadrant, as now placed.
    const auto remaining = [&](int q) {
        // Measured from the current cursors instead of the original gap, so a closing straight
        // takes up any difference between a bend's real and nominal size.
        return along(Point{to.center[0] - from.center[0], to.center[1] - from.center[1]}, q);
    };
    // The inputs are fresh copies because from and to are also the outputs; afterwards they hold
    // the final cursors. Passing false for top leaves the extended flags to the outermost call.
    const auto go_on = [&]() { return run(Port(from), Port(to), false, from, to, depth + 1); };
    // With b equal to 0 the choice falls to the right bend.
    const auto& toward_b = b > 0 ? left : right;
    const auto& away_b = b > 0 ? right : left;

    if (q2 == q1) {
        // U-turn: the arrival runs against the start direction.
        if (b == 0) {
            // The ends are in line but less than two radii apart. One bend at each end turns the
            // distance along the line into a sideways distance, which the narrow U-turn case
            // handles next.
            if (std::llabs(a) < 2 * R) {
                if (a > 0) {
                    if (!at_start(left, from) || !at_end(right, to) || !go_on()) return false;
                    if (top) set_extended(end_name, false);
                } else {
                    if (!at_start(right, from) || !at_end(left, to) || !go_on()) return false;
                    if (top) set_extended(start_name, false);
                }
            } else if (a <= 0) {
                // Two bends at the start reverse it with a shift of 2R, leaving a parallel gap.
                // The other branch does the same at the end cursor.
                if (!at_start(left, from) || !at_start(left, from) || !go_on()) return false;
                if (top) set_extended(start_name, false);
            } else {
                if (!at_end(right, to) || !at_end(right, to) || !go_on()) return false;
                if (top) set_extended(end_name, false);
            }
        } else if (std::llabs(b) < 2 * R) {
            if (!add_straight_section(sections, a, false, from)) return false;
            // Two bends shift by 2R, too much for this gap, so the excess is split over two equal
            // S bends. With R = 10000 and b = 4000, h is 8000 and the length 16000. The S bend
            // moves away by 8000, the two bends come back by 20000, and the next continuation
            // corrects the remaining 8000.
            const int64_t h = grid_ceil((2.0 * R - std::fabs(static_cast<double>(b))) * 0.5);
            const int64_t length = grid_ceil(std::sqrt((4.0 * R - h) * static_cast<double>(h)));
            if (!add_s_bend_section(sections, length, b > 0 ? -h : h, from)) return false;
            if (!at_start(toward_b, from) || !at_start(toward_b, from) || !go_on()) return false;
        } else if (a <= 0) {
            // The cursor that lies further ahead gets its bend first, which leaves a plain quarter
            // turn. With R = 10000, a = 5000 and b = 30000, the end bend leaves 15000 ahead and
            // 20000 along the arrival, both at least R.
            if (!at_start(toward_b, from) || !go_on()) return false;
        } else {
            if (!at_end(toward_b, to) || !go_on()) return false;
        }
    } else if (q2 == ((q1 + 2) & 3)) {
        // Parallel: the arrival runs along the start direction.
        const double abs_b = std::fabs(static_cast<double>(b));
        // Shortest forward length of an S bend that shifts by b, rounded up to the grid: R = 10000
        // and b = 8000 give 16000.
        const int64_t L = grid_ceil(s_length(abs_b));
        enum { x1, x2, x3, x4, x5 } rule;
        if (a < 2 * R) {
            if (abs_b >= 4.0 * R)
                rule = x1;
            else if (a < L)
                rule = ((abs_b < 2.0 * R || a > -L) && a > -2 * R) ? x2 : x3;
            else
                rule = x4;
        } else {
            // For b below 2R the unrounded S length is below 2R as well, so with a at least 2R the
            // last choice is reached only when grid rounding lifts L above a.
            rule = abs_b >= 2.0 * R ? x5 : (a >= L ? x4 : x2);
        }
        switch (rule) {
            // Little room ahead but much sideways: a bend at each end makes the sideways distance
            // the new forward one, still at least 2R long.
            case x1:
                if (!at_start(toward_b, from) || !at_end(away_b, to) || !go_on()) return false;
                break;
            // Loops at the end: two bends move the end cursor 2R further to the side, so the
            // U-turn left over is wide enough for two bends.
            case x2:
                if (!at_end(toward_b, to) || !at_end(toward_b, to) || !go_on()) return false;
                if (top) set_extended(end_name, false);
                break;
            case x3: {
                // Read before anything is placed, because placing replaces the cursor and its
                // spec.
                const int64_t w = from.spec ? from.spec->width : 0;
                if (!at_start(toward_b, from) || !at_start(toward_b, from) || !at_end(away_b, to) ||
                    !at_end(away_b, to) || !go_on())
                    return false;
                if (top) {
                    // The flags stay set only when the sideways distance covers two radii plus the
                    // width: with R = 10000 and a width of 2000, from 22000 on.
                    const bool clear = static_cast<double>(2 * R + w) <= abs_b;
                    set_extended(start_name, clear);
                    set_extended(end_name, clear);
                }
                break;
            }
            case x4:
                if (b == 0) {
                    if (!add_straight_section(sections, remaining(q1), false, from)) return false;
                } else if (a - L > 2 * grid) {
                    if (!add_s_bend_section(sections, L, b, from) ||
                        !add_straight_section(sections, remaining(q1), false, from))
                        return false;
                } else if (!add_s_bend_section(sections, a, b, from)) {
                    return false;
                }
                break;
            case x5:
                // Two quarter bends with a straight between them: R = 10000, a = 50000 and b =
                // 30000 give a bend, 10000 across, a bend and 30000 ahead.
                if (!at_start(toward_b, from) ||
                    !add_straight_section(sections, static_cast<int64_t>(abs_b) - 2 * R, false, from) ||
                    !at_start(away_b, from) || !add_straight_section(sections, remaining(q1), false, from))
                    return false;
                break;
        }
    } else {
        // One quarter turn, to the left when the arrival runs along q1 + 1.
        const bool turn_left = q2 == ((q1 + 3) & 3);
        const auto& same = turn_left ? left : right;
        const auto& opposite = turn_left ? right : left;
        const int q_arrival = (q2 + 2) & 3;
        // Distance still to cover in the direction of arrival, the counterpart of a for the second
        // half of the turn.
        const int64_t c = along(d, q_arrival);
        const double s1 = s_length(std::fabs(static_cast<double>(c - R)));
        const double s2 = s_length(std::fabs(static_cast<double>(a - R)));
        bool flags = false;
        if (std::min(a, c) >= R) {
            // Room for a simple corner: R = 10000, a = 25000 and c = 18000 give a straight of
            // 15000, the bend and a straight of 8000.
            if (!add_straight_section(sections, a - R, false, from) || !at_start(same, from) ||
                !add_straight_section(sections, remaining(q_arrival), false, from))
                return false;
        } else if (c >= -R && a >= R + grid_ceil(s1)) {
            // Placing the bend at the end leaves a parallel gap a - R long and c - R to the side,
            // and the condition has ensured that an S bend fits into it.
            if (!at_end(same, to) || !go_on()) return false;
        } else if (a < -R) {
            if (!at_start(opposite, from) || !go_on()) return false;
            flags = true;
        } else if (c >= R + grid_ceil(s2)) {
            if (!at_start(same, from) || !go_on()) return false;
        } else if (a >= 0 && c >= 0) {
            // Too tight for a corner, so the route turns the long way round. The gap left is a
            // turn of the other hand with a and c swapped and negated: 3000 and 5000 become -5000
            // and -3000.
            if (!at_start(opposite, from) || !at_end(opposite, to) || !go_on()) return false;
        } else if (a < 0) {
            // The straight makes the U-turn that is left exactly 2R wide: for R = 10000 and a =
            // -4000, 6000 plus the bend reaches 16000, which is 20000 past the end.
            if (!add_straight_section(sections, a + R, false, from) || !at_start(opposite, from) || !go_on())
                return false;
            flags = true;
        } else {
            // Brings the end cursor back until c is -R, if it is not already beyond that; the two
            // bends then leave an ordinary corner. For c below -R the straight has a negative
            // length and is skipped.
            if (!add_straight_section(sections, R + c, true, to) || !at_end(opposite, to) || !at_end(opposite, to) ||
                !go_on())
                return false;
            flags = true;
        }
        if (flags && top) {
            // With both distances negative only the end port loses its flag. Otherwise each port
            // keeps it exactly when its own distance is not negative.
            if (a < 0 && c < 0) {
                set_extended(end_name, false);
            } else {
                set_extended(start_name, a >= 0);
                set_extended(end_name, c >= 0);
            }
        }
    }
    // The outputs are written only here, after the whole leg has closed, so a failed call leaves
    // them unchanged.
    return guarded([&] {
        assign_port(out_start, from);
        assign_port(out_end, to);
    });
}

}  // namespace

bool route_segment(RouteSections& sections, const std::shared_ptr<Component>& left,
                   const std::shared_ptr<Component>& right, const Port& from, const Port& to, int64_t radius, bool top,
                   Port& out_start, Port& out_end) {
    // Bundles the arguments for the recursion, which starts at depth 0, and takes the grid from
    // the settings of the routing call.
    const Leg leg{sections, left, right, radius, sections.settings.grid};
    return leg.run(from, to, top, out_start, out_end, 0);
}

}  // namespace zelk::python
