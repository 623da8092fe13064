/*
 * Searches upward from the largest bend count for a common count that each member can reach with
 * an insert, and derives the common length from the member that ends up longest. The first rung
 * that passes the tests is returned; otherwise the plan comes back with ok false and a message.
 */
#include "matching/CensusPlan.hpp"
#include "object/TextStream.hpp"

#include <cmath>
#include <limits>

namespace zelk {

namespace {

CensusPlan refused(const char* message) {
    CensusPlan plan;
    plan.message = message;
    return plan;
}

}  // namespace

CensusPlan plan_census(const std::vector<FanEntry>& entries, const BendModel& bend, double tolerance) {
    if (entries.empty()) return refused("bend_count: empty group");
    // Counted in 64 bits: a rung above the largest count may pass the 32-bit range.
    int64_t largest = entries[0].bends;
    for (const FanEntry& entry : entries) {
        // Rungs rise by 2, so parities must agree: counts 4 and 6 go on, 4 and 7 are refused.
        // Testing against 0 also covers negative remainders.
        if ((int64_t{entry.bends} - entries[0].bends) % 2 != 0)
            return refused("bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)");
        largest = std::max<int64_t>(largest, entry.bends);
    }
    constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();
    for (int64_t K = largest; K <= largest + 12 && K <= int32_max; K += 2) {
        double T = 0;
        int64_t most = 0;
        bool representable = true;
        for (size_t i = 0; i < entries.size() && representable; ++i) {
            const int64_t a = K - entries[i].bends;
            // A negative delta marks a count no insert can carry; one beyond 32 bits gets the same
            // mark without asking.
            const double d = a > int32_max ? -1.0 : least_insert_delta(a, bend);
            if (d < 0) representable = false;
            const double reach = entries[i].length + d;
            if (i == 0 || reach > T) T = reach;
            most = std::max(most, a);
        }
        if (!representable) continue;
        // Once some member takes an insert, the target sits 0.05 above the longest least reach.
        if (most > 0) T += 0.05;
        bool settled = true;
        for (const FanEntry& entry : entries)
            if (K - entry.bends <= 3 && !(std::fabs(T - entry.length) <= tolerance)) settled = false;
        if (!settled) continue;
        CensusPlan plan;
        plan.ok = true;
        plan.K = static_cast<int32_t>(K);
        plan.T = T;
        plan.added.reserve(entries.size());
        for (const FanEntry& entry : entries) plan.added.push_back(static_cast<int32_t>(K - entry.bends));
        TextStream message;
        message << "bend_count K=" << K << " T=" << T;
        plan.message = message.str();
        return plan;
    }
    return refused("bend_count: no representable K ladder rung");
}

}  // namespace zelk
