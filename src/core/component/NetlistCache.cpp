#include "component/NetlistCache.hpp"

#include "component/ExtractionResult.hpp"
#include "component/PortConnectivitySummary.hpp"

namespace zelk {

// Both live in this file so that their construction order is fixed.
NetlistCache<ExtractionResult> extraction_cache;
NetlistCache<PortConnectivitySummary> port_connectivity_cache;

std::pair<uint64_t, uint64_t> netlist_cache_sizes() {
    const uint64_t extraction = extraction_cache.size();
    return {extraction, port_connectivity_cache.size()};
}

void set_netlist_cache_capacity(int64_t capacity) {
    extraction_cache.set_capacity(capacity);
    port_connectivity_cache.set_capacity(capacity);
}

void clear_netlist_caches() {
    extraction_cache.clear();
    port_connectivity_cache.clear();
}

}  // namespace zelk
