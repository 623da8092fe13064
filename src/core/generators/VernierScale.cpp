#include "generators/VernierScale.hpp"

#include <algorithm>
#include <cmath>

#include "generators/GeneratorFrame.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

std::pair<std::vector<std::shared_ptr<Structure>>, std::vector<std::shared_ptr<Structure>>> vernier_scale(
    int64_t unit, int divider, int64_t marker_length, int64_t marker_width, int64_t gap, bool triangular_marker,
    const Settings& settings, ErrorHandler& error) {
    std::pair<std::vector<std::shared_ptr<Structure>>, std::vector<std::shared_ptr<Structure>>> result;
    if (unit <= 0 || divider <= 1 || marker_length <= 0 || marker_width <= 1) return result;
    const int64_t e = gap / 2;
    const int64_t length = marker_length;
    const int64_t hw = marker_width / 2;
    if (!within_generator_range(static_cast<__int128>(divider) * unit + hw) ||
        !within_generator_range(static_cast<__int128>(e < 0 ? -e : e) + length)) {
        error.error(generator_range_message);
        return result;
    }
    std::shared_ptr<Structure> main_marker, secondary_marker;
    if (triangular_marker) {
        main_marker = make_grid_polygon({{0, e}, {hw, e + length}, {-hw, e + length}}, settings);
        secondary_marker = make_grid_polygon({{0, -e}, {-hw, -e - length}, {hw, -e - length}}, settings);
    } else {
        const Point size{2 * hw, length};
        main_marker = std::make_shared<Rectangle>(Point{0, length / 2 + e}, size, 0.0);
        secondary_marker = std::make_shared<Rectangle>(Point{0, -(length / 2) - e}, size, 0.0);
    }
    const size_t bytes_each = std::max(sizeof(Polygon) + 3 * sizeof(Point), sizeof(Rectangle));
    check_structure_room(2.0 * (divider + 1.0), bytes_each);
    result.first.reserve(static_cast<size_t>(divider) + 1);
    result.second.reserve(static_cast<size_t>(divider) + 1);

    result.first.push_back(main_marker);
    for (int i = 1; i <= divider; ++i) {
        std::shared_ptr<Structure> copy = main_marker->copy(settings);
        copy->translate({static_cast<int64_t>(i) * unit, 0}, settings, error);
        result.first.push_back(std::move(copy));
    }
    const double spacing = static_cast<double>(static_cast<int64_t>(divider - 1) * unit) / divider;
    result.second.push_back(secondary_marker);
    for (int j = 1; j <= divider; ++j) {
        std::shared_ptr<Structure> copy = secondary_marker->copy(settings);
        copy->translate({std::llround(j * spacing), 0}, settings, error);
        result.second.push_back(std::move(copy));
    }
    return result;
}

}  // namespace zelk
