// Bundle routing: one centre route, members offset from it.
#include "routing/ElectricalRouter.hpp"

namespace zelk {

std::vector<ElectricalRouteResult> ElectricalRouter::route_bundle(const std::vector<ElectricalNet>& nets,
                                                                  ErrorHandler& error) {
    if (nets.empty()) return {};
    error.error("Bundle routing is not available yet.");
    return {};
}

}  // namespace zelk
