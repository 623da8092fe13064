// Starting poles and the frequency normalisation of a fit.
#include <cmath>
#include <limits>

#include "circuit/VectorFitKernels.hpp"

namespace zelk {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

// Point k of an n-point grid (n >= 2) between the spacing coordinates a, b.
double grid_point(double a, double b, uint64_t k, uint64_t n, bool logarithmic) {
    // A band of one point (equal limits, or no positive band at all on the
    // logarithmic grid, where a = b = -inf) gives that point everywhere.
    const double last = static_cast<double>(n - 1);
    // The weights hit both ends exactly: a = 1, b = 5, n = 3 gives 1, 3, 5. Equal limits skip the
    // formula because 0 * -inf would be NaN.
    const double t = a == b ? a : (static_cast<double>(n - 1 - k) * a + static_cast<double>(k) * b) / last;
    return two_pi * (logarithmic ? std::exp(t) : t);
}

}  // namespace

// The size of poles on entry sets how many are wanted; complex poles come first, real ones behind
// them. x is the ratio of real to imaginary magnitude of the complex poles. Real selects conjugate
// pairs.
template <bool Real>
void initial_pole_guess(const std::vector<double>& frequencies, bool logarithmic, uint64_t real_count,
                        std::vector<std::complex<double>>& poles, double x) {
    const uint64_t count = poles.size();
    if (count == 0) return;
    // Keeps the unsigned subtraction for complex_count from wrapping around.
    if (real_count > count) real_count = count;

    double lo, hi;
    if (logarithmic) {
        // Every frequency 0 leaves no positive band: the grid collapses to 0.
        lo = std::numeric_limits<double>::infinity();
        hi = 0.0;
        bool zero = false;
        for (double f : frequencies) {
            if (std::isnan(f)) continue;
            const double a = std::fabs(f);
            if (a == 0.0) {
                zero = true;
                continue;
            }
            if (a > hi) hi = a;
            if (a < lo) lo = a;
        }
        if (std::isinf(lo) && hi == 0.0) lo = 0.0;
        // Zero has no place on a logarithmic axis, so it extends the band one decade down: 0, 10,
        // 1000 gives the limits 1 and 1000.
        if (zero) lo *= 0.1;
    } else {
        // The linear band keeps the signs, so grid points may be negative; hence the fabs in the
        // real parts below.
        lo = std::numeric_limits<double>::infinity();
        hi = -std::numeric_limits<double>::infinity();
        for (double f : frequencies) {
            if (std::isnan(f)) continue;
            if (f < lo) lo = f;
            if (f > hi) hi = f;
        }
    }
    const double a = logarithmic ? std::log(lo) : lo;
    const double b = logarithmic ? std::log(hi) : hi;
    // Angular frequency of the arithmetic band middle, also on a logarithmic grid: limits 1 and 3
    // give 4 pi, which is 2 pi * 2.
    const double centre = pi * (lo + hi);

    const uint64_t complex_count = count - real_count;
    uint64_t next = 0;
    if constexpr (Real) {
        const uint64_t pairs = complex_count / 2;
        // A single pair goes to the centre, since a one-point grid would divide by n - 1 = 0.
        if (pairs == 1) {
            poles[0] = {-x * centre, centre};
            poles[1] = {-x * centre, -centre};
        } else if (pairs >= 2) {
            for (uint64_t k = 0; k < pairs; ++k) {
                const double w = grid_point(a, b, k, pairs, logarithmic);
                poles[2 * k] = {-x * std::fabs(w), -w};
                poles[2 * k + 1] = {-x * std::fabs(w), w};
            }
        }
        next = 2 * pairs;
    } else {
        if (complex_count == 1) {
            poles[0] = {-x * centre, centre};
        } else if (complex_count >= 2) {
            for (uint64_t k = 0; k < complex_count; ++k) {
                // No conjugate is added here. A positive frequency gives a negative imaginary
                // part, the side on which vf_sample_points places its sample.
                const double w = grid_point(a, b, k, complex_count, logarithmic);
                poles[k] = {-x * std::fabs(w), -w};
            }
        }
        next = complex_count;
    }

    if (real_count == 1) {
        poles[next] = {-centre, 0.0};
    } else if (real_count >= 2) {
        for (uint64_t k = 0; k < real_count; ++k)
            poles[next + k] = {-std::fabs(grid_point(a, b, k, real_count, logarithmic)), 0.0};
    }
}

template void initial_pole_guess<false>(const std::vector<double>&, bool, uint64_t,
                                        std::vector<std::complex<double>>&, double);
template void initial_pole_guess<true>(const std::vector<double>&, bool, uint64_t, std::vector<std::complex<double>>&,
                                       double);

// Scales the smallest nonzero magnitude to 1: 0, 50, -20 gives 1 / 20 = 0.05. If no frequency is
// nonzero, the divisor is the largest double and the result tiny but finite.
double vf_frequency_scaling(const std::vector<double>& frequencies) {
    double smallest = std::numeric_limits<double>::max();
    for (double f : frequencies) {
        if (f == 0.0) continue;
        const double a = std::fabs(f);
        if (a < smallest) smallest = a;
    }
    return 1.0 / smallest;
}

void vf_sample_points(const std::vector<double>& frequencies, double scaling, std::vector<std::complex<double>>& s) {
    s.resize(frequencies.size());
    // The points carry the sign of exp(-i w t) transforms and no factor 2 pi; vf_scale_poles
    // removes that factor from the poles to match.
    for (size_t i = 0; i < frequencies.size(); ++i) s[i] = {0.0, (-frequencies[i]) * scaling};
}

bool vf_prepare(const std::vector<double>& frequencies, const ComplexVector& starting_poles,
                const std::vector<ComplexVector>& samples, VfProblem& problem, VectorFitResult& result) {
    // Stacking comes first, so a failure leaves the result untouched. Afterwards points and poles
    // must use the same scaling, or their differences in the basis would mean nothing.
    if (!vf_stack_samples(samples, frequencies.size(), problem.H)) return false;
    problem.norm_H = problem.H.norm();
    result.frequency_scaling = vf_frequency_scaling(frequencies);
    vf_sample_points(frequencies, result.frequency_scaling, problem.s);
    vf_scale_poles(starting_poles, result.frequency_scaling, problem.poles);
    return true;
}

void vf_scale_poles(const std::vector<std::complex<double>>& poles, double scaling,
                    std::vector<std::complex<double>>& scaled) {
    // With scaling 0.1, frequency 10 becomes the point -i, and a pole at imaginary part -20 pi
    // lands on -1 as well.
    const double factor = scaling / two_pi;
    scaled.resize(poles.size());
    for (size_t j = 0; j < poles.size(); ++j) {
        std::complex<double> p{poles[j].real() * factor, poles[j].imag() * factor};
        // A pole too near the imaginary axis moves to its left side, whatever its sign was, so
        // that s - a cannot vanish at a sample. Larger positive real parts pass unchanged.
        if (std::fabs(p.real()) < vf_min_real_part) p.real(-vf_min_real_part);
        scaled[j] = p;
    }
}

}  // namespace zelk
