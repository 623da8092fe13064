/*
 * Recognises a group of members as an ordered fan between two parallel lines, and plans one arch
 * per member so that all of them share a length. The fan check fills a layout in µm; the riser
 * planner takes that layout, finds a length at which each arm clears the group, nudges it toward
 * the grid and then spaces the risers. Offsets, levels and risers stay in the order of the
 * entries, because sorting is done on index arrays. Plans are returned as values and no route is
 * edited here.
 */
#include "matching/FanPlan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "object/Units.hpp"

namespace zelk {

namespace {

double coordinate(const Point& p, int axis) { return static_cast<double>(p[static_cast<size_t>(axis)]) / user_to_database; }

// Writes `out` only after every check has passed, so a failed try along x leaves nothing behind
// for the try along y. It reads entries[0], so the list must not be empty; the size check in
// fan_layout sees to that.
bool fan_along(const std::vector<FanEntry>& entries, int axis, FanLayout& out) {
    const int across = 1 - axis;
    double start_low = coordinate(entries[0].start, axis), start_high = start_low;
    double end_low = coordinate(entries[0].end, axis), end_high = end_low;
    for (const FanEntry& entry : entries) {
        const double s = coordinate(entry.start, axis), e = coordinate(entry.end, axis);
        start_low = std::min(start_low, s), start_high = std::max(start_high, s);
        end_low = std::min(end_low, e), end_high = std::max(end_high, e);
    }
    // Starts may spread by at most 0.001 µm along the axis, and so may ends; the first entry then
    // stands for the whole line.
    if (!(start_high - start_low <= 0.001 && end_high - end_low <= 0.001)) return false;
    const double start_line = coordinate(entries[0].start, axis), end_line = coordinate(entries[0].end, axis);
    if (!(start_line < end_line)) return false;
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return entries[a].start[static_cast<size_t>(across)] < entries[b].start[static_cast<size_t>(across)];
    });
    // Each neighbour must be strictly higher at both lines. Starts 0, 10, 20 with ends 0, 30, 15
    // fail at the third member because 15 is not above 30; equal offsets fail too.
    for (size_t k = 1; k < order.size(); ++k) {
        const FanEntry& previous = entries[order[k - 1]];
        const FanEntry& entry = entries[order[k]];
        if (!(coordinate(entry.start, across) > coordinate(previous.start, across) + 1e-6) ||
            !(coordinate(entry.end, across) > coordinate(previous.end, across) + 1e-6))
            return false;
    }
    out.axis = axis;
    out.start_line = start_line;
    out.end_line = end_line;
    out.start_offsets.clear();
    out.end_offsets.clear();
    // Walks the entries and not `order`, so that offset i belongs to entry i.
    for (const FanEntry& entry : entries) {
        out.start_offsets.push_back(coordinate(entry.start, across));
        out.end_offsets.push_back(coordinate(entry.end, across));
    }
    return true;
}

RiserPlan refused(const char* message) {
    RiserPlan plan;
    plan.message = message;
    return plan;
}

}  // namespace

bool fan_layout(const std::vector<FanEntry>& entries, FanLayout& out) {
    if (entries.size() < 3) return false;
    return fan_along(entries, 0, out) || fan_along(entries, 1, out);
}

