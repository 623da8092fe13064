#include "component/Repetition.hpp"

#include <limits>
#include <new>

#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// count × step, saturated; `overflow` set when it does not fit.
int64_t scaled(uint64_t count, int64_t step, bool& overflow) {
    __int128 value = static_cast<__int128>(count) * step;
    if (value > std::numeric_limits<int64_t>::max()) {
        overflow = true;
        return std::numeric_limits<int64_t>::max();
    }
    if (value < std::numeric_limits<int64_t>::min()) {
        overflow = true;
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

}  // namespace

Point Repetition::offset(uint64_t index, ErrorHandler& error) const {
    if (columns == 0 || rows == 0 || index >= size()) {
        error.error("Index larger than the maximum repetition index");
        return {0, 0};
    }
    bool overflow = false;
    Point result{scaled(index % columns, spacing[0], overflow), scaled(index / columns, spacing[1], overflow)};
    if (overflow) {
        error.error("Repetition offset out of range.");
        return {0, 0};
    }
    return result;
}

std::vector<Point> Repetition::offsets() const {
    std::vector<Point> result;
    uint64_t count = size();
    if (count > result.max_size()) throw std::bad_alloc();
    result.reserve(count);
    bool overflow = false;
    for (uint32_t row = 0; row < rows; ++row) {
        int64_t y = scaled(row, spacing[1], overflow);
        for (uint32_t column = 0; column < columns; ++column)
            result.push_back({scaled(column, spacing[0], overflow), y});
    }
    return result;
}

std::vector<Point> Repetition::corner_offsets() const {
    std::array<Point, 4> corners;
    const size_t count = corner_offsets(corners);
    return {corners.begin(), corners.begin() + static_cast<std::ptrdiff_t>(count)};
}

size_t Repetition::corner_offsets(std::array<Point, 4>& out) const {
    if (columns == 0 || rows == 0) return 0;
    bool overflow = false;
    int64_t dx = scaled(columns - 1, spacing[0], overflow);
    int64_t dy = scaled(rows - 1, spacing[1], overflow);
    out[0] = {0, 0};
    if (columns == 1 && rows == 1) return 1;
    if (columns == 1) {
        out[1] = {0, dy};
        return 2;
    }
    if (rows == 1) {
        out[1] = {dx, 0};
        return 2;
    }
    out[1] = {0, dy};
    out[2] = {dx, 0};
    out[3] = {dx, dy};
    return 4;
}

std::string Repetition::str(bool repr) const {
    TextStream out;
    if (repr)
        out << "Repetition(columns=" << columns << ", rows=" << rows
            << ", spacing=(" << to_user_units(spacing[0]) << ", " << to_user_units(spacing[1]) << "))";
    else
        out << columns << 'x' << rows << " repetition";
    return out.str();
}

}  // namespace zelk
