#include "generators/LinearTaper.hpp"

#include "generators/GeneratorFrame.hpp"

namespace zelk {

std::shared_ptr<Polygon> linear_taper(int64_t length, int64_t width_start, int64_t width_end,
                                      const Settings& settings) {
    if (length <= 0 || width_start < 0 || width_end < 0 || (width_start == 0 && width_end == 0)) return nullptr;
    Contour vertices{{0, -(width_start / 2)}, {length, -(width_end / 2)}, {length, width_end / 2},
                     {0, width_start / 2}};
    remove_repeated_vertices(vertices);
    return make_grid_polygon(std::move(vertices), settings);
}

}  // namespace zelk
