#include "generators/Mmi.hpp"

#include <algorithm>
#include <cmath>

#include "generators/GeneratorFrame.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

namespace {

__int128 magnitude(__int128 value) { return value < 0 ? -value : value; }

struct Side {
    int64_t count = 0;
    int64_t separation = 0;
    int64_t first_y = 0;
};

}  // namespace

std::vector<std::shared_ptr<Structure>> mmi(int64_t length, int64_t width, const SidePair& num_ports,
                                            const SidePair& port_length, const SidePair& port_width,
                                            const SidePair& tapered_width, const SidePair& port_separation,
                                            const Settings& settings, ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    // Sides first, so that nothing is built when one leaves the range.
    Side sides[2];
    double count = length > 0 && width > 0 ? 1 : 0;
    for (int s = 0; s < 2; ++s) {
        const int64_t n = num_ports[s], pl = port_length[s], pw = port_width[s], tw = tapered_width[s];
        if (n <= 0 || (pw <= 0 && tw <= 0) || pl <= 0) continue;
        int64_t ps = port_separation[s];
        if (ps <= 0) ps = std::llround(static_cast<double>(width) / static_cast<double>(n));
        const __int128 y0 = static_cast<__int128>(1 - static_cast<__int128>(n)) * ps / 2;
        const __int128 y_last = y0 + static_cast<__int128>(n - 1) * ps;
        const __int128 half = pw == tw ? magnitude(pw) / 2 + 1 : std::max(magnitude(pw), magnitude(tw)) / 2;
        if (!within_generator_range(magnitude(length / 2) + pl + 1) ||
            !within_generator_range(std::max(magnitude(y0), magnitude(y_last)) + half)) {
            error.error(generator_range_message);
            return result;
        }
        sides[s] = {n, ps, static_cast<int64_t>(y0)};
        count += static_cast<double>(n);
    }
    reserve_structures(result, count, std::max(sizeof(Polygon) + 4 * sizeof(Point), sizeof(Rectangle)));

    if (length > 0 && width > 0) result.push_back(std::make_shared<Rectangle>(Point{0, 0}, Point{length, width}, 0.0));
    for (int s = 0; s < 2; ++s) {
        const Side& side = sides[s];
        const int64_t pl = port_length[s], pw = port_width[s], tw = tapered_width[s];
        const int64_t sigma = s == 0 ? 1 : -1;
        for (int64_t k = 0; k < side.count; ++k) {
            const int64_t y = side.first_y + k * side.separation;
            if (pw == tw) {
                const int64_t xc = (length + pl) / 2;
                result.push_back(
                    std::make_shared<Rectangle>(Point{s == 0 ? -xc : xc, y}, Point{pl, pw < 0 ? -pw : pw}, 0.0));
            } else {
                const int64_t p = sigma * pw / 2, t = sigma * tw / 2;
                const int64_t xi = s == 0 ? -(length / 2) : length / 2;
                const int64_t xo = s == 0 ? -(length / 2 + pl) : length / 2 + pl;
                result.push_back(make_grid_polygon({{xo, y - p}, {xi, y - t}, {xi, y + t}, {xo, y + p}}, settings));
            }
        }
    }
    return result;
}

}  // namespace zelk
