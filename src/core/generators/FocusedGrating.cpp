#include "generators/FocusedGrating.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "generators/GeneratorFrame.hpp"
#include "geometry/Circle.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

constexpr const char* n_sin_message = "'n_sin' must be smaller than the effective index.";
// Line numbers up to here are whole doubles; more teeth than this are never held.
constexpr double max_line_count = 9007199254740992.0;

// One grating line: the ellipse with one focus at the origin, semi-axes a
// (along x) and b, centre (c, 0); user units.
struct Ellipse {
    double a;
    double b;
    double c;
};

// The line of ratio q = n_sin / n_eff and axis parameter r; its right vertex
// lies at r / (1 - q).
Ellipse line_ellipse(double q, double r) {
    const double s = 1.0 - q * q;
    const double a = r / s;
    return {a, r / std::sqrt(s), q * a};
}

// The sector (degrees) of a tooth whose outer ellipse has the semi-axis b
// along y.
Vec2 sector_of(double b, const FocusedExtent& extent) {
    const double h = extent.extent / 2;
    if (extent.angle) return {-h, h};
    if (h >= b) return {-90.0, 90.0};
    const double ratio = h / b;
    const double phi = std::atan2(h, b * std::sqrt(1.0 - ratio * ratio)) * 180.0 / std::numbers::pi;
    return {-phi, phi};
}

// A user-unit value in database units; false when it leaves the range.
bool to_units(double value, int64_t& out) {
    const double scaled = value * user_to_database;
    if (!within_generator_range(scaled)) return false;
    out = std::llround(scaled);
    return true;
}

// Whether an ellipse of these semi-axes about this centre stays in range.
bool ellipse_in_range(const Point& center, const Point& radius) {
    const auto magnitude = [](int64_t v) { return static_cast<__int128>(v < 0 ? -v : v); };
    return within_generator_range(magnitude(center[0]) + std::max(magnitude(radius[0]), magnitude(radius[1])));
}

// The ring sector between two lines; null with the range error recorded.
std::shared_ptr<Circle> tooth_circle(const Ellipse& inner, const Ellipse& outer, const FocusedExtent& extent,
                                     ErrorHandler& error) {
    Point radius, inner_radius, center{0, 0};
    if (!to_units(outer.a, radius[0]) || !to_units(outer.b, radius[1]) || !to_units(inner.a, inner_radius[0]) ||
        !to_units(inner.b, inner_radius[1]) || !to_units((inner.c + outer.c) / 2, center[0]) ||
        !ellipse_in_range(center, radius) || !ellipse_in_range(center, inner_radius)) {
        error.error(generator_range_message);
        return nullptr;
    }
    return std::make_shared<Circle>(center, radius, inner_radius, sector_of(outer.b, extent), 0.0, 0);
}

