/*
 * Sets up and clears the rings; the inline reads and pushes index by the offsets and positions
 * written here.
 */
#include "time/DelayLines.hpp"

#include <algorithm>

#include "time/CheckedSize.hpp"

namespace zelk {

void DelayLines::lay_out() {
    uint64_t total = 0;
    std::vector<uint64_t> new_offsets(steps.size(), 0);
    for (size_t p = 0; p < steps.size(); ++p) {
        new_offsets[p] = total;
        if (steps[p] > 0) total = checked_sum(total, checked_sum(steps[p], 1));
    }
    // Steps {2, 0, 3} give offsets 0, 3, 3 and 7 values. A throw here leaves the members
    // untouched.
    std::vector<std::complex<double>> new_values(checked_count(total, sizeof(std::complex<double>)));
    offsets = std::move(new_offsets);
    positions.assign(steps.size(), 0);
    values = std::move(new_values);
}

void DelayLines::zero() noexcept {
    std::fill(values.begin(), values.end(), std::complex<double>());
    std::fill(positions.begin(), positions.end(), 0);
}

}  // namespace zelk
