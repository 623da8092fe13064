// Amplifier and detector element kernels: "optical_amplifier",
// "semiconductor_amplifier", "electrical_amplifier", "photodiode" and
// "avalanche_photodiode".
#include <algorithm>

#include "time/ElementKernelSupport.hpp"

namespace zelk::element {

namespace {

// Advances five amplifier and detector elements by one time step, computing two outputs from the
// inputs and the state arrays s and c. The noise used in a step is kept in the state: the first
// call that needs it draws it, and a call with update set draws the next one. Calls without update
// therefore repeat the same result for the same input, and filter memory moves on only with
// update. The layout functions check the key count and array lengths that the kernels index
// without tests of their own, and the table at the end registers each kernel with its layout
// function.
std::string simple_layout(const char* kernel, const NativeStepLayout& layout, size_t keys, size_t state_least,
                          size_t cstate_least) {
    std::string problem = key_count_problem(kernel, layout.keys, keys);
    return problem.empty() ? length_problem(kernel, layout, state_least, cstate_least) : problem;
}

// Soft saturation of a current: I / (1 + (|I| / limit)^order)^(1 / order).
double saturated(double current, double limit, double order) {
    // A limit of zero or below, or NaN, switches saturation off. Otherwise a current of 3 with
    // limit 3 and order 1 gives 3 / (1 + 1) = 1.5, and large currents approach the limit.
    if (!(limit > 0)) return current;
    return current / std::pow(1 + std::pow(std::fabs(current) / limit, order), 1 / order);
}

int64_t optical_amplifier(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                          Complex* c) {
    auto draw = [s, c] {
        const double re = s[1] * gaussian_sample(s + 3);
        c[0] = {re, s[1] * gaussian_sample(s + 3)};
    };
    if (s[2] == 0) {
        draw();
        s[2] = 1;
    }
    out[0] = 0.0;
    out[1] = s[0] * in[0] + c[0];
    // Drawn after the output is formed, so this sample belongs to the next step.
    if (update) draw();
    return 0;
}

std::string optical_amplifier_layout(const NativeStepLayout& layout) {
    // The sampler's own state starts at s[3], and the least length of 5 leaves it two numbers. The
    // other layouts leave the same room, as in 10 + 2 = 12.
    return simple_layout("optical_amplifier", layout, 2, 5, 1);
}

// The gain exponent h after one call's sub-steps at input power P.
double gain_advance(const double* s, double h, double power) {
    const int64_t steps = rounded(s[3]);
    const double h0 = s[0], r = s[5];
    if (s[2] > 0 && power > 0) {
        const double f = std::exp(-power * s[4] / s[2]);
        for (int64_t i = 0; i < steps; ++i) {
            // Each sub-step relaxes h toward h0 by the factor r, applies the depletion by the
            // input power, then relaxes again. For h1 = ln 2 and f = 0.5 the middle line gives
            // -ln(1 - 0.25), about 0.288, so the power gain falls from 2 to 1.33. expm1 and log1p
            // keep precision when h is small.
            const double h1 = h0 + r * (h - h0);
            const double h2 = -std::log1p(std::expm1(-h1) * f);
            h = h0 + r * (h2 - h0);
        }
    } else {
        // Without input power f would be 1 and the depletion would change nothing, so the two
        // relaxations remain. This branch also avoids dividing by s[2] when it is zero.
        for (int64_t i = 0; i < steps; ++i) h = h0 + r * (h0 + r * (h - h0) - h0);
    }
    return h;
}

int64_t semiconductor_amplifier(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                                Complex* c) {
    auto draw = [s, c] {
        const double re = gaussian_sample(s + 10);
        c[0] = {re, gaussian_sample(s + 10)};
    };
    const double power = std::norm(in[0]);
    // The gain is advanced once before the output and, with update, once more from e afterwards,
    // so the output uses the gain from the middle of the step. s[8] stays untouched until then.
    const double e = gain_advance(s, s[8], power);
    out[0] = 0.0;
    out[1] = in[0] * std::exp(e / 2) * Complex(std::cos(s[1] * e / 2), -std::sin(s[1] * e / 2));
    if (s[6] > 0) {
        if (s[9] == 0) {
            draw();
            s[9] = 1;
        }
        out[1] += s[7] * std::sqrt(s[6] * (std::exp(e) - 1)) * c[0];
    }
    if (update) {
        s[8] = gain_advance(s, e, power);
        if (s[6] > 0) draw();
    }
    return 0;
}

std::string semiconductor_amplifier_layout(const NativeStepLayout& layout) {
    return simple_layout("semiconductor_amplifier", layout, 2, 12, 1);
}

int64_t electrical_amplifier(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                             Complex*) {
    if (s[10] == 0) {
        s[9] = s[7] * gaussian_sample(s + 11);
        s[10] = 1;
    }
    const double x0 = in[0].real(), x1 = in[1].real();
    const double e = s[2] * s[8] + s[3] * x0;
    const double u = e / std::sqrt(1 + s[4] * e * e);
    // The factor is held at zero so that a strong signal cannot flip its sign: with s[5] = 0.25
    // and u = 3, 1 - 2.25 would be negative.
    double l = u * std::max(1 - s[5] * u * u, 0.0);
    if (s[6] > 0) l = s[6] * std::tanh(l / s[6]);
    out[0] = s[0] * x0;
    out[1] = s[9] + s[1] * x1 + l;
    if (update) {
        s[8] = e;
        s[9] = s[7] * gaussian_sample(s + 11);
    }
    return 0;
}

std::string electrical_amplifier_layout(const NativeStepLayout& layout) {
    return simple_layout("electrical_amplifier", layout, 2, 13, 0);
}

void photodiode_noise(double* s) {
    s[21] = gaussian_sample(s + 24);
    const int64_t taps = rounded(s[22]);
    if (taps <= 0) return;
    const size_t a = static_cast<size_t>(taps);
    const double g2 = gaussian_sample(s + 24);
    // For a taps, a coefficients start at s[26] and the a - 1 earlier samples follow them. Three
    // taps use s[26] to s[28] and s[29] to s[30].
    double* past = s + 26 + a;
    double coloured = s[26] * g2;
    for (size_t j = 1; j < a; ++j) coloured += s[26 + j] * past[j - 1];
    s[21] += coloured;
    if (a > 1) {
        // Runs from the oldest sample down, so each value is moved before it is overwritten.
        for (size_t j = a - 2; j > 0; --j) past[j] = past[j - 1];
        past[0] = g2;
    }
}

int64_t photodiode(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    if (s[23] == 0) {
        photodiode_noise(s);
        s[23] = 1;
    }
    const double current = saturated(s[1] * std::norm(in[0]), s[4], s[5]);
    // On the first updated step there is no earlier average, so the current itself stands in for
    // it.
    const double smoothed = flag(s[20]) ? s[19] + s[8] * (current - s[19]) : current;
    const double r = current + s[21] * std::sqrt((2 * s[10] * (s[6] + smoothed) + s[7]) * 0.5 / s[9]);
    double y = r;
    const int64_t mode = rounded(s[11]);
    if (mode == 1) {
        y = (1 - s[12]) * r + s[12] * s[17];
    } else if (mode == 2) {
        y = s[12] * r + s[17];
    }
    double z = s[2] * y;
    if (s[3] > 0) z = s[3] * std::tanh(z / s[3]);
    out[0] = c[0] * in[0];
    out[1] = z / s[0];
    if (update) {
        if (mode == 1) {
            s[17] = y;
        } else if (mode == 2) {
            // Needs the old s[18], so it is computed before the next line replaces that value.
            const double first = s[13] * r - s[15] * y + s[18];
            s[18] = s[14] * r - s[16] * y;
            s[17] = first;
        }
        s[19] = smoothed;
        s[20] = 1;
        photodiode_noise(s);
    }
    return 0;
}

std::string photodiode_layout(const NativeStepLayout& layout) {
    std::string problem = simple_layout("photodiode", layout, 2, 26, 1);
    if (!problem.empty()) return problem;
    size_t taps = 0;
    // The number of taps is itself in the state, so the first check must pass before s[22] can be
    // read. Three taps then need 26 + 6 - 1 = 31 numbers.
    if (!read_count(layout.state[22], 0, taps)) return count_problem("photodiode", 22, 0);
    return length_problem("photodiode", layout, taps > 0 ? 26 + 2 * taps - 1 : 26, 1);
}

void avalanche_noise(double* s, double photocurrent) {
    s[14] = gaussian_sample(s + 16) *
            std::sqrt((2 * s[12] * (s[8] * s[8] * s[9] * (photocurrent + s[3]) + s[2]) + s[4]) * 0.5 / s[11]);
}

int64_t avalanche_photodiode(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s,
                             Complex* c) {
    if (s[15] == 0) {
        avalanche_noise(s, 0.0);
        s[15] = 1;
    }
    const double photocurrent = s[7] * std::norm(in[0]);
    const double current = saturated((s[3] + photocurrent) * s[8] + s[2], s[5], s[6]);
    // A first-order low-pass: the output moves from its previous value s[13] toward the noisy
    // current by the fraction s[10].
    const double y = s[13] + s[10] * (s[14] + current - s[13]);
    out[0] = c[0] * in[0];
    out[1] = s[1] * y / s[0];
    if (update) {
        s[13] = y;
        // The noise for the next step is scaled by this step's photocurrent; the very first sample
        // assumes none.
        avalanche_noise(s, photocurrent);
    }
    return 0;
}

std::string avalanche_photodiode_layout(const NativeStepLayout& layout) {
    return simple_layout("avalanche_photodiode", layout, 2, 18, 1);
}

const NativeStepKernelRegistrar rows[] = {
    NativeStepKernelRegistrar({"optical_amplifier", optical_amplifier, optical_amplifier_layout, 5}),
    NativeStepKernelRegistrar({"electrical_amplifier", electrical_amplifier, electrical_amplifier_layout, 6}),
    NativeStepKernelRegistrar({"photodiode", photodiode, photodiode_layout, 11}),
    NativeStepKernelRegistrar({"avalanche_photodiode", avalanche_photodiode, avalanche_photodiode_layout, 12}),
    NativeStepKernelRegistrar(
        {"semiconductor_amplifier", semiconductor_amplifier, semiconductor_amplifier_layout, 17}),
};

}  // namespace

}  // namespace zelk::element