// The input region: the sector of `line` with its centre vertex replaced by
// the input aperture on the y axis; null with an error recorded.
std::shared_ptr<Polygon> input_region(const Ellipse& line, const FocusedExtent& extent, double input_width,
                                      const Settings& settings, ErrorHandler& error) {
    Point radius, center{0, 0};
    int64_t aperture = 0;
    if (!to_units(line.a, radius[0]) || !to_units(line.b, radius[1]) || !to_units(line.c, center[0]) ||
        !ellipse_in_range(center, radius) || !to_units(input_width, aperture)) {
        error.error(generator_range_message);
        return nullptr;
    }
    const Circle sector(center, radius, Point{0, 0}, sector_of(line.b, extent), 0.0, 0);
    const Polygon outline = sector.to_polygon(settings, error);
    if (!error.ok()) return nullptr;
    Contour contour = outline.vertices();
    const size_t n = contour.size();
    if (n > 2) {
        const auto distance = [&](const Point& p) {
            const double dx = static_cast<double>(p[0]) - static_cast<double>(center[0]);
            const double dy = static_cast<double>(p[1]);
            return dx * dx + dy * dy;
        };
        size_t nearest = n - 1;
        double best = distance(contour[nearest]);
        for (size_t i = 0; i + 1 < n; ++i) {
            const double d = distance(contour[i]);
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        contour[nearest] = {0, -(aperture / 2)};
        if (aperture > 0) contour.insert(contour.begin() + static_cast<std::ptrdiff_t>(nearest), {0, (aperture + 1) / 2});
    }
    return make_grid_polygon(std::move(contour), settings);
}

bool check_extent(const FocusedExtent& extent, const FocusedInput& input, ErrorHandler& error) {
    if (!(extent.extent > 0)) {
        error.error("'width' and 'angle' must be positive.");
        return false;
    }
    if (!(input.width >= 0)) {
        error.error("'input_width' must be non-negative.");
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::shared_ptr<Structure>> focused_grating(double wavelength, double period, double n_sin,
                                                        double focal_length, double length,
                                                        const FocusedExtent& extent, const FocusedInput& input,
                                                        Expression& fill_factor, const Settings& settings,
                                                        ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    // Written so that NaN fails each check.
    if (!(wavelength > 0)) {
        error.error("'wavelength' must be positive.");
        return result;
    }
    if (!(period > 0)) {
        error.error("'period' must be positive.");
        return result;
    }
    if (!(focal_length >= 0)) {
        error.error("'focal_length' must be non-negative.");
        return result;
    }
    if (!(length >= 0)) {
        error.error("'grating_length' must be non-negative.");
        return result;
    }
    if (!check_extent(extent, input, error)) return result;
    if (fill_factor.parameter_count != 1) {
        error.error("Expression 'fill_factor' must have a single parameter.");
        return result;
    }
    const double n_eff = wavelength / period + n_sin;
    // Beyond it the lines are no ellipses.
    if (!(std::fabs(n_sin) < n_eff)) {
        error.error(n_sin_message);
        return result;
    }
    const double q = n_sin / n_eff;
    const double a = wavelength / n_eff;
    const double first = std::round(focal_length / period);
    const double last = std::round((focal_length + length) / period);
    const double count = first <= last ? last - first + 1 : 0;
    if (!(count <= max_line_count)) throw std::bad_alloc();
    reserve_structures(result, count + 1, sizeof(Circle));

    if (first >= 1 && input.present) {
        double f = fill_factor_at(fill_factor, 0.0);
        if (!std::isfinite(f)) f = 0;
        const double line = first - 1 + std::max(f, 0.0);
        std::shared_ptr<Polygon> region = input_region(line_ellipse(q, line * a), extent, input.width, settings, error);
        if (!region) return {};
        result.push_back(std::move(region));
    }
    const double step = first < last ? 1.0 / (last - first) : 1.0;
    for (double k = 0; k < count; ++k) {
        const double f = fill_factor_at(fill_factor, k * step);
        if (!std::isfinite(f)) continue;
        const double m = first + k;
        std::shared_ptr<Circle> tooth = tooth_circle(line_ellipse(q, (m + std::min(f, 0.0)) * a),
                                                     line_ellipse(q, (m + std::max(f, 0.0)) * a), extent, error);
        if (!tooth) return {};
        result.push_back(std::move(tooth));
    }
    return result;
}

std::vector<std::shared_ptr<Structure>> apodized_focused_grating(const std::vector<double>& gaps,
                                                                 const std::vector<double>& widths,
                                                                 const std::vector<double>& n_eff, double n_sin,
                                                                 double focal_length, const FocusedExtent& extent,
                                                                 const FocusedInput& input, const Settings& settings,
                                                                 ErrorHandler& error) {
    std::vector<std::shared_ptr<Structure>> result;
    const size_t n = std::min({gaps.size(), widths.size(), n_eff.size()});
    for (size_t i = 0; i < n; ++i)
        if (!(n_eff[i] > 0 && n_eff[i] < INFINITY)) {
            error.error("'n_eff' must be a positive value.");
            return result;
        }
    if (!(focal_length >= 0)) {
        error.error("'focal_length' must be non-negative.");
        return result;
    }
    if (!check_extent(extent, input, error)) return result;
    for (size_t i = 0; i < n; ++i)
        if (!(std::fabs(n_sin) < n_eff[i])) {
            error.error(n_sin_message);
            return result;
        }
    if (n == 0) return result;
    // A line behind the focus has no sector to fan out from.
    if (input.present && gaps[0] > focal_length) {
        error.error("'teeth_gaps' first gap must not exceed 'focal_length'.");
        return result;
    }
    reserve_structures(result, static_cast<double>(n) + 1, sizeof(Circle));
    // The line through the axis point x for the effective index ne.
    const auto line_through = [n_sin](double x, double ne) { return line_ellipse(n_sin / ne, x * (ne - n_sin) / ne); };

    double end = focal_length - gaps[0];
    if (input.present) {
        std::shared_ptr<Polygon> region = input_region(line_through(end, n_eff[0]), extent, input.width, settings, error);
        if (!region) return {};
        result.push_back(std::move(region));
    }
    for (size_t i = 0; i < n; ++i) {
        const double start = end + gaps[i];
        end = start + widths[i];
        if (!(end > start)) continue;
        std::shared_ptr<Circle> tooth =
            tooth_circle(line_through(start, n_eff[i]), line_through(end, n_eff[i]), extent, error);
        if (!tooth) return {};
        result.push_back(std::move(tooth));
    }
    return result;
}

}  // namespace zelk