RiserPlan plan_risers(double target, double gap, const FanLayout& layout, const std::vector<FanEntry>& entries,
                      const BendModel& bend, const std::vector<double>& access, int64_t grid) {
    const size_t n = entries.size();
    if (n == 0 || layout.start_offsets.size() != n || layout.end_offsets.size() != n ||
        (!access.empty() && access.size() != n))
        return refused("ride_bus: fan does not describe this group");
    auto added = [&](size_t i) { return access.empty() ? 0.0 : access[i]; };
    const std::vector<double>& starts = layout.start_offsets;
    const std::vector<double>& ends = layout.end_offsets;
    const double span = layout.end_line - layout.start_line;
    // What four bends add over four sharp corners, so that the runs can be summed corner to
    // corner. A bend length of 16 with radius 10 and both indices 1 gives 4 * (16 - 20) = -16.
    const double d4 = 4 * (bend.bend_length - (bend.index_x + bend.index_y) * bend.radius);
    const double g = gap > 0 ? gap : 5.0;

    double hi = starts[0], lo = starts[0];
    std::vector<char> up(n);
    bool any_up = false, any_down = false;
    double up_floor = 0, down_ceiling = 0;
    for (size_t i = 0; i < n; ++i) {
        hi = std::max({hi, starts[i], ends[i]});
        lo = std::min({lo, starts[i], ends[i]});
        up[i] = starts[i] <= ends[i];
        const double low = std::min(starts[i], ends[i]), high = std::max(starts[i], ends[i]);
        if (up[i]) {
            up_floor = any_up ? std::min(up_floor, low) : low;
            any_up = true;
        } else {
            down_ceiling = any_down ? std::max(down_ceiling, high) : high;
            any_down = true;
        }
    }
    // Up arms climb past everything above them and down arms drop past everything below, so no up
    // member may start or end lower than the highest offset of a down member. Touching bands pass.
    if (any_up && any_down && up_floor < down_ceiling)
        return refused("ride_bus: up/down groups share a transverse band");

    // Both indices must be positive to serve as weights; otherwise both become 1, which keeps
    // `level` from dividing by zero.
    const bool weighted = bend.index_x > 0 && bend.index_y > 0;
    const double wx = weighted ? bend.index_x : 1.0, wy = weighted ? bend.index_y : 1.0;
    const double w_along = layout.axis == 0 ? wx : wy, w_across = layout.axis == 0 ? wy : wx;

    double longest = 0;
    for (size_t i = 0; i < n; ++i) {
        const double sum = starts[i] + ends[i];
        // The legs out and back add up to twice the level less both offsets. With offsets 0 and
        // 10, hi 10 and g 5, the lowest level is 16 and the travel 32 - 10 = 22: 16 out and 6
        // back.
        double travel = up[i] ? 2 * (hi + g + 1.0) - sum : sum - 2 * (lo - g - 1.0);
        travel = std::max(travel, 2 * g);
        const double least = w_across * travel + w_along * span + added(i) + d4;
        if (i == 0 || least > longest) longest = least;
    }
    // The most demanding member sets the length for all; the others take up the surplus by moving
    // their levels further out.
    const double base = std::max(longest, target) + 0.05;

    // The common length whose levels lie closest to the grid.
    const double q = static_cast<double>(grid) / user_to_database;
    // Inverts the length sum above: it takes off the fixed parts and turns the remaining travel
    // back into a level.
    auto level = [&](size_t i, double length) {
        const double travel = (length - added(i) - d4 - w_along * span) / w_across;
        return up[i] ? (starts[i] + ends[i] + travel) / 2 : (starts[i] + ends[i] - travel) / 2;
    };
    double best_delta = 0, best_error = 0;
    for (int k = 0; k < 16; ++k) {
        // With w_across 1, adding q / 8 to the length moves a level by q / 16, so the 16 tries
        // sweep one grid step.
        const double delta = k * q / 8;
        double worst = 0;
        for (size_t i = 0; i < n; ++i) {
            const double c = level(i, base + delta);
            // Rounding a level changes both legs, hence the factor 2. On equal errors the shorter
            // length stays.
            worst = std::max(worst, std::fabs(std::round(c / q) * q - c) * 2 * w_across);
        }
        if (k == 0 || worst < best_error) best_delta = delta, best_error = worst;
    }

    RiserPlan plan;
    plan.length = base + best_delta;
    plan.levels.resize(n);
    for (size_t i = 0; i < n; ++i) plan.levels[i] = level(i, plan.length);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Outermost arms come first: up members from the highest level down, then down members from
    // the lowest level up. They get the outer risers, so that later arms nest inside.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (up[a] != up[b]) return up[a] > up[b];
        return up[a] ? plan.levels[a] > plan.levels[b] : plan.levels[a] < plan.levels[b];
    });
    plan.first_risers.resize(n);
    plan.second_risers.resize(n);
    double last_first = 0, first_second = 0;
    for (size_t k = 0; k < n; ++k) {
        // With radius 10, g 5 and lines at 0 and 100, first risers fall at 12, 18.5, 25 and second
        // risers at 88, 81.5, 75.
        const double shift = static_cast<double>(k) * (g + 1.5);
        const size_t i = order[k];
        plan.first_risers[i] = layout.start_line + bend.radius + 2.0 + shift;
        plan.second_risers[i] = layout.end_line - (bend.radius + 2.0) - shift;
        last_first = k == 0 ? plan.first_risers[i] : std::max(last_first, plan.first_risers[i]);
        first_second = k == 0 ? plan.second_risers[i] : std::min(first_second, plan.second_risers[i]);
    }
    // The innermost risers must stay more than g apart. A refused plan keeps its length but has
    // empty vectors.
    if (first_second <= last_first + g) {
        plan.message = "ride_bus: x budget exhausted (riser blocks overlap)";
        plan.levels.clear();
        plan.first_risers.clear();
        plan.second_risers.clear();
        return plan;
    }
    plan.ok = true;
    return plan;
}

}  // namespace zelk
