#pragma once
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/Netlist.hpp"
#include "geometry/Polygon.hpp"

namespace zelk {

// A terminal of an instance, in the frame of the component that places it.
struct TerminalCandidate {
    uint64_t instance = 0;
    std::string terminal;
    std::string port;
    bool from_port = false;
    Layer layer;
    Polygon polygon;
    Bounds bounds;
};

// A diagnostic that travels with a cached result; a suppressible one is
// shown only to callers that ask for warnings.
struct CachedWarning {
    std::string text;
    bool suppressible = false;
};

// Wave connectivity of one level of a hierarchy, shared unchanged by every
// netlist of the same hierarchy key.
struct PortConnectivitySummary {
    std::unordered_map<InstancePort, std::string, InstancePortHash> ports;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    std::unordered_set<InstancePort, InstancePortHash> connected;
    std::unordered_set<InstancePort, InstancePortHash> unconnected;
    std::vector<TerminalCandidate> terminal_candidates;
    std::vector<CachedWarning> messages;
};

// After a partial computation that reported into `source`: false, with the
// error moved into `destination` unless that already holds one, when the
// source failed; otherwise its warnings join the summary's messages.
bool collect_diagnostics(const ErrorHandler& source, PortConnectivitySummary& summary, ErrorHandler& destination);

}  // namespace zelk
