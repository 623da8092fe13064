#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "matching/FanPlan.hpp"
#include "matching/InsertArithmetic.hpp"

namespace zelk {

// A common 90-degree bend count K for a group and a common target T (µm), with
// the bends each member's insert must add (K less its own).
struct CensusPlan {
    bool ok = false;
    std::string message;
    int32_t K = 0;
    double T = 0;
    std::vector<int32_t> added;
};

// The first of the rungs K = b, b + 2, ..., b + 12 (b the largest bend count)
// at which every member's added bends are carried by an insert and every
// member left without one lies within `tolerance` of T. Reads each entry's
// length and bends. A refusal's message starts "bend_count: ".
CensusPlan plan_census(const std::vector<FanEntry>& entries, const BendModel& bend, double tolerance);

}  // namespace zelk
