#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/Vector.hpp"
#include "matching/InsertArithmetic.hpp"

namespace zelk {

// One member's summary for the fan, riser and census plans: its length (µm)
// and 90-degree bends, and where its middle part starts and ends (database
// units). Each plan reads only what it needs.
struct FanEntry {
    double length = 0;
    int32_t bends = 0;
    Point start{};
    Point end{};
};

// Members that start on one line across `axis` (0: x, 1: y) and end on a
// second line further along it, in the same order across the axis at both
// lines (µm).
struct FanLayout {
    int32_t axis = 0;
    double start_line = 0;
    double end_line = 0;
    std::vector<double> start_offsets;
    std::vector<double> end_offsets;
};

// One common length and, per member, the level across the axis at which its
// arm runs along it and the two positions along the axis where the arm leaves
// its start offset and comes back to its end offset (µm).
struct RiserPlan {
    bool ok = false;
    std::string message;
    double length = 0;
    std::vector<double> levels;
    std::vector<double> first_risers;
    std::vector<double> second_risers;
};

// Whether at least three entries form an ordered fan (along x tried first);
// fills `out` when they do.
bool fan_layout(const std::vector<FanEntry>& entries, FanLayout& out);

// The riser plan of a fan: the common length (at least `target`, fitted to
// `grid` in database units so that rounding the levels changes the lengths
// least), the levels and the risers. `gap` is the spacing floor (0 or less:
// 5 µm), `access` empty or one access length per member. A refusal has ok
// false and a message starting "ride_bus: ".
RiserPlan plan_risers(double target, double gap, const FanLayout& layout, const std::vector<FanEntry>& entries,
                      const BendModel& bend, const std::vector<double>& access, int64_t grid);

}  // namespace zelk
