#include "layout/BuilderSupport.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "geometry/Transform.hpp"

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

bool snap_area_contour(Contour& contour, int64_t grid, ErrorHandler& errors) {
    if (grid <= 1) return true;
    // The snapper rounds alike without a division; the rare wide values take
    // the checked route.
    const GridSnapper snap(grid);
    const __int128 h = grid / 2;
    for (Point& p : contour)
        for (int axis = 0; axis < 2; ++axis) {
            int64_t& v = p[axis];
            if (GridSnapper::fast(v, grid)) {
                v = snap(v);
                continue;
            }
            if (v % grid == 0) continue;
            const __int128 b = v > 0 ? v + h : v - h + 1;
            const __int128 s = (b / grid) * grid;
            if (!fits(s)) {
                errors.error("layout area snapping exceeds the coordinate range");
                return false;
            }
            v = static_cast<int64_t>(s);
        }
    return true;
}

std::string take_unique_name(const std::string& name, size_t index, std::unordered_map<std::string, size_t>& taken,
                             std::unordered_map<std::string, size_t>& counts) {
    // A name seen before has a count only once it repeats.
    if (taken.try_emplace(name, index).second) return name;
    size_t& count = counts[name];
    std::string unique;
    do {
        ++count;
        unique = name + "_DUPLICATE_" + std::to_string(count);
    } while (taken.contains(unique));
    taken.emplace(unique, index);
    return unique;
}

bool path_span_fits(const Contour& spine, __int128 reach, std::string_view format, ErrorHandler& errors) {
    for (int axis = 0; axis < 2; ++axis) {
        auto [low, high] = std::minmax_element(spine.begin(), spine.end(),
                                               [axis](const Point& a, const Point& b) { return a[axis] < b[axis]; });
        if (low == spine.end()) break;
        const __int128 min = (*low)[axis], max = (*high)[axis];
        if (!fits(max - min) || !fits(min - reach) || !fits(max + reach)) {
            errors.error(std::string(format) + " path geometry exceeds the coordinate range");
            return false;
        }
    }
    return true;
}

bool path_on_grid(const Contour& spine, int64_t width, bool explicit_ends, int64_t begin_extension,
                  int64_t end_extension, int64_t grid, std::string_view format, ErrorHandler& errors) {
    const int64_t step = grid > 0 ? grid : 1;
    const int64_t half = grid >= 4 ? grid / 2 : 1;
    if (width % step != 0 || (explicit_ends && (begin_extension % half != 0 || end_extension % half != 0))) {
        errors.error(std::string(format) + " path width or extension is not representable on the configured Path grid");
        return false;
    }
    for (const Point& p : spine) {
        if (p[0] % half != 0 || p[1] % half != 0) {
            errors.error(std::string(format) + " path coordinate is not representable on the configured Path grid");
            return false;
        }
    }
    return true;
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
