// Minimum-phase and delay estimates of the elements of zelk::SMatrix.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "circuit/SMatrix.hpp"

namespace zelk {

namespace {

// Rebuilds element phases from amplitudes alone and turns phase slopes into delays; both uses
// share the log-frequency sum in minimum_phase. The frequencies are sorted once per call and split
// at zero, because that sum takes logarithms of frequency ratios and so needs samples of one sign.
// Each side runs outward from zero, which makes the negative side a mirror image whose phase
// enters with the opposite sign. estimate_phase rewrites the elements in place, while the delay
// estimates only read them and fill the caller's map.
constexpr double half_pi = 1.5707963267948966;
constexpr double inverse_pi = 0.3183098861837907;
constexpr double two_pi = 6.283185307179586;

// Frequencies in ascending order with their places in the list, and the two
// sides: below zero from nearest zero outward, above zero ascending.
struct SortedFrequencies {
    // order[i] is the list index of the i-th smallest frequency. The list {2, -1, 0, -3, 1} gives
    // order {3, 1, 2, 4, 0}, negative {1, 0} with frequencies {-1, -3}, positive {3, 4} with {1,
    // 2}, and span 5. A zero frequency belongs to neither side.
    std::vector<size_t> order;
    std::vector<size_t> negative, positive;  // positions in `order`
    std::vector<double> negative_f, positive_f;
    double span = 0;

    explicit SortedFrequencies(const std::vector<double>& frequencies) : order(frequencies.size()) {
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frequencies[a] < frequencies[b]; });
        for (size_t i = order.size(); i-- > 0;)
            if (frequencies[order[i]] < 0) {
                negative.push_back(i);
                negative_f.push_back(frequencies[order[i]]);
            }
        for (size_t i = 0; i < order.size(); ++i)
            if (frequencies[order[i]] > 0) {
                positive.push_back(i);
                positive_f.push_back(frequencies[order[i]]);
            }
        if (!order.empty()) span = frequencies[order.back()] - frequencies[order.front()];
    }
};

// Total phase change from first to last sample, with jumps of whole turns removed. Samples 3.0 and
// -3.0 give q = 1, so the second counts as 3.283 and the change is 0.283 rather than -6.
double unwrapped_change(const std::vector<double>& phases) {
    if (phases.size() <= 1) return 0;
    double running = phases[0];
    for (size_t j = 1; j < phases.size(); ++j) {
        const auto q = static_cast<int32_t>(std::floor((running - phases[j]) / two_pi + 0.5));
        running = phases[j] + two_pi * q;
    }
    return running - phases[0];
}

}  // namespace

// Discrete form of Bode's gain-phase relation: the local slope of log amplitude over log frequency
// sets the phase, and the slopes elsewhere correct it. The entries of `x` must share one sign and
// grow in magnitude. For x = {1, 2, 4} and a = {1, 0.5, 0.25} both slopes are -1, the corrections
// vanish and every phase is pi/2.
void minimum_phase(const std::vector<double>& x, const std::vector<double>& a, std::vector<double>& phases) {
    const size_t m = x.size();
    phases.assign(m, 0.0);
    if (m <= 1) return;
    std::vector<double> slope(m - 1), width(m - 1);
    for (size_t i = 0; i + 1 < m; ++i) {
        width[i] = std::log(x[i + 1] / x[i]);
        slope[i] = std::log(a[i + 1] / a[i]) / width[i];
    }
    for (size_t i = 0; i + 1 < m; ++i) {
        double sum = 0;
        for (size_t j = 0; j + 1 < m; ++j) {
            if (j == i) continue;
            // Half the log distance from x[i] to the middle of interval j. The weight log(coth(u))
            // used below grows without bound as u nears 0, so neighbouring intervals count most.
            const double u = std::fabs(std::log((x[j] + x[j + 1]) / (2 * x[i]))) / 2;
            sum += (slope[j] - slope[i]) * std::log(std::cosh(u) / std::sinh(u)) * width[j];
        }
        phases[i] = -half_pi * slope[i] - inverse_pi * sum;
    }
    // m samples have only m - 1 intervals, so the last sample repeats the phase before it.
    phases[m - 1] = phases[m - 2];
}

