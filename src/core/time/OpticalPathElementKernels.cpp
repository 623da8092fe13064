// Distributed optical element kernels: "analytic_waveguide",
// "polarization_mode_dispersion" and "ring".
#include <algorithm>

#include "time/ElementKernelSupport.hpp"

namespace zelk::element {

namespace {

// ---- complex tables: n, flags, n abscissae, n real parts, n imaginary parts ----

size_t complex_table_size(const double* table) { return 3 * static_cast<size_t>(rounded(table[0])) + 2; }

// Evaluates a table at x in one of three ways: a single row is a constant, flag value 2 selects a
// polynomial, and otherwise the rows are joined by straight lines. Flag value 1 lets x run past
// the end abscissae.
Complex complex_table(const double* table, double x) {
    const size_t n = static_cast<size_t>(rounded(table[0]));
    const int64_t flags = rounded(table[1]);
    const double* t = table + 2;
    const double* re = t + n;
    const double* im = t + 2 * n;
    if (n == 1) return {re[0], im[0]};
    const bool extrapolate = (flags & 1) != 0;
    if ((flags & 2) != 0) {
        const double at = extrapolate ? x : std::fmin(std::fmax(x, t[0]), t[n - 1]);
        // In polynomial mode the two value columns are coefficients, lowest power first, in a
        // variable scaled to 0..1 between the first and last abscissa. With ends 0 and 10, x = 5
        // gives u = 0.5, and real coefficients 1, 2, 4 run through Horner's rule as 4, 4, 3.
        const double u = (at - t[0]) / (t[n - 1] - t[0]);
        Complex value(re[n - 1], im[n - 1]);
        for (size_t i = n - 1; i > 0; --i) value = value * u + Complex(re[i - 1], im[i - 1]);
        return value;
    }
    const TablePosition p = table_position(t, n, extrapolate, x);
    return {re[p.k] + (re[p.k + 1] - re[p.k]) * p.f, im[p.k] + (im[p.k + 1] - im[p.k]) * p.f};
}

// ---- "analytic_waveguide" ----

struct Waveguide {
    size_t segments, modes, taps, position;
    // Packed one after another in the state: 0 gives the power-dependent term, 1 and 2 the targets
    // that c[j] and c[K + j] relax to, 3 an optional mapping of c[j].
    const double* tables[4];
};

double wave_power(const Complex* wave, size_t modes) {
    double total = 0;
    for (size_t k = 0; k < modes; ++k) total += std::norm(wave[k]);
    return total;
}

// Runs one wave in place through a tapped delay line per mode. All blocks share one position, so
// the caller moves it, once both passes are done.
void disperse(Complex* wave, Complex* c, const Waveguide& w, size_t block, bool update) {
    const Complex* taps = c + 2 * w.segments;
    Complex* history = c + 2 * w.segments + w.taps + block * w.modes * w.taps;
    for (size_t k = 0; k < w.modes; ++k) {
        Complex* run = history + k * w.taps;
        const Complex x = wave[k];
        Complex y = taps[0] * x;
        // With 4 taps and position 1, delays 1, 2, 3 read slots 0, 3, 2. Slot 1 holds the oldest
        // sample, already out of reach, and takes x.
        for (size_t i = 1; i < w.taps; ++i) y += taps[i] * run[(w.position + w.taps - i) % w.taps];
        if (update) run[w.position] = x;
        wave[k] = y;
    }
}

// Sends in[0..M) forward to out[M..2M) and in[M..2M) backward to out[0..M), working in out itself.
// A call without update still rewrites the power columns from 12 + 2K on, which serve as scratch
// within one step.
int64_t analytic_waveguide(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                           Complex* c) {
    Waveguide w{};
    if (!read_count(s[6], 0, w.segments) || !read_count(s[7], 0, w.modes) || !read_count(s[8], 0, w.taps))
        return invalid_parameters;
    if (w.taps > 0 && (!read_count(s[9], 0, w.position) || w.position >= w.taps)) return invalid_parameters;
    const size_t K = w.segments, M = w.modes;
    const double* table = s + 12 + 4 * K;
    for (const double*& t : w.tables) {
        t = table;
        table += complex_table_size(table);
    }
    Complex* backward = out;
    Complex* forward = out + M;
    for (size_t k = 0; k < M; ++k) {
        // in and out must not overlap: out[k] is written here before in[k] is read.
        backward[k] = in[M + k];
        forward[k] = in[k];
    }
    const double backward_power = wave_power(backward, M);
    const double length = s[1];
    const Complex base(s[2], s[3]);
    auto contribution = [&](size_t j) {
        return flag(s[10]) ? complex_table(w.tables[3], c[j].real()) : c[j];
    };
    auto propagate = [&](Complex* wave, size_t j, double own, double other, double* largest) {
        const Complex nonlinear = complex_table(w.tables[0], own) + complex_table(w.tables[0], other);
        if (largest) *largest = std::max(*largest, std::abs(nonlinear));
        const Complex beta = base + contribution(j) + c[K + j] + nonlinear;
        // A positive imaginary part of beta attenuates the wave for a positive length; s[0] scales
        // the amplitude once per segment.
        const Complex factor = s[0] * std::exp(Complex(0.0, length) * beta);
        for (size_t k = 0; k < M; ++k) wave[k] *= factor;
    };
    for (size_t j = 0; j < K; ++j) {
        const double power = wave_power(forward, M);
        s[12 + 2 * K + j] = power;
        // The backward wave has not been propagated yet, so its power is the one saved by the last
        // update, except in the last segment, where it enters and its power is known.
        propagate(forward, j, power, j + 1 == K ? backward_power : s[12 + K + j], nullptr);
        // A negative bank number leaves the segment without dispersion. Otherwise bank b owns
        // block 2b for the backward and 2b + 1 for the forward wave.
        if (s[12 + j] >= 0 && w.taps > 0)
            disperse(forward, c, w, 2 * static_cast<size_t>(std::trunc(s[12 + j])) + 1, update);
    }
    double largest = 0;
    for (size_t j = K; j-- > 0;) {
        const double power = wave_power(backward, M);
        s[12 + 3 * K + j] = power;
        propagate(backward, j, power, s[12 + 2 * K + j], &largest);
        if (s[12 + j] >= 0 && w.taps > 0)
            disperse(backward, c, w, 2 * static_cast<size_t>(std::trunc(s[12 + j])), update);
    }
    if (!update) return 0;
    for (size_t j = 0; j < K; ++j) {
        const double f = s[12 + 2 * K + j], b = s[12 + 3 * K + j];
        // Moves a fraction s[4] of the way to the target set by both powers: from 0 towards 0.8
        // with s[4] = 0.25 gives 0.2. At zero or below the value is frozen.
        if (s[4] > 0)
            c[j] += s[4] * (complex_table(w.tables[1], b) + complex_table(w.tables[1], f) - c[j]);
        if (s[5] > 0)
            c[K + j] += s[5] * (complex_table(w.tables[2], b) + complex_table(w.tables[2], f) - c[K + j]);
        s[12 + K + j] = b;
    }
    if (w.taps > 0) s[9] = static_cast<double>((w.position + 1) % w.taps);
    s[11] = std::max(s[11], length * largest);
    return 0;
}

// Checks lengths before each read: the fixed 12 values, then the four columns of K, then each
// table's header, as later offsets depend on counts read earlier.
std::string analytic_waveguide_layout(const NativeStepLayout& layout) {
    const char* name = "analytic_waveguide";
    std::string problem = length_problem(name, layout, 12, 0);
    if (!problem.empty()) return problem;
    const double* s = layout.state;
    size_t K = 0, M = 0, D = 0;
    if (!read_count(s[6], 1, K)) return count_problem(name, 6, 1);
    if (!read_count(s[7], 1, M)) return count_problem(name, 7, 1);
    if (!read_count(s[8], 0, D)) return count_problem(name, 8, 0);
    problem = key_count_problem(name, layout.keys, 2 * M);
    if (problem.empty()) problem = length_problem(name, layout, 12 + 4 * K, 0);
    if (!problem.empty()) return problem;
    if (D > 0 && !(std::isfinite(s[9]) && s[9] >= 0 && rounded(s[9]) < static_cast<int64_t>(D)))
        return "Native step 'analytic_waveguide' needs state[9] to be a position below the tap count.";
    size_t blocks = 0;
    for (size_t j = 0; j < K; ++j) {
        const double bank = s[12 + j];
        if (!(bank >= 0)) continue;
        if (!(bank < 1e9)) return count_problem(name, 12 + j, 0);
        // Highest block number plus one: with bank 3 as the largest, blocks run up to 7, so 8.
        blocks = std::max(blocks, 2 * static_cast<size_t>(std::trunc(bank)) + 2);
    }
    size_t offset = 12 + 4 * K;
    for (int t = 0; t < 4; ++t) {
        if (offset + 2 > layout.state_length) return length_problem(name, layout, offset + 2, 0);
        size_t n = 0;
        if (!read_count(s[offset], 1, n)) return count_problem(name, offset, 1);
        offset += 3 * n + 2;
    }
    return length_problem(name, layout, offset, 2 * K + D + (D > 0 ? blocks * M * D : 0));
}

// ---- "polarization_mode_dispersion" ----

int64_t polarization_mode_dispersion(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                                     Complex* c) {
    size_t n = 0, p = 0;
    if (!read_count(s[0], 1, n) || !read_count(s[1], 0, p) || p >= n) return invalid_parameters;
    Complex* history_a = c + 4 * n;
    Complex* history_b = c + 6 * n;
    Complex to_b1 = 0.0, to_b2 = 0.0, to_a1 = 0.0, to_a2 = 0.0;
    // Convolves both directions with n taps of four coefficients each. Tap k sees the input of k
    // steps ago; k = 0 is the current input, which is not in the history yet.
    for (size_t k = 0; k < n; ++k) {
        Complex a1 = in[0], a2 = in[1], b1 = in[2], b2 = in[3];
        if (k > 0) {
            // With n = 4 and p = 1, delay 3 reads slot 2; slot p holds the input of n steps ago
            // and is overwritten below.
            const size_t j = (p + n - k) % n;
            a1 = history_a[2 * j];
            a2 = history_a[2 * j + 1];
            b1 = history_b[2 * j];
            b2 = history_b[2 * j + 1];
        }
        const Complex* tap = c + 4 * k;
        to_b1 += tap[0] * a1 + tap[1] * a2;
        to_b2 += tap[2] * a1 + tap[3] * a2;
        // The way back uses the transposed matrix: tap[1] and tap[2] swap places, which keeps the
        // element reciprocal.
        to_a1 += tap[0] * b1 + tap[2] * b2;
        to_a2 += tap[1] * b1 + tap[3] * b2;
    }
    out[0] = to_a1;
    out[1] = to_a2;
    out[2] = to_b1;
    out[3] = to_b2;
    if (update) {
        history_a[2 * p] = in[0];
        history_a[2 * p + 1] = in[1];
        history_b[2 * p] = in[2];
        history_b[2 * p + 1] = in[3];
        s[1] = static_cast<double>((p + 1) % n);
    }
    return 0;
}

std::string polarization_mode_dispersion_layout(const NativeStepLayout& layout) {
    const char* name = "polarization_mode_dispersion";
    std::string problem = key_count_problem(name, layout.keys, 4);
    if (problem.empty()) problem = length_problem(name, layout, 2, 0);
    if (!problem.empty()) return problem;
    size_t n = 0;
    if (!read_count(layout.state[0], 1, n)) return count_problem(name, 0, 1);
    if (!(std::isfinite(layout.state[1]) && layout.state[1] >= 0 && rounded(layout.state[1]) < static_cast<int64_t>(n)))
        return "Native step 'polarization_mode_dispersion' needs state[1] to be a position below the tap count.";
    return length_problem(name, layout, 2, 8 * n);
}

// ---- "ring" ----

double ring_energy(const Complex* values, size_t length) {
    if (length == 0) return 0;
    double total = 0;
    for (size_t q = 0; q < 2 * length; ++q) total += std::norm(values[q]);
    // An average per position, not per value: two positions with four values of magnitude 1 give
    // 2.
    return total / static_cast<double>(length);
}

// The ring is an array of value pairs that stays put while the coupler positions move through it
// by one per update. Outputs are built from what the ring held before this call, and a call
// without update leaves no trace in s or c.
int64_t ring(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    const bool drive = flag(s[3]), drop = flag(s[4]), nonlinear = flag(s[17]);
    size_t length = 0, bus = 0, dropped = 0;
    if (!read_count(s[5], 0, length)) return invalid_parameters;
    // The drop position matters only with a drop coupler.
    if (length > 0 && (!read_count(s[6], 0, bus) || bus >= length ||
                       (drop && (!read_count(s[7], 0, dropped) || dropped >= length))))
        return invalid_parameters;
    Complex* values = c + 4;
    const size_t drive_port = drop ? 4 : 2;
    double v = 0;
    if (drive) {
        v = (1 - s[1]) * s[0] * in[drive_port].real() + s[1] * s[2];
        if (update) s[2] = v;
    }
    double phi = s[8] + s[10] * v + s[12] * v * v;
    const double loss = s[9] + s[11] * v + s[13] * v * v;
    double log_amplitude = s[14] + s[15] * v + s[16] * v * v;
    if (nonlinear) {
        const double power = s[19] * ring_energy(values, length);
        phi += s[18] * (s[20] * power + s[21] * s[27] + s[22] * s[28]);
        log_amplitude += s[26] * (s[23] * s[24] * power + s[25] * s[27]);
    }
    // Both couplers read the ring before either writes to it. With length 0 these stay zero and
    // the ports see just the direct path.
    Complex r1 = 0.0, r2 = 0.0, q1 = 0.0, q2 = 0.0;
    if (length > 0) {
        r1 = values[2 * bus];
        r2 = values[2 * bus + 1];
        q1 = values[2 * dropped];
        q2 = values[2 * dropped + 1];
    }
    out[1] = c[0] * r1 + c[1] * in[0];
    out[0] = c[0] * r2 + c[1] * in[1];
    if (drop) {
        out[2] = c[2] * q1 + c[3] * in[3];
        out[3] = c[2] * q2 + c[3] * in[2];
    }
    if (drive) out[drive_port] = 0.0;
    if (!update || length == 0) return 0;
    values[2 * bus] = c[1] * r1 + c[0] * in[0];
    values[2 * bus + 1] = c[1] * r2 + c[0] * in[1];
    if (drop) {
        values[2 * dropped] = c[3] * q1 + c[2] * in[3];
        values[2 * dropped + 1] = c[3] * q2 + c[2] * in[2];
    }
    // Applied to the whole ring on each update, so phi, loss and log_amplitude are per step, and a
    // value gathers them length times per round trip. The power of ten is capped at 1: an exponent
    // of 0.3 acts like 0.
    const Complex factor = std::min(std::pow(10.0, log_amplitude), 1.0) * std::exp(-loss) * phasor(phi);
    for (size_t q = 0; q < 2 * length; ++q) values[q] *= factor;
    // With length 4, bus 0 and drop 2, a value written at slot 0 meets the drop coupler two steps
    // later.
    s[6] = std::fmod(s[6] + 1, static_cast<double>(length));
    s[7] = std::fmod(s[7] + 1, static_cast<double>(length));
    if (nonlinear) {
        const double energy = ring_energy(values, length);
        const double power = s[19] * energy;
        const int64_t points = rounded(s[38]);
        if (points > 0) {
            const double tau = table_value(s + 39, static_cast<size_t>(points), false, s[27]);
            const double steady = s[23] * s[24] * power * power / (2 * s[29]) * tau;
            // Follows the exponential decay exactly over one step, so with a positive tau even a
            // long step cannot overshoot the steady value. The new s[27] already enters the heat
            // below.
            s[27] = steady + (s[27] - steady) * std::exp(-s[30] / tau);
        }
        if (flag(s[31])) {
            const double heat =
                ((s[23] * s[24] * power + s[32] * s[33] + s[25] * s[27]) * energy * s[34] + v * v * s[35]) * s[36] /
                s[37];
            s[28] = heat + (s[28] - heat) * std::exp(-s[30] / s[36]);
        }
    }
    return 0;
}

std::string ring_layout(const NativeStepLayout& layout) {
    const char* name = "ring";
    std::string problem = length_problem(name, layout, 39, 4);
    if (!problem.empty()) return problem;
    const double* s = layout.state;
    problem = key_count_problem(name, layout.keys, 2 + (flag(s[4]) ? 2 : 0) + (flag(s[3]) ? 1 : 0));
    if (!problem.empty()) return problem;
    size_t length = 0, points = 0;
    if (!read_count(s[5], 0, length)) return count_problem(name, 5, 0);
    for (size_t index : {size_t(6), size_t(7)})
        if (length > 0 && (index == 6 || flag(s[4])) && !(std::isfinite(s[index]) && s[index] >= 0 &&
                            rounded(s[index]) < static_cast<int64_t>(length)))
            return "Native step 'ring' needs state[" + std::to_string(index) +
                   "] to be a ring position below the round trip.";
    if (!read_count(s[38], 0, points)) return count_problem(name, 38, 0);
    return length_problem(name, layout, 39 + 2 * points, 4 + 2 * length);
}

// Constructing this array enters the rows into the shared table; the last number of each sets its
// place in the lookup order.
const NativeStepKernelRegistrar rows[] = {
    NativeStepKernelRegistrar({"analytic_waveguide", analytic_waveguide, analytic_waveguide_layout, 14}),
    NativeStepKernelRegistrar(
        {"polarization_mode_dispersion", polarization_mode_dispersion, polarization_mode_dispersion_layout, 15}),
    NativeStepKernelRegistrar({"ring", ring, ring_layout, 16}),
};

}  // namespace

}  // namespace zelk::element
