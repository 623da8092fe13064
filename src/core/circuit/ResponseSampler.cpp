#include "circuit/ResponseSampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "object/InterruptCheck.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;
using MatrixMap = Eigen::Map<const Eigen::MatrixXcd>;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Offsets from a resonance in units of |Re p|, ascending: dense near the
// centre, where a sharp resonance peaks, sparse out to the skirts, where a
// background may lift it above 1.
constexpr double offsets[] = {-128, -64, -32, -16, -8, -4,  -2,  -1,  -0.5, -0.25, 0,
                              0.25, 0.5, 1,   2,   4,  8,   16,  32,  64,   128};
constexpr int offset_count = int(sizeof(offsets) / sizeof(offsets[0]));
constexpr int centre_offset = offset_count / 2;
// Golden-section steps between the neighbours of the best sample: the
// bracket shrinks below a billionth of |Re p|, and the peak value (flat at
// its top) is then exact to rounding.
constexpr int refinement_steps = 45;

// Far skirts of a pole of |Re p| near the range of doubles lie beyond it:
// they are no frequencies and are not sampled.
bool on_the_axis(double frequency, double frequency_scaling) {
    return std::isfinite(frequency) && std::isfinite(frequency * frequency_scaling);
}

}  // namespace

void resonance_frequencies(const std::vector<Complex>& poles, double frequency_scaling,
                           std::vector<double>& frequencies) {
    frequencies.clear();
    for (const Complex& p : poles) {
        const double centre = -p.imag() / frequency_scaling, width = std::fabs(p.real()) / frequency_scaling;
        if (!on_the_axis(centre, frequency_scaling) || !std::isfinite(width)) continue;
        if (width == 0) {
            frequencies.push_back(centre);
            continue;
        }
        for (double offset : offsets) {
            const double f = centre + offset * width;
            if (on_the_axis(f, frequency_scaling)) frequencies.push_back(f);
        }
    }
}

ResponseSampler::ResponseSampler(const std::vector<Complex>& poles, const PoleMatrices& matrices,
                                 double frequency_scaling)
    : poles_(poles),
      matrices_(matrices),
      frequency_scaling_(frequency_scaling),
      response_(Eigen::Index(matrices.rows), Eigen::Index(matrices.columns)),
      solver_(Eigen::Index(std::min(matrices.rows, matrices.columns))) {}

bool ResponseSampler::evaluate(double frequency) { return evaluate_at(Complex(0.0, -frequency * frequency_scaling_)); }

bool ResponseSampler::evaluate_at(Complex s) {
    const Eigen::Index R = Eigen::Index(matrices_.rows), C = Eigen::Index(matrices_.columns);
    response_ = MatrixMap(matrices_.matrix(poles_.size()), R, C);
    bool finite = true;
    for (size_t j = 0; j < poles_.size(); ++j) {
        const Complex g = s - poles_[j];
        const double m = std::max(std::fabs(g.real()), std::fabs(g.imag()));
        if (m == 0) {
            // Exactly: Eigen's isZero compares squared magnitudes, which
            // vanish below 1e-154 and would call such a residue zero.
            const Complex* residue = matrices_.matrix(j);
            finite &= std::all_of(residue, residue + R * C, [](Complex z) { return z == Complex(0.0, 0.0); });
            continue;
        }
        const Complex scaled = g / m;
        response_ += MatrixMap(matrices_.matrix(j), R, C) * (std::conj(scaled) / std::norm(scaled) / m);
    }
    return finite;
}

double ResponseSampler::largest(double frequency) {
    if (!evaluate(frequency)) return infinity;
    const Eigen::MatrixXcd& H = response_;
    if (H.size() == 0) return 0;
    // From the eigenvalues of the smaller of H^H H and H H^H: a fraction of
    // the cost of the decomposition.
    if (H.cols() <= H.rows())
        gram_.noalias() = H.adjoint() * H;
    else
        gram_.noalias() = H * H.adjoint();
    // One and two ports, the common small cases, in closed form: both
    // terms of the larger root are positive, so nothing cancels.
    double largest;
    if (gram_.rows() <= 2) {
        largest = gram_(0, 0).real();
        if (gram_.rows() == 2) {
            const double a = gram_(0, 0).real(), d = gram_(1, 1).real(), half = 0.5 * (a - d);
            largest = 0.5 * (a + d) + std::sqrt(half * half + std::norm(gram_(0, 1)));
        }
    } else {
        solver_.compute(gram_, Eigen::EigenvaluesOnly);
        if (solver_.info() != Eigen::Success) return infinity;
        largest = solver_.eigenvalues().maxCoeff();
    }
    return std::isnan(largest) ? infinity : std::sqrt(std::fmax(largest, 0.0));
}

bool ResponseSampler::resonance_peaks(std::vector<double>& frequencies, std::vector<double>& values,
                                      InterruptCheck* interrupt) {
    frequencies.clear();
    values.clear();
    double samples[offset_count];
    for (const Complex& p : poles_) {
        if (interrupt && interrupt->check()) return false;
        const double centre = -p.imag() / frequency_scaling_, width = std::fabs(p.real()) / frequency_scaling_;
        if (!on_the_axis(centre, frequency_scaling_) || !std::isfinite(width)) continue;
        if (width == 0) {
            frequencies.push_back(centre);
            values.push_back(largest(centre));
            continue;
        }
        const auto sample = [&](double offset) {
            const double f = centre + offset * width;
            return on_the_axis(f, frequency_scaling_) ? largest(f) : -infinity;
        };
        int best = centre_offset;
        for (int i = 0; i < offset_count; ++i) {
            samples[i] = sample(offsets[i]);
            if (samples[i] > samples[best]) best = i;
        }
        double peak = samples[best], at = offsets[best];
        if (std::isfinite(peak)) {
            // Golden section between the neighbours, keeping the best point seen.
            constexpr double ratio = 0.6180339887498949;
            double low = offsets[std::max(best - 1, 0)], high = offsets[std::min(best + 1, offset_count - 1)];
            double left = high - ratio * (high - low), right = low + ratio * (high - low);
            double left_value = sample(left), right_value = sample(right);
            for (int step = 0; step < refinement_steps; ++step) {
                if (left_value > peak) peak = left_value, at = left;
                if (right_value > peak) peak = right_value, at = right;
                if (!std::isfinite(peak)) break;
                if (left_value >= right_value) {
                    high = right;
                    right = left;
                    right_value = left_value;
                    left = high - ratio * (high - low);
                    left_value = sample(left);
                } else {
                    low = left;
                    left = right;
                    left_value = right_value;
                    right = low + ratio * (high - low);
                    right_value = sample(right);
                }
            }
            if (left_value > peak) peak = left_value, at = left;
            if (right_value > peak) peak = right_value, at = right;
        }
        frequencies.push_back(centre + at * width);
        values.push_back(peak);
    }
    return true;
}

}  // namespace zelk
