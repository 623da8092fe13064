#pragma once
#include <cstdint>
#include <vector>

#include "matching/SpliceContext.hpp"

namespace zelk {

// Takes the entry's straight piece out of its route and puts in its place a
// stub that the caller's `make_between` builds between the straight's two
// ends. False, changing nothing, when the caller builds none.
bool build_stub(SpliceEntry& entry, const SpliceContext& context);

// Reverts the listed entries in order and empties the list.
void revert_entries(std::vector<uint64_t>& positions, std::vector<SpliceEntry>& entries);

// Lengthens the routes of one cluster (entry positions whose straights run
// side by side) with nested meanders at one common position and side; the
// members that cannot be sized go to the state's `unplaced` list, reverted.
// Returns the number of members that meet their target.
int match_cluster(const std::vector<uint64_t>& cluster, std::vector<SpliceEntry>& entries, SpliceState& state,
                  const SpliceContext& context);

}  // namespace zelk
