/*
 * Holds sampled functions of one or more parameters, checks their shape, prints and compares them,
 * and evaluates the one-parameter case by straight lines between samples. The value sequences are
 * first turned into one real matrix, a row per sample, with real and imaginary parts or magnitude
 * and phase as separate columns. That matrix is built on first use and kept, so evaluation works
 * on plain doubles. It depends on the values, the coordinate choice and the shape of x, and must
 * be cleared when these change.
 */
#include "object/Interpolator.hpp"
#include "object/TextStream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2 * pi;

// The position of a name in its table is its numeric code, so the order must agree with the
// enumerators used below, such as mag_phase and makima.
constexpr std::string_view method_names[] = {"linear", "barycentric", "cubicspline", "pchip", "akima", "makima"};
constexpr std::string_view coords_names[] = {"real_imag", "mag_phase"};
constexpr std::string_view extrapolation_names[] = {"extrapolate", "constant"};

// Gives the index of the name, or -1 when it is unknown; the match is exact and case-sensitive.
template <size_t N>
int code_of(const std::string_view (&names)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

// Python's floor modulo for a positive divisor.
double floor_mod(double a, double b) { return a - b * std::floor(a / b); }

// `phase` shifted by whole turns so that it lies within π of `previous`; a
// difference of exactly ±π is kept (numpy.unwrap's rule).
double unwrap_phase(double phase, double previous) {
    double d = phase - previous;
    // The negated test also returns the phase unchanged when either value is NaN.
    if (!(std::fabs(d) > pi)) return phase;
    // For phase -3 after 3, d is -6, wrapped is about 0.283 and turns is 1, giving about 3.283.
    double wrapped = floor_mod(d + pi, two_pi) - pi;
    // The modulo maps +π to -π; this restores the sign of the original step.
    if (wrapped == -pi && d > 0) wrapped = pi;
    // Rounding to a whole count and adding it to the original phase keeps the rounding error of
    // the modulo out of the result.
    double turns = std::nearbyint((wrapped - d) / two_pi);
    return phase + turns * two_pi;
}

void write_complex(std::ostream& out, std::complex<double> v) {
    // A zero real part is left out, so 2j prints as 2j and not 0+2j.
    if (v.real() == 0) {
        out << v.imag() << 'j';
        return;
    }
    // The sign is written separately from the magnitude, so a negative zero imaginary part still
    // prints as -0j.
    out << v.real() << (std::signbit(v.imag()) ? '-' : '+') << std::fabs(v.imag()) << 'j';
}

}  // namespace

// An out-of-range code gives an empty view, here and in the two functions below.
std::string_view interpolator_method_name(uint8_t code) {
    return code < std::size(method_names) ? method_names[code] : std::string_view();
}
std::string_view interpolator_coords_name(uint8_t code) {
    return code < std::size(coords_names) ? coords_names[code] : std::string_view();
}
std::string_view interpolator_extrapolation_name(uint8_t code) {
    return code < std::size(extrapolation_names) ? extrapolation_names[code] : std::string_view();
}
int interpolator_method_code(std::string_view name) { return code_of(method_names, name); }
int interpolator_coords_code(std::string_view name) { return code_of(coords_names, name); }
int interpolator_extrapolation_code(std::string_view name) { return code_of(extrapolation_names, name); }

Interpolator::Interpolator() : BaseType(TypeId::Interpolator) {}

// Members are listed by hand here and in the assignment below, so a new one must be added to both.
// The cached matrix is copied along with its flag, which spares the copy a rebuild.
Interpolator::Interpolator(const Interpolator& other)
    : BaseType(other),
      x(other.x),
      y(other.y),
      parameter_names(other.parameter_names),
      method(other.method),
      coords(other.coords),
      extrapolation(other.extrapolation),
      scalar_value(other.scalar_value),
      real_samples_(other.real_samples_),
      cached_(other.cached_) {}

Interpolator& Interpolator::operator=(const Interpolator& other) {
    if (this == &other) return *this;
    BaseType::operator=(other);
    x = other.x;
    y = other.y;
    parameter_names = other.parameter_names;
    method = other.method;
    coords = other.coords;
    extrapolation = other.extrapolation;
    scalar_value = other.scalar_value;
    real_samples_ = other.real_samples_;
    cached_ = other.cached_;
    return *this;
}

