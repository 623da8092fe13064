#pragma once
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "component/NetlistKeys.hpp"
#include "component/Reference.hpp"

namespace zelk {

struct ErrorHandler;

using InstancePortPair = std::pair<InstancePort, InstancePort>;
using InstanceNet = std::vector<InstanceTerminal>;

// One level of a component hierarchy as a circuit. Instances carry no
// repetition and are indexed by the keys below; both ports of a connection or
// virtual connection have the same number of modes.
struct Netlist {
    std::vector<Reference> instances;
    // Instance port a boundary port stands on -> that port's name.
    std::unordered_map<InstancePort, std::string, InstancePortHash> ports;
    // Instance terminal that stands for a boundary terminal -> its name; the
    // first entry for a key stays.
    std::unordered_map<InstanceTerminal, std::string, InstanceTerminalHash> terminals;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    std::vector<InstancePortPair> virtual_connections;
    std::vector<InstanceNet> nets;
    std::vector<InstanceNet> virtual_nets;

    // One warning naming every plain terminal that shares no net of two or
    // more members and stands for no boundary terminal.
    void report_dangling_terminals(ErrorHandler& error) const;
};

}  // namespace zelk
