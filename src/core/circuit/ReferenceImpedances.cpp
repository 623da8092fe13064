/*
 * Reduces port-mode labels to their port names and looks up a reference impedance for each listed
 * name, so that the result lines up with the list by index. The lookup walks the list once and
 * stops at the first name it has to refuse, recording the error there.
 */
#include "circuit/ReferenceImpedances.hpp"

#include <string_view>
#include <unordered_set>

#include "circuit/SMatrix.hpp"

namespace zelk {

std::vector<std::string> unique_port_names(const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    // Views into `labels`, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const std::string& label : labels) {
        const std::string_view name = split_port_mode(label).name;
        if (seen.insert(name).second) names.emplace_back(name);
    }
    return names;
}

bool reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                          std::vector<std::complex<double>>& result, ErrorHandler& error) {
    result.assign(names.size(), std::complex<double>());
    for (size_t i = 0; i < names.size(); ++i) {
        auto it = impedances.find(names[i]);
        if (it == impedances.end()) {
            error.error("Missing impedance for terminal '" + names[i] + "'.");
            return false;
        }
        // On a refusal `result` keeps the entries filled so far, the refused value included, and
        // zeros after them.
        result[i] = it->second;
        // A NaN real part passes here; the conversion then finds the system singular.
        if (it->second.real() <= 0) {
            error.error("Reference impedance for terminal '" + names[i] + "' must have a positive real part.");
            return false;
        }
    }
    return true;
}

}  // namespace zelk
