#include "generators/Ruler.hpp"

#include <algorithm>
#include <cstdlib>

#include "generators/GeneratorFrame.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

namespace {

// A marker of length L standing on the x axis at the origin; none for a
// length that is not positive.
std::shared_ptr<Structure> marker(int64_t length, int64_t half_width, bool triangular, const Settings& settings) {
    if (length <= 0) return nullptr;
    if (triangular) return make_grid_polygon({{0, 0}, {half_width, length}, {-half_width, length}}, settings);
    return std::make_shared<Rectangle>(Point{0, length / 2}, Point{2 * half_width, length}, 0.0);
}

}  // namespace

std::vector<std::shared_ptr<Structure>> ruler(int64_t unit, int num_markers, int major_marker_steps,
                                              int medium_marker_steps, int64_t major_marker_length,
                                              int64_t medium_marker_length, int64_t minor_marker_length,
                                              int64_t marker_width, bool triangular_marker, const Settings& settings,
                                              ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    if (num_markers <= 0 || marker_width <= 1) return result;
    const int64_t hw = marker_width / 2;
    const __int128 reach = static_cast<__int128>(num_markers - 1) * (unit < 0 ? -static_cast<__int128>(unit) : unit);
    if (!within_generator_range(reach + hw)) {
        error.error(generator_range_message);
        return result;
    }
    const std::shared_ptr<Structure> minor = marker(minor_marker_length, hw, triangular_marker, settings);
    const std::shared_ptr<Structure> medium =
        medium_marker_steps > 0 ? marker(medium_marker_length, hw, triangular_marker, settings) : nullptr;
    const std::shared_ptr<Structure> major =
        major_marker_steps > 0 ? marker(major_marker_length, hw, triangular_marker, settings) : nullptr;
    reserve_structures(result, num_markers, std::max(sizeof(Polygon) + 3 * sizeof(Point), sizeof(Rectangle)));
    for (int i = 0; i < num_markers; ++i) {
        const Structure* chosen;
        if (major_marker_steps != 0 && i % major_marker_steps == 0)
            chosen = major.get();
        else if (medium && i % medium_marker_steps == 0)
            chosen = medium.get();
        else
            chosen = minor.get();
        if (!chosen) continue;
        std::shared_ptr<Structure> copy = chosen->copy(settings);
        copy->translate({static_cast<int64_t>(i) * unit, 0}, settings, error);
        result.push_back(std::move(copy));
    }
    return result;
}

}  // namespace zelk
