#include "layout/OasWriterState.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace zelk::layout {

bool OasByteOrder::operator()(std::string_view a, std::string_view b) const noexcept {
    // std::string_view compares chars, which may be signed; names order by bytes.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

void OasWriter::reset_modal_variables() {
    layer.reset();
    datatype.reset();
    textlayer.reset();
    texttype.reset();
    text_string.reset();
    placement_cell.reset();
}

bool coordinate_to_oasis_grid(ErrorHandler& error, int64_t coordinate, int64_t& value, int64_t grid) {
    if (grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    value = round_to_oasis_grid(coordinate, grid);
    return true;
}

bool oasis_steps_read_back(__int128 steps, int64_t grid) {
    __int128 units;
    return !__builtin_mul_overflow(steps, static_cast<__int128>(grid), &units) &&
           units >= std::numeric_limits<int64_t>::min() && units <= std::numeric_limits<int64_t>::max();
}

bool oasis_span_reads_back(const Point& low, const Point& high, int64_t grid) {
    for (int axis = 0; axis < 2; ++axis)
        if (!oasis_steps_read_back(low[axis], grid) || !oasis_steps_read_back(high[axis], grid) ||
            !oasis_steps_read_back(static_cast<__int128>(high[axis]) - low[axis], grid))
            return false;
    return true;
}

bool length_to_oasis_grid(ErrorHandler& error, int64_t& value, std::string_view context, double length,
                          int64_t grid) {
    if (grid < 1) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    const long double quotient = static_cast<long double>(length) / static_cast<long double>(grid);
    const long double rounded = std::round(quotient);
    constexpr long double limit = 9223372036854775808.0L;  // 2^63
    if (!std::isfinite(rounded) || rounded < -limit || rounded >= limit) {
        error.error(std::string(context) + " exceeds the OASIS coordinate range");
        return false;
    }
    value = static_cast<int64_t>(rounded);
    return true;
}

}  // namespace zelk::layout