Interpolator::~Interpolator() = default;

// One real and one complex sequence give 1 + 2 = 3 columns.
size_t Interpolator::real_width() const noexcept {
    size_t width = 0;
    for (const auto& v : y) width += v.real ? 1 : 2;
    return width;
}

void Interpolator::clear_cache() noexcept {
    real_samples_ = RealMatrix();
    cached_ = false;
}

const Interpolator::RealMatrix& Interpolator::real_samples() const {
    if (cached_ || y.empty()) return real_samples_;
    const size_t n = sample_count();
    const size_t width = real_width();
    // Phases are unwrapped only along a single parameter, where neighbouring rows are neighbouring
    // points; with several parameters the row order gives no such path.
    const bool unwrap = parameter_count() == 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RealMatrix samples(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(width));
    Eigen::Index column = 0;
    for (const auto& variable : y) {
        // A sequence shorter than the sample count is filled up with NaN, and surplus values are
        // ignored.
        const size_t available = std::min(n, variable.values.size());
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Index row = static_cast<Eigen::Index>(i);
            std::complex<double> v = i < available ? variable.values[i] : std::complex<double>(nan, nan);
            if (variable.real) {
                samples(row, column) = v.real();
            } else if (coords == mag_phase) {
                samples(row, column) = std::abs(v);
                double phase = std::atan2(v.imag(), v.real());
                // The previous row already holds its unwrapped phase, so whole turns accumulate
                // down the column.
                if (unwrap && i > 0) phase = unwrap_phase(phase, samples(row - 1, column + 1));
                samples(row, column + 1) = phase;
            } else {
                samples(row, column) = v.real();
                samples(row, column + 1) = v.imag();
            }
        }
        column += variable.real ? 1 : 2;
    }
    real_samples_ = std::move(samples);
    cached_ = true;
    return real_samples_;
}

