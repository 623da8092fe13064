#include "layout/BuilderSupport.hpp"

#include <array>
#include <limits>

namespace zelk::layout {

namespace {

constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();

constexpr bool fits(__int128 v) noexcept { return v >= lowest && v <= highest; }

}  // namespace

bool checked_range_fits(int64_t x, int64_t y, int64_t radius, ErrorHandler& errors) {
    const __int128 r = radius;
    if (fits(x - r) && fits(x + r) && fits(y - r) && fits(y + r)) return true;
    errors.error("layout circle bounds exceed the coordinate range");
    return false;
}

bool checked_positive_difference(int64_t a, int64_t b, int64_t& out) {
    const __int128 d = __int128{a} - b;
    if (d < 1 || d > highest) return false;
    out = static_cast<int64_t>(d);
    return true;
}

bool copy_spill_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& errors,
                        const std::string& context) {
    constexpr size_t block = 4096;
    std::array<std::array<int64_t, 2>, block> buffer{};
    while (count > 0) {
        const size_t c = count < block ? static_cast<size_t>(count) : block;
        if (std::fread(buffer.data(), 16, c, source) != c || std::fwrite(buffer.data(), 16, c, destination) != c) {
            errors.error(context + ": unable to copy temporary origins");
            return false;
        }
        count -= c;
    }
    return true;
}

}  // namespace zelk::layout
