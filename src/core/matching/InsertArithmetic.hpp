#pragma once
#include <cstdint>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// The router's bend as the insert arithmetic sees it: the matched quantity of
// one 90-degree bend, its footprint (corner to either end) and the matched
// quantity per µm of straight along x and along y.
struct BendModel {
    double bend_length = 0;
    double radius = 0;
    double index_x = 1;
    double index_y = 1;
    // Which index the runs across an insert's host leg take: negative the
    // mean of both, 0 index_x, positive index_y.
    int32_t axis = -1;

    double axis_index() const noexcept {
        return axis == 0 ? index_x : axis > 0 ? index_y : (index_x + index_y) / 2;
    }
    // What one bend adds over the sharp corner it replaces.
    double bend_excess() const noexcept { return bend_length - radius * (index_x + index_y); }
};

// Shapes of a length-matching insert: fingers turning off a straight leg and
// back (four bends each), or a two-step staircase (six bends).
enum InsertKind : uint8_t { trombone_insert = 0, staircase_insert = 1, shallow_dip_insert = 2 };

// One target per net for the routed length: the common goal (the largest
// length + offset) less each net's offset when no target is given, else the
// shared target or each net's own, less its offset. Records "Matching offsets
// must have one value per net." or "Matching targets must be a single value
// or one value per net." and gives nothing when the counts do not fit.
std::vector<double> match_resolve_targets(const std::vector<double>& lengths, const std::vector<double>& targets,
                                          const std::vector<double>& offsets, ErrorHandler& error);

// The length an insert of `kind` with `count` fingers (0 or less: one) adds
// at `depth` (its absolute value). The staircase ignores the count.
double insert_delta(uint8_t kind, int32_t count, const BendModel& bend, double depth);
// The depth at which the insert adds `delta`; never below 2 × radius.
double insert_depth(uint8_t kind, int32_t count, const BendModel& bend, double delta);
// The least length an insert adding exactly `bends` bends adds (0 for none);
// -1 when no insert carries that many (trombones carry 4 per finger, the
// staircase 6).
double least_insert_delta(int64_t bends, const BendModel& bend);

}  // namespace zelk
