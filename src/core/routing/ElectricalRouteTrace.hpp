#pragma once
// What one electrical routing call did, pass by pass and search by search:
// filled only when a caller (tests, benchmarks) hands the router a trace, so
// that time can be told apart between the searches and the number of passes,
// and a search replayed elsewhere can be compared with ours.
#include <cstdint>
#include <vector>

namespace zelk {

struct ElectricalSearchRecord {
    // The driver's pass, or -1 for a search outside its passes (bundles).
    int32_t pass = -1;
    uint64_t net = 0;
    uint64_t owner = 0;
    std::vector<uint64_t> sources, targets;
    // The route's tracks; empty when none was found.
    std::vector<uint64_t> tracks;
    int64_t cost = -1;
    // Labels created, labels expanded (stale entries not counted) and the
    // steps their expansions looked at.
    uint64_t labels = 0, expanded = 0, steps = 0;
    int64_t nanoseconds = 0;
};

struct ElectricalPassRecord {
    // Nets whose search succeeded in the pass; nets failed so far in the call.
    uint64_t routed = 0, failed = 0;
    // Distinct pairs of nets left too close by the pass.
    uint64_t pairs = 0;
    uint64_t labels = 0, expanded = 0, steps = 0;
    int64_t search_nanoseconds = 0, nanoseconds = 0;
};

struct ElectricalRouteTrace {
    std::vector<ElectricalPassRecord> passes;
    std::vector<ElectricalSearchRecord> searches;
};

}  // namespace zelk
