#include "generators/Grating.hpp"

#include <algorithm>
#include <cmath>

#include "generators/GeneratorFrame.hpp"
#include "generators/LinearTaper.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

namespace {

constexpr const char* single_parameter_message = "Expression 'fill_factor' must have a single parameter.";

void add_taper(std::vector<std::shared_ptr<Structure>>& result, int64_t taper_length, int64_t taper_width,
               int64_t width, const Settings& settings) {
    if (std::shared_ptr<Polygon> taper = linear_taper(taper_length, taper_width, width, settings))
        result.push_back(std::move(taper));
}

}  // namespace

std::vector<std::shared_ptr<Structure>> grating(int64_t period, int64_t num_periods, int64_t width,
                                                Expression& fill_factor, int64_t taper_length, int64_t taper_width,
                                                const Settings& settings, ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    if (width < 1) return result;
    if (fill_factor.parameter_count != 1) {
        error.error(single_parameter_message);
        return result;
    }
    // Tooth ends run linearly from the first to the last; both must stay in range.
    if (num_periods > 0 &&
        (!within_generator_range(static_cast<__int128>(taper_length) + period) ||
         !within_generator_range(static_cast<__int128>(taper_length) + static_cast<__int128>(num_periods) * period))) {
        error.error(generator_range_message);
        return result;
    }
    reserve_structures(result, std::max<double>(static_cast<double>(num_periods), 0.0) + 1.0, sizeof(Rectangle));
    add_taper(result, taper_length, taper_width, width, settings);

    const double step = 1.0 / static_cast<double>(std::max<int64_t>(num_periods, 2) - 1);
    const double p = static_cast<double>(period);
    int64_t x = taper_length + period;
    for (int64_t i = 0; i < num_periods; ++i, x += period) {
        const double tooth = p * fill_factor_at(fill_factor, static_cast<double>(i) * step);
        if (!std::isfinite(tooth)) continue;
        if (!within_generator_range(tooth)) {
            error.error(generator_range_message);
            return {};
        }
        const int64_t e = std::llround(tooth);
        if (e < 1) continue;
        if (!within_generator_range(static_cast<__int128>(x) - e)) {
            error.error(generator_range_message);
            return {};
        }
        result.push_back(std::make_shared<Rectangle>(Point{x - e / 2, 0}, Point{e, width}, 0.0));
    }
    return result;
}

std::vector<std::shared_ptr<Structure>> apodized_grating(const std::vector<int64_t>& gaps,
                                                         const std::vector<int64_t>& widths, int64_t width,
                                                         int64_t taper_length, int64_t taper_width,
                                                         const Settings& settings, ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    const size_t n = std::min(gaps.size(), widths.size());
    reserve_structures(result, static_cast<double>(n) + 1.0, sizeof(Rectangle));
    add_taper(result, taper_length, taper_width, width, settings);
    const int64_t height = width < 0 ? -width : width;
    __int128 x = taper_length;
    for (size_t i = 0; i < n; ++i) {
        x += gaps[i];
        const __int128 end = x + widths[i];
        if (!within_generator_range(x) || !within_generator_range(end)) {
            error.error(generator_range_message);
            return {};
        }
        if (widths[i] > 0)
            result.push_back(std::make_shared<Rectangle>(Point{static_cast<int64_t>(x) + widths[i] / 2, 0},
                                                         Point{widths[i], height}, 0.0));
        x = end;
    }
    return result;
}

}  // namespace zelk