// Change of the minimum phase from the sample nearest zero to the outermost one.
double minimum_phase_change(const std::vector<double>& frequencies, const std::vector<double>& amplitudes) {
    const size_t m = frequencies.size();
    // A zero amplitude has no finite logarithm, so such a side contributes no minimum phase. The
    // size test also keeps m - 2 from wrapping around.
    if (m < 2 || std::find(amplitudes.begin(), amplitudes.end(), 0.0) != amplitudes.end()) return 0;
    std::vector<double> phases;
    minimum_phase(frequencies, amplitudes, phases);
    return phases[m - 2] - phases[0];
}

void SMatrix::estimate_phase() {
    const SortedFrequencies sorted(frequencies);
    const size_t count = frequencies.size();
    std::vector<std::complex<double>> values(count);
    std::vector<double> amplitudes, phases;
    auto side = [&](const std::vector<size_t>& positions, const std::vector<double>& side_f, double sign) {
        if (positions.empty()) return;
        amplitudes.resize(positions.size());
        for (size_t k = 0; k < positions.size(); ++k) amplitudes[k] = std::abs(values[positions[k]]);
        minimum_phase(side_f, amplitudes, phases);
        const std::complex<double> nearest = values[positions[0]];
        // The sample nearest zero keeps its measured phase, and the others are placed relative to
        // it. A side with a single sample therefore keeps its value, up to rounding.
        const double offset = std::atan2(nearest.imag(), nearest.real()) - sign * phases[0];
        for (size_t k = 0; k < positions.size(); ++k)
            values[positions[k]] = std::polar(amplitudes[k], offset + sign * phases[k]);
    };
    for (auto& [key, element] : elements) {
        if (element.size() < count) continue;
        // The work is done in ascending frequency order, which is what the side positions index. A
        // sample at zero frequency is copied out and back unchanged.
        for (size_t i = 0; i < count; ++i) values[i] = element[sorted.order[i]];
        side(sorted.negative, sorted.negative_f, -1.0);
        side(sorted.positive, sorted.positive_f, 1.0);
        for (size_t i = 0; i < count; ++i) element[sorted.order[i]] = values[i];
    }
}

namespace {

// Writes one delay per element that has enough values. `result` is not cleared, so entries already
// there for skipped elements stay.
void estimate(const SMatrix& matrix, bool lossless, std::map<SMatrixKey, double>& result) {
    const SortedFrequencies sorted(matrix.frequencies);
    const size_t count = matrix.frequencies.size();
    if (count == 0) return;
    std::vector<double> phases, amplitudes;
    auto side = [&](const ComplexVector& element, const std::vector<size_t>& positions,
                    const std::vector<double>& side_f, double& change, double& minimum) {
        phases.resize(positions.size());
        amplitudes.resize(positions.size());
        for (size_t k = 0; k < positions.size(); ++k) {
            const std::complex<double> value = element[sorted.order[positions[k]]];
            phases[k] = std::atan2(value.imag(), value.real());
            amplitudes[k] = std::abs(value);
        }
        change = unwrapped_change(phases);
        minimum = lossless ? minimum_phase_change(side_f, amplitudes) : 0.0;
    };
    for (const auto& [key, element] : matrix.elements) {
        if (element.size() < count) continue;
        double negative = 0, positive = 0, negative_minimum = 0, positive_minimum = 0;
        side(element, sorted.negative, sorted.negative_f, negative, negative_minimum);
        side(element, sorted.positive, sorted.positive_f, positive, positive_minimum);
        // Both changes run outward from zero, so the negative one is subtracted to follow rising
        // frequency. With frequencies 1, 2, 3 and phases 0.628, 1.257, 1.885 the change is 1.257
        // over a span of 2, a delay of 0.1.
        double delay = (positive - negative) / (two_pi * sorted.span);
        // minimum_phase does not flip the sign for negative frequencies, so here the two sides add
        // where the measured changes subtract. The bound at 0 lets this correction shorten a delay
        // but not lengthen it.
        if (lossless) delay -= std::max(0.0, (negative_minimum + positive_minimum) / (two_pi * sorted.span));
        // A zero span (one frequency) leaves no slope to measure: no delay.
        result[key] = std::isfinite(delay) && delay > 0 ? delay : 0.0;
    }
}

}  // namespace

void SMatrix::estimate_actual_delays(std::map<SMatrixKey, double>& result) const { estimate(*this, false, result); }
void SMatrix::estimate_lossless_delays(std::map<SMatrixKey, double>& result) const { estimate(*this, true, result); }
void SMatrix::estimate_delays(bool lossless, std::map<SMatrixKey, double>& result) const {
    if (lossless)
        estimate_lossless_delays(result);
    else
        estimate_actual_delays(result);
}

}  // namespace zelk
