#pragma once
#include <memory>
#include <vector>

#include "matching/SpliceContext.hpp"

namespace zelk {

class Reference;

// The bend contract "equal" on built routes.

// Rebuilds every route of an ordered fan as a bus rider: out at right angles
// to one common level, along it and back, four quarter turns each, all to one
// common length `length`. All or nothing: false leaves every route as it was.
bool match_ride_bus(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                    double& length, ErrorHandler& error);

// Puts back the saved references of every replaced route and restores the
// parametric ones through the caller.
void restore_bus_group(std::vector<SpliceEntry>& entries, const SpliceContext& context,
                       const std::vector<std::vector<std::shared_ptr<Reference>>>& saved);

// Brings every route to one bend count and one length with one trombone or
// staircase per route that must gain bends. All or nothing.
MatchReport match_census(std::vector<SpliceEntry>& entries, SpliceState& state, const SpliceContext& context,
                         ErrorHandler& error);

}  // namespace zelk
