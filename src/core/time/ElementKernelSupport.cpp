/*
 * Builds the refusal texts for kernel bindings. The key count and length checks return an empty
 * string when the layout passes, so callers can chain them and stop at the first text; the other
 * two test nothing and are called once a check has failed.
 */
#include "time/ElementKernelSupport.hpp"

namespace zelk::element {

std::string key_count_problem(const char* kernel, size_t keys, size_t expected) {
    if (keys == expected) return {};
    return "Native step '" + std::string(kernel) + "' steps " + std::to_string(expected) + (expected == 1 ? " key, not " : " keys, not ") +
           std::to_string(keys) + ".";
}

std::string length_problem(const char* kernel, const NativeStepLayout& layout, size_t state_least,
                           size_t cstate_least) {
    // The state comes before the cstate, so when both are too short only the state is named.
    if (layout.state_length < state_least)
        return "Native step '" + std::string(kernel) + "' needs a state of at least " + std::to_string(state_least) +
               " values, not " + std::to_string(layout.state_length) + ".";
    if (layout.cstate_length < cstate_least)
        return "Native step '" + std::string(kernel) + "' needs a cstate of at least " +
               std::to_string(cstate_least) + " values, not " + std::to_string(layout.cstate_length) + ".";
    return {};
}

std::string count_problem(const char* kernel, size_t index, size_t least) {
    return "Native step '" + std::string(kernel) + "' needs state[" + std::to_string(index) +
           "] to be a whole count of at least " + std::to_string(least) + ".";
}

std::string context_problem(const char* kernel, const char* kind) {
    return "Native step '" + std::string(kernel) + "' needs " + kind + " as context.";
}

}  // namespace zelk::element
