#include "generators/Cross.hpp"

#include "generators/GeneratorFrame.hpp"

namespace zelk {

std::shared_ptr<Polygon> cross(int64_t arm_length, int64_t arm_width, const Settings& settings) {
    const int64_t a = arm_length;
    const int64_t c = arm_width / 2;
    if (a <= 0 || arm_width <= 1 || c >= a) return nullptr;
    return make_grid_polygon({{-a, -c}, {-c, -c}, {-c, -a}, {c, -a}, {c, -c}, {a, -c}, {a, c}, {c, c}, {c, a},
                              {-c, a}, {-c, c}, {-a, c}},
                             settings);
}

}  // namespace zelk
