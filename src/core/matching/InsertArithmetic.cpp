/*
 * Resolves the target length of each net and converts between the depth of an insert and the
 * length it adds. insert_delta and insert_depth are inverses as long as the depth is at least
 * twice the bend radius, so their formulas must change together.
 */
#include "matching/InsertArithmetic.hpp"

#include <algorithm>
#include <cmath>

namespace zelk {

std::vector<double> match_resolve_targets(const std::vector<double>& lengths, const std::vector<double>& targets,
                                          const std::vector<double>& offsets, ErrorHandler& error) {
    const size_t n = lengths.size();
    if (!offsets.empty() && offsets.size() != n) {
        error.error("Matching offsets must have one value per net.");
        return {};
    }
    auto offset = [&](size_t i) { return offsets.empty() ? 0.0 : offsets[i]; };
    std::vector<double> result;
    // Lengths 100 and 120 with offsets 0 and 5 give the goal 125 and the targets 125 and 120: the
    // second net is done and the first must grow by 25.
    if (targets.empty()) {
        if (n == 0) return result;
        // A NaN sum never wins a comparison, so it only stands when it is the first.
        double goal = lengths[0] + offset(0);
        for (size_t i = 1; i < n; ++i)
            if (lengths[i] + offset(i) > goal) goal = lengths[i] + offset(i);
        result.resize(n);
        for (size_t i = 0; i < n; ++i) result[i] = goal - offset(i);
    } else if (targets.size() == 1) {
        result.resize(n);
        for (size_t i = 0; i < n; ++i) result[i] = targets[0] - offset(i);
    } else if (targets.size() == n) {
        result.resize(n);
        for (size_t i = 0; i < n; ++i) result[i] = targets[i] - offset(i);
    } else {
        error.error("Matching targets must be a single value or one value per net.");
    }
    return result;
}

namespace {

double fingers(int32_t count) { return count > 0 ? static_cast<double>(count) : 1.0; }

}  // namespace

// Each finger has two legs and four bends. Two fingers of depth 20 with index 1 and excess -4 add
// 80 - 32 = 48. Every kind but the staircase uses this formula.
double insert_delta(uint8_t kind, int32_t count, const BendModel& bend, double depth) {
    const double d = std::fabs(depth), n = bend.axis_index(), e = bend.bend_excess();
    if (kind == staircase_insert) return 4 * n * d + 6 * e;
    const double k = fingers(count);
    return 2 * k * n * d + 4 * k * e;
}

double insert_depth(uint8_t kind, int32_t count, const BendModel& bend, double delta) {
    const double n = bend.axis_index(), e = bend.bend_excess(), least = 2 * bend.radius;
    if (kind == staircase_insert) return std::max(least, (delta - 6 * e) / (4 * n));
    const double k = fingers(count);
    // A delta of 48 in that example gives back 20, but with radius 12 the floor of 24 wins and the
    // insert adds 64.
    return std::max(least, (delta - 4 * k * e) / (2 * k * n));
}

double least_insert_delta(int64_t bends, const BendModel& bend) {
    if (bends == 0) return 0;
    // Must come before the modulo test, because -4 % 4 is 0 and would pass as a trombone.
    if (bends < 0) return -1;
    const double depth = 2 * bend.radius;
    if (bends % 4 == 0) {
        const double k = static_cast<double>(bends / 4);
        return 2 * k * bend.axis_index() * depth + 4 * k * bend.bend_excess();
    }
    if (bends == 6) return insert_delta(staircase_insert, 1, bend, depth);
    return -1;
}

}  // namespace zelk
