/*
 * Checks that the terminals named by a lumped port map exist, and renders name lists for the
 * message when one does not.
 */
#include "component/LumpedPort.hpp"

#include <string_view>
#include <unordered_set>

namespace zelk {

std::string quoted_name_list(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += '\'';
        text += name;
        text += '\'';
    }
    return text;
}

bool validate_port_map(const LumpedPortMap& ports, const std::vector<std::string>& terminals, ErrorHandler& error) {
    // The set holds views into `terminals`, so it copies no strings and is valid only while that
    // vector is unchanged.
    const std::unordered_set<std::string_view> known(terminals.begin(), terminals.end());
    for (const auto& [name, port] : ports) {
        const bool signal_known = known.contains(port.signal_terminal);
        if (signal_known && (port.ground_referenced() || known.contains(port.reference_terminal))) continue;
        // With both terminals unknown only the signal one is named, since it is tested first.
        const bool signal = !signal_known;
        error.error("Port '" + name + "' references " + (signal ? "signal" : "reference") + " terminal '" +
                    (signal ? port.signal_terminal : port.reference_terminal) +
                    "' which does not exist in the MNA matrix. Available terminals: " + quoted_name_list(terminals));
        return false;
    }
    return true;
}

}  // namespace zelk