// Needs x in ascending order, repeats allowed, and room for count times real_width() doubles in
// out, one row per query. The method setting is not consulted. Returns false when there is not
// exactly one parameter or there are no samples.
bool Interpolator::interpolate_linear(const double* query, size_t count, double* out) const {
    const size_t n = sample_count();
    if (parameter_count() != 1 || n == 0) return false;
    const RealMatrix& samples = real_samples();
    const size_t width = real_width();
    if (width == 0) return true;
    if (static_cast<size_t>(samples.rows()) != n) return false;
    const double* xs = x.data();
    const double* rows = samples.data();
    // A single sample has no segment, so its row answers each query, even NaN.
    if (n < 2) {
        for (size_t k = 0; k < count; ++k) std::copy(rows, rows + width, out + k * width);
        return true;
    }
    const double first = xs[0], last = xs[n - 1];
    for (size_t k = 0; k < count; ++k) {
        double q = query[k];
        double* o = out + k * width;
        // Handled before the search: NaN would land on the last segment, and a repeated point
        // there would yield a finite value.
        if (std::isnan(q)) {
            std::fill(o, o + width, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        if (extrapolation == constant) q = std::clamp(q, first, last);
        // Last sample with x <= q, limited to 0 … N−2.
        size_t i = static_cast<size_t>(std::upper_bound(xs, xs + n, q) - xs);
        // With x = 0, 1, 2 the query 3 is limited to i = 1, so t = 2 continues the last line; -1
        // uses i = 0 with t = -1. At an inner repeated point the later sample wins.
        i = i == 0 ? 0 : i - 1;
        if (i > n - 2) i = n - 2;
        const double x0 = xs[i], x1 = xs[i + 1];
        const double* a = rows + i * width;
        const double* b = a + width;
        const double dx = x1 - x0;
        // The width is zero only when the first or last two points coincide and the query falls at
        // or beyond that end.
        if (dx != 0) {
            const double t = (q - x0) / dx;
            for (size_t j = 0; j < width; ++j) o[j] = std::lerp(a[j], b[j], t);
        } else {
            // Repeated sample point: take the side the query lies on.
            const double* side = q < x0 ? a : b;
            std::copy(side, side + width, o);
        }
    }
    return true;
}

std::string Interpolator::str(bool repr) const {
    TextStream out;
    const size_t p = parameter_count(), n = sample_count();
    if (!repr) {
        out << "Interpolator for " << y.size() << (y.size() == 1 ? " value" : " values") << " with " << n
            << (n == 1 ? " sample" : " samples");
        if (p > 1) out << " and " << p << " parameters";
        return out.str();
    }
    out << "Interpolator(x=[";
    for (size_t i = 0; i < n; ++i) {
        if (i) out << ", ";
        if (p == 1) {
            out << x(0, static_cast<Eigen::Index>(i));
        } else {
            out << '[';
            for (size_t j = 0; j < p; ++j)
                out << (j ? ", " : "") << x(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i));
            out << ']';
        }
    }
    out << "], y=";
    auto write_values = [&](const InterpolatorValues& v) {
        out << '[';
        for (size_t i = 0; i < v.values.size(); ++i) {
            if (i) out << ", ";
            if (v.real)
                out << v.values[i].real();
            else
                write_complex(out, v.values[i]);
        }
        out << ']';
    };
    // A scalar value prints its one sequence without the outer list brackets.
    if (scalar_value && y.size() == 1) {
        write_values(y[0]);
    } else {
        out << '[';
        for (size_t i = 0; i < y.size(); ++i) {
            if (i) out << ", ";
            write_values(y[i]);
        }
        out << ']';
    }
    out << ", method=\"" << interpolator_method_name(method) << "\", coords=\"" << interpolator_coords_name(coords)
        << "\", extrapolation=\"" << interpolator_extrapolation_name(extrapolation) << "\", parameter_names=(";
    for (size_t i = 0; i < parameter_names.size(); ++i) out << (i ? ", " : "") << '"' << parameter_names[i] << '"';
    out << "))";
    return out.str();
}

// NaN samples make two distinct objects unequal, though an object always equals itself. The cache
// and scalar_value are not compared.
bool Interpolator::operator==(const Interpolator& other) const {
    if (this == &other) return true;
    if (method != other.method || coords != other.coords || extrapolation != other.extrapolation) return false;
    if (x.rows() != other.x.rows() || x.cols() != other.x.cols()) return false;
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!(x.data()[i] == other.x.data()[i])) return false;
    if (y.size() != other.y.size()) return false;
    for (size_t i = 0; i < y.size(); ++i) {
        const auto& a = y[i];
        const auto& b = other.y[i];
        if (a.real != b.real || a.values.size() != b.values.size()) return false;
        for (size_t j = 0; j < a.values.size(); ++j)
            if (!(a.values[j].real() == b.values[j].real()) || !(a.values[j].imag() == b.values[j].imag()))
                return false;
    }
    return parameter_names == other.parameter_names;
}

// Returns the first problem found, or an empty string when the shape is consistent. Parameter
// names may be absent altogether, but otherwise need one per parameter.
std::string Interpolator::shape_error() const {
    const size_t p = parameter_count(), n = sample_count();
    if (n > 0 && p == 0) return "Interpolator samples must have at least 1 dimension.";
    for (size_t i = 0; i < y.size(); ++i)
        if (y[i].values.size() != n)
            return "Interpolator value sequence " + std::to_string(i) + " has " +
                   std::to_string(y[i].values.size()) + " samples, expected " + std::to_string(n) + ".";
    if (!parameter_names.empty() && parameter_names.size() != p)
        return "Interpolator has " + std::to_string(parameter_names.size()) + " parameter names for " +
               std::to_string(p) + " parameters.";
    if (method > makima) return "Invalid interpolator method code " + std::to_string(method) + ".";
    if (coords > mag_phase) return "Invalid interpolator coords code " + std::to_string(coords) + ".";
    if (extrapolation > constant)
        return "Invalid interpolator extrapolation code " + std::to_string(extrapolation) + ".";
    if (scalar_value && y.size() != 1) return "Interpolator with a scalar value must have exactly 1 value sequence.";
    return {};
}

}  // namespace zelk
