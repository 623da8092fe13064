#include "component/ExpansionLimit.hpp"

namespace zelk {

bool check_expansion(const std::string& component_name, uint64_t count, const char* items, ErrorHandler& error) {
    if (count <= expansion_limit) return true;
    // A saturated count stands for any larger one.
    const std::string shown = count == UINT64_MAX ? std::to_string(count) + " or more" : std::to_string(count);
    error.memory_error("Component '" + component_name + "' expands to " + shown + " " + items +
                       ", more than the limit of " + std::to_string(expansion_limit) + ".");
    return false;
}

}  // namespace zelk
