#include "time/DelayLines.hpp"

#include <algorithm>
#include <new>

#include "time/CheckedSize.hpp"

namespace zelk {

uint64_t DelayLines::slot_count() const noexcept {
    uint64_t total = 0;
    for (uint64_t d : steps)
        if (d > 0) total = saturating_sum(total, saturating_sum(d, 1));
    return total;
}

void DelayLines::lay_out() {
    const uint64_t total = slot_count();
    if (!fits_in_memory(total, sizeof(std::complex<double>))) throw std::bad_alloc();
    std::vector<uint64_t> new_offsets(steps.size(), 0);
    uint64_t offset = 0;
    for (size_t p = 0; p < steps.size(); ++p) {
        new_offsets[p] = offset;
        if (steps[p] > 0) offset += steps[p] + 1;
    }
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
