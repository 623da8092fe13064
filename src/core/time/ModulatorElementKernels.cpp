// Modulator element kernels: "phase_mod", "amplitude_mod", "mzm",
// "terminated_mod" and "electro_absorption_mod".
#include <algorithm>

#include "time/ElementKernelSupport.hpp"

namespace zelk::element {

namespace {

// First-order smoothing: s[0] is the gain and s[1] the weight of the previous result. With s[0] =
// 2, s[1] = 0.75 and a constant x = 1 from rest, the results are 0.5, 0.875 and so on towards 2;
// s[1] = 0 gives s[0] * x at once.
double low_pass(const double* s, double x, double previous) { return (1 - s[1]) * s[0] * x + s[1] * previous; }

std::string ring_problem(const char* kernel, size_t index, size_t position) {
    return "Native step '" + std::string(kernel) + "' needs state[" + std::to_string(index) +
           "] to be a whole delay and state[" + std::to_string(position) + "] a position below it.";
}

// Keys, least state and the ring at `ring_index` (0: none) with its
// position at `position_index` of a modulator.
std::string modulator_layout(const char* kernel, const NativeStepLayout& layout, size_t keys, size_t state_least,
                             size_t ring_index, size_t position_index) {
    // The length check must pass before ring_length reads the state, so state_least has to exceed
    // both ring_index and position_index.
    std::string problem = key_count_problem(kernel, layout.keys, keys);
    if (problem.empty()) problem = length_problem(kernel, layout, state_least, 0);
    if (!problem.empty() || ring_index == 0) return problem;
    size_t length = 0;
    if (!ring_length(layout, ring_index, position_index, length))
        return ring_problem(kernel, ring_index, position_index);
    // Each slot holds two values, so a ring of 5 needs 10 cstate values and no ring needs none.
    return length_problem(kernel, layout, state_least, 2 * length);
}

// The inputs are delayed first and modulated on leaving the ring, so the drive of the current
// sample acts on the delayed waves. State is written only under update; repeated calls without it
// give the same outputs.
int64_t phase_mod(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    DelayRing ring;
    if (!read_ring(s[10], s[12], ring)) return invalid_parameters;
    const double v = low_pass(s, in[2].real(), s[11]);
    const double phi = s[2] + v * (s[4] + v * (s[5] + v * s[6]));
    // The exponent is quadratic in v and the factor is capped at 1: an exponent of 0.3 would give
    // about 2 and is cut to 1.
    const double amplitude = std::min(std::pow(10.0, s[7] + s[8] * v + s[9] * v * v), 1.0);
    const Complex t = amplitude * std::exp(-s[3]) * phasor(phi);
    Complex q0 = in[0], q1 = in[1];
    // The current slot holds the oldest pair, stored ring.length updates ago. It has to be read
    // before ring_store overwrites it and moves on.
    if (ring.length > 0) {
        q0 = c[2 * ring.position];
        q1 = c[2 * ring.position + 1];
    }
    out[0] = t * q1;
    out[1] = t * q0;
    out[2] = 0.0;
    if (update) {
        s[11] = v;
        if (ring.length > 0) ring_store(c, ring, in[0], in[1], s[12]);
    }
    return 0;
}

std::string phase_mod_layout(const NativeStepLayout& layout) {
    return modulator_layout("phase_mod", layout, 3, 13, 10, 12);
}

int64_t amplitude_mod(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex*) {
    const double v = low_pass(s, in[2].real(), s[12]);
    double a = s[2] + v * (s[3] + v * (s[4] + v * s[5]));
    const double d = std::pow(10.0, s[6] + s[7] * v + s[8] * v * v);
    // The power-of-ten factor may only reduce a; a value of 1 or more is ignored.
    if (d < 1) a *= d;
    a = std::max(a, s[10]);
    // The upper limit is applied last and so wins if the limits cross. It also ensures that a > 0
    // implies s[9] >= a > 0, which keeps the logarithm below defined and at most 0.
    a = std::min(a, s[9]);
    // The phase follows the level: s[9] = 1, s[11] = 2 and a = 0.5 give an angle of about 1.386,
    // and a = s[9] gives 0. A level of 0 or less has no logarithm and passes as a real factor.
    const Complex t = a > 0 ? a * phasor(-s[11] * std::log(a / s[9])) : Complex(a, 0.0);
    out[0] = t * in[1];
    out[1] = t * in[0];
    out[2] = 0.0;
    if (update) s[12] = v;
    return 0;
}

std::string amplitude_mod_layout(const NativeStepLayout& layout) {
    return modulator_layout("amplitude_mod", layout, 3, 13, 0, 0);
}

int64_t mzm(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex*) {
    const bool second = flag(s[11]);
    const double u1 = s[0] * in[2].real();
    // With three keys both arms get the same drive. The second arm takes its phase with the
    // opposite sign, so the arms are then driven in push-pull.
    const double u2 = second ? s[0] * in[3].real() : u1;
    const double va = (1 - s[1]) * u1 + s[1] * s[12];
    const double vb = (1 - s[1]) * u2 + s[1] * s[13];
    auto phase = [s](double v) { return v * (s[3] + v * (s[4] + v * s[5])); };
    auto amplitude = [s](double v) { return std::min(std::pow(10.0, s[6] + s[7] * v + s[8] * v * v), 1.0); };
    const double pb = phase(vb);
    const Complex t = s[9] * amplitude(va) * phasor(s[2] + phase(va)) +
                      s[10] * amplitude(vb) * Complex(std::cos(pb), -std::sin(pb));
    out[0] = t * in[1];
    out[1] = t * in[0];
    out[2] = 0.0;
    // Every output must be overwritten, but out[3] exists only in the four-key form.
    if (second) out[3] = 0.0;
    if (update) {
        s[12] = va;
        s[13] = vb;
    }
    return 0;
}

std::string mzm_layout(const NativeStepLayout& layout) {
    // The length comes first here because the expected key count is itself read from state[11].
    std::string problem = length_problem("mzm", layout, 14, 0);
    return problem.empty() ? key_count_problem("mzm", layout.keys, flag(layout.state[11]) ? 4 : 3) : problem;
}

int64_t terminated_mod(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    DelayRing ring;
    if (!read_ring(s[7], s[8], ring)) return invalid_parameters;
    // From s[10] on, the state holds taps weights and then taps - 1 past drive values. For 3 taps
    // the weights are s[10] to s[12] and the past values s[13] and s[14], 15 values in all, as the
    // layout check demands.
    const size_t taps = static_cast<size_t>(std::max<int64_t>(rounded(s[9]), 1));
    const double* h = s + 10;
    double* past = s + 10 + taps;
    const double u = s[0] * in[2].real();
    const double w = u + u * u * (s[4] + s[5] * u);
    double f = h[0] * w;
    // past[k - 1] is the w of k updates ago, so f is the drive history weighted by h.
    for (size_t k = 1; k < taps; ++k) f += h[k] * past[k - 1];
    Complex q0 = in[0], q1 = in[1];
    if (ring.length > 0) {
        q0 = c[2 * ring.position];
        q1 = c[2 * ring.position + 1];
    }
    const double scale = s[6] * std::exp(-s[2]);
    out[0] = scale * phasor(s[1]) * q1;
    // Only the wave from in[0] to out[1] gets the drive-dependent phase; the opposite direction
    // has the fixed phase s[1] alone.
    out[1] = scale * phasor(s[1] + s[3] * f) * q0;
    out[2] = 0.0;
    if (update) {
        // With one tap there is no history, and taps - 2 would wrap around. The shift runs from
        // the oldest end so that no value is overwritten before it is copied.
        if (taps > 1) {
            for (size_t k = taps - 2; k > 0; --k) past[k] = past[k - 1];
            past[0] = w;
        }
        if (ring.length > 0) ring_store(c, ring, in[0], in[1], s[8]);
    }
    return 0;
}

std::string terminated_mod_layout(const NativeStepLayout& layout) {
    std::string problem = modulator_layout("terminated_mod", layout, 3, 10, 7, 8);
    if (!problem.empty()) return problem;
    size_t taps = 0;
    if (!read_count(layout.state[9], 1, taps)) return count_problem("terminated_mod", 9, 1);
    return length_problem("terminated_mod", layout, 10 + 2 * taps - 1, 0);
}

int64_t electro_absorption_mod(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                               Complex* c) {
    DelayRing ring;
    if (!read_ring(s[6], s[7], ring)) return invalid_parameters;
    const double v0 = s[2] + s[5] * in[2].real();
    const double v = s[3] > 0 ? v0 + s[3] * (s[8] - v0) : v0;
    const size_t points = static_cast<size_t>(std::max<int64_t>(rounded(s[11]), 1));
    // Extrapolation is off, so a v beyond the table takes the value at the nearer end.
    const double alpha = table_value(s + 12, points, false, v);
    // alpha acts on power, hence the half for the field: alpha = 2 scales the field by exp(-1) and
    // its power by exp(-2), apart from s[0].
    const Complex t = s[0] * std::exp(-alpha / 2) * phasor(s[1] * alpha / 2);
    const Complex y0 = t * in[0], y1 = t * in[1];
    // This ring holds waves that are already modulated, unlike the one in phase_mod, so a delayed
    // output keeps the absorption of the sample in which it entered.
    if (ring.length > 0) {
        out[1] = c[2 * ring.position];
        out[0] = c[2 * ring.position + 1];
    } else {
        out[1] = y0;
        out[0] = y1;
    }
    // exp(-alpha) - 1 is minus the absorbed share of the power, about -0.393 for alpha = 0.5. It
    // uses the undelayed inputs.
    out[2] = (std::norm(in[0]) + std::norm(in[1])) * s[4] * (std::exp(-alpha) - 1) * s[5];
    if (update) {
        s[8] = s[3] > 0 ? v0 + s[3] * (v - v0) : v0;
        if (ring.length > 0) ring_store(c, ring, y0, y1, s[7]);
        // s[9] and s[10] keep the lowest and highest v over the updated samples, before any
        // limiting by the table.
        if (v < s[9]) s[9] = v;
        if (v > s[10]) s[10] = v;
    }
    return 0;
}

std::string electro_absorption_mod_layout(const NativeStepLayout& layout) {
    const char* name = "electro_absorption_mod";
    std::string problem = modulator_layout(name, layout, 3, 12, 6, 7);
    if (!problem.empty()) return problem;
    size_t points = 0;
    if (!read_count(layout.state[11], 1, points)) return count_problem(name, 11, 1);
    // Abscissae and values each take points entries after the first 12, so a single point needs
    // 14.
    return length_problem(name, layout, 12 + 2 * points, 0);
}

// The kernels are local to this file and are handed out through these rows. Each is paired with
// its layout check, which must demand at least the keys and state that the kernel indexes.
const NativeStepKernelRegistrar rows[] = {
    NativeStepKernelRegistrar({"phase_mod", phase_mod, phase_mod_layout, 7}),
    NativeStepKernelRegistrar({"amplitude_mod", amplitude_mod, amplitude_mod_layout, 8}),
    NativeStepKernelRegistrar({"mzm", mzm, mzm_layout, 9}),
    NativeStepKernelRegistrar({"terminated_mod", terminated_mod, terminated_mod_layout, 10}),
    NativeStepKernelRegistrar({"electro_absorption_mod", electro_absorption_mod, electro_absorption_mod_layout, 18}),
};

}  // namespace

}  // namespace zelk::element
