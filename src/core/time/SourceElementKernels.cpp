// Source element kernels: "cw_laser", "optical_noise", "optical_pulse",
// "waveform" and "dm_laser".
#include <algorithm>

#include "time/ElementKernelSupport.hpp"

namespace zelk::element {

namespace {

// ---- "cw_laser" ----

void cw_next_field(double* s, Complex* c) {
    // Prepares the field for the coming step and then advances the phase, so c[1] is built from
    // the phase before this call's increment. Power and phase noise share one generator, so the
    // order of the draws is part of the result.
    double power = s[0];
    if (s[1] > 0) power += s[1] * gaussian_sample(s + 11);
    const double amplitude = power > 0 ? std::sqrt(power) : 0.0;
    c[1] = amplitude * phasor(s[8]);
    s[8] += s[2];
    if (s[4] != 0) {
        // The half-step offset balances the sweep: with s[5] = 4, f takes 0.125, 0.375, 0.625,
        // 0.875, and both the sawtooth and the triangle sum to zero over the period, leaving no
        // net phase.
        const double f = std::fmod((s[9] + 0.5) / s[5], 1.0);
        double m;
        if (s[6] == 0)
            m = f - 0.5;
        else
            m = f < 0.5 ? 2 * f - 0.5 : 1.5 - 2 * f;
        s[8] += s[4] * m;
        s[9] += 1;
    }
    if (s[7] > 0) s[8] += s[7] * gaussian_sample(s + 11);
}

int64_t cw_laser(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    // The first call creates the first field even without update. After that c[1] changes on
    // updates alone, so repeated trial calls see the same noise.
    if (s[10] == 0) {
        cw_next_field(s, c);
        s[10] = 1;
    }
    out[0] = c[0] * in[0] + c[1];
    if (update) cw_next_field(s, c);
    return 0;
}

std::string cw_laser_layout(const NativeStepLayout& layout) {
    std::string problem = key_count_problem("cw_laser", layout.keys, 1);
    return problem.empty() ? length_problem("cw_laser", layout, 13, 2) : problem;
}

// ---- "optical_noise" ----

void noise_draw(double* s, Complex* c) {
    const double re = s[0] * gaussian_sample(s + 2);
    const double im = s[0] * gaussian_sample(s + 2);
    c[1] = {re, im};
}

int64_t optical_noise(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    if (s[1] == 0) {
        noise_draw(s, c);
        s[1] = 1;
    }
    out[0] = c[0] * in[0] + c[1];
    if (update) noise_draw(s, c);
    return 0;
}

std::string optical_noise_layout(const NativeStepLayout& layout) {
    std::string problem = key_count_problem("optical_noise", layout.keys, 1);
    return problem.empty() ? length_problem("optical_noise", layout, 4, 2) : problem;
}

// ---- bit sequences shared by the pulse and waveform sources ----

// Steps the register of `pattern` (7, 15, else 31); true when the new value
// is odd.
bool prbs_step(double& register_value, double pattern) {
    // A double holds the register exactly, as it has at most 31 bits. A value out of range counts
    // as 0, and a zero register stays 0, so a running sequence needs a nonzero seed.
    uint64_t r = register_value >= 0 && register_value < 0x1p63 ? static_cast<uint64_t>(register_value) : 0;
    if (pattern == 7)
        r = ((r << 1) & 0x7f) | (((r >> 5) ^ (r >> 6)) & 1);
    else if (pattern == 15)
        r = ((r << 1) & 0x7fff) | (((r >> 13) ^ (r >> 14)) & 1);
    else
        r = ((r << 1) & 0x7fffffff) | (((r >> 27) ^ (r >> 30)) & 1);
    register_value = static_cast<double>(r);
    return (r & 1) != 0;
}

// The start of the latest whole period at or before t, from `base`: one
// floor division, so a far time costs no loop.
double advance_periods(double base, double period, double t) {
    // Base 0, period 2 and t = 7 give 3 whole periods and return 6. A t before base gives a
    // negative count and leaves base alone.
    const double whole = std::floor((t - base) / period);
    if (whole > 0) base += whole * period;
    if (base + period <= t) base += period;  // rounding of the division
    return base;
}

bool valid_period(double period) { return std::isfinite(period) && period > 0; }

// ---- "optical_pulse" ----

struct PulseLayout {
    // State beyond the fixed 22 values: the phase list, then one pair per slot of pulse centre and
    // phase. A not-a-number centre marks a free slot.
    size_t phases;
    size_t slots;
    double* phase_values(double* s) const { return s + 22; }
    double* slot(double* s, size_t k) const { return s + 22 + phases + 2 * k; }
};

// Magnitude s[4] at the centre, falling as a Gaussian for s[5] = 1 and with a flatter top for
// larger values. The s[7] term uses absolute time, so all pulses share one carrier; s[6] adds a
// phase quadratic in the distance from the centre.
Complex pulse_value(const double* s, double centre, double phase, double t) {
    const double x = (t - centre) * s[3];
    const double x2 = x * x;
    return s[4] * std::exp(-std::pow(x2, s[5])) * phasor(phase - (t * s[7] + x2 * s[6]));
}

bool pulse_emitted(double* s) { return s[11] == 0 || prbs_step(s[19], s[11]); }

double pulse_new_phase(double* s, const PulseLayout& layout) {
    s[17] = std::fmod(s[17] + 1, static_cast<double>(layout.phases));
    size_t index = s[17] >= 0 ? static_cast<size_t>(s[17]) : 0;
    if (index >= layout.phases) index = 0;
    return layout.phase_values(s)[index];
}

double pulse_jittered_period(double* s) {
    double period = s[1];
    if (s[10] > 0) period += s[10] * gaussian_sample(s + 20);
    return period;
}

int64_t optical_pulse(const Complex* in, Complex* out, int64_t time_index, bool update, bool, void*, double* s,
                      Complex* c) {
    size_t phases = 0, slots = 0;
    if (!valid_period(s[1]) || !read_count(s[12], 1, phases) || !read_count(s[13], 1, slots))
        return invalid_parameters;
    const PulseLayout layout{phases, slots};
    // Sets up the field for the first time index. A not-a-number start time means the train starts
    // now; a start in the past is moved up to the latest period begun by t, without replaying the
    // pulses between.
    if (s[14] == 0) {
        s[14] = 1;
        c[1] = 0.0;
        const double t = static_cast<double>(time_index) * s[0];
        if (std::isnan(s[15])) s[15] = t;
        if (t >= s[15]) {
            s[15] = advance_periods(s[15], s[1], t);
            s[16] = s[15] + pulse_jittered_period(s);
            if (pulse_emitted(s)) {
                double* slot = layout.slot(s, 0);
                slot[0] = s[15] + s[2] / 2;
                slot[1] = pulse_new_phase(s, layout);
                if (s[9] > 0) slot[1] += s[9] * gaussian_sample(s + 20);
                Complex value = pulse_value(s, slot[0], slot[1], t);
                if (s[8] > 0) value *= std::sqrt(std::max(1 + s[8] * gaussian_sample(s + 20), 0.0));
                c[1] = value;
            }
        }
    }
    out[0] = c[0] * in[0] + c[1];
    if (!update) return 0;
    const double next = static_cast<double>(time_index + 1) * s[0];
    // s[16] is the start of the next period, and not-a-number means the train has not begun.
    // Comparisons with it are then false, so while the start is still ahead neither branch runs.
    if (std::isnan(s[16]) && next >= s[15]) {
        s[16] = s[15] + pulse_jittered_period(s);
        if (pulse_emitted(s)) {
            double* slot = layout.slot(s, 0);
            slot[0] = s[15] + s[2] / 2;
            slot[1] = pulse_new_phase(s, layout);
        }
    } else if (s[16] <= next) {
        if (pulse_emitted(s)) {
            // Slots are reused in turn, so a new pulse replaces the oldest one. There must be
            // enough of them for all pulses whose tails still matter.
            s[18] = std::fmod(s[18] + 1, static_cast<double>(slots));
            size_t newest = s[18] >= 0 ? static_cast<size_t>(s[18]) : 0;
            if (newest >= slots) newest = 0;
            double* slot = layout.slot(s, newest);
            slot[0] = s[16] + s[2] / 2;
            slot[1] = pulse_new_phase(s, layout);
        }
        // Adds to the scheduled time, not to next, so rounding to the step grid does not build up:
        // with step 1 and period 2.5, starts at 2.5 and 5 are picked up at 3 and 5.
        s[16] += pulse_jittered_period(s);
    }
    Complex sum = 0.0;
    for (size_t k = 0; k < slots; ++k) {
        double* slot = layout.slot(s, k);
        if (std::isnan(slot[0])) continue;
        if (s[9] > 0) slot[1] += s[9] * gaussian_sample(s + 20);
        sum += pulse_value(s, slot[0], slot[1], next);
    }
    // One power fluctuation for the whole sum; the limit at 0 keeps the root real.
    if (s[8] > 0) sum *= std::sqrt(std::max(1 + s[8] * gaussian_sample(s + 20), 0.0));
    c[1] = sum;
    return 0;
}

std::string optical_pulse_layout(const NativeStepLayout& layout) {
    const char* name = "optical_pulse";
    std::string problem = key_count_problem(name, layout.keys, 1);
    if (problem.empty()) problem = length_problem(name, layout, 22, 2);
    if (!problem.empty()) return problem;
    if (!valid_period(layout.state[1])) return "Native step 'optical_pulse' needs a positive finite period.";
    size_t phases = 0, slots = 0;
    if (!read_count(layout.state[12], 1, phases)) return count_problem(name, 12, 1);
    if (!read_count(layout.state[13], 1, slots)) return count_problem(name, 13, 1);
    return length_problem(name, layout, 22 + phases + 2 * slots, 2);
}

// ---- "waveform" ----

double waveform_shape(const double* s, double x) {
    // x is the time since the event in periods. Shapes 0 and 1 swing between -1 and 1, the others
    // between 0 and 1.
    const int64_t shape = rounded(s[5]);
    switch (shape) {
        case 0:
            return std::sin(2 * M_PI * x);
        // s[6] is the rising share of the period. At 0.5 the shift by s[6] / 2 makes x = 0, 0.25,
        // 0.5 give 0, 1, 0, in step with the sine.
        case 1: {
            const double y = x + s[6] / 2;
            const double f = y - std::floor(y);
            if (s[6] == 0) return 1 - 2 * f;
            if (s[6] == 1) return 2 * f - 1;
            if (f < s[6]) return 2 * f / s[6] - 1;
            return 1 - 2 * (f - s[6]) / (1 - s[6]);
        }
        // Rises until s[7], stays at 1 until s[9] and then falls over s[8], ending at s[10]: with
        // 0.1, 0.5, 0.1 and 0.6, both x = 0.05 and x = 0.55 give 0.5.
        case 2:
            if (x < s[7]) return s[7] <= 0 ? 1.0 : x / s[7];
            if (x < s[9]) return 1.0;
            if (x < s[10] && s[8] > 0) return 1 - (x - s[9]) / s[8];
            return 0.0;
        case 3:
            if (x < s[7]) return s[7] <= 0 ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * x / s[7]);
            if (x < s[9]) return 1.0;
            if (x < s[10] && s[8] > 0) return 0.5 + 0.5 * std::cos(M_PI * (x - s[9]) / s[8]);
            return 0.0;
        default:
            return std::exp(-std::pow(std::fabs(s[11] * (x - s[10] / 2)), 2 * s[12]));
    }
}

struct WaveformLayout {
    // After the fixed 27 values come the bit list and a pair per slot: a reference time,
    // not-a-number when free, and the periods already elapsed at that time.
    size_t bits;
    size_t slots;
    double* slot(double* s, size_t k) const { return s + 27 + bits + 2 * k; }
};

bool waveform_event(double* s, const WaveformLayout& layout) {
    if (layout.bits > 0) {
        // With a bit list, s[23] holds twice the next index plus the bit just sent. From 0 with
        // four bits and the first one set it becomes 3, which the next call halves back to index
        // 1.
        const double position = s[23] >= 0 && s[23] < 0x1p62 ? s[23] : 0;
        const size_t index = (static_cast<size_t>(std::llround(position)) / 2) % layout.bits;
        const bool set = s[27 + index] != 0;
        s[23] = 2.0 * static_cast<double>((index + 1) % layout.bits) + (set ? 1 : 0);
        return set;
    }
    return s[15] == 0 || prbs_step(s[23], s[15]);
}

double waveform_period(double* s) {
    double period = s[1];
    if (s[14] > 0) period += s[14] * gaussian_sample(s + 25);
    return period;
}

double waveform_level(double* s) {
    double level = s[3];
    if (s[13] > 0) level += s[13] * gaussian_sample(s + 25);
    return level;
}

int64_t waveform(const Complex*, Complex* out, int64_t time_index, bool update, bool, void*, double* s, Complex*) {
    size_t bits = 0, slots = 0;
    if (!valid_period(s[1]) || !read_count(s[16], 0, bits) || !read_count(s[17], 1, slots))
        return invalid_parameters;
    const WaveformLayout layout{bits, slots};
    if (s[18] == 0) {
        s[18] = 1;
        const double t = static_cast<double>(time_index) * s[0];
        if (std::isnan(s[19])) s[19] = t;
        double value;
        if (t >= s[19]) {
            s[19] = advance_periods(s[19], s[1], t);
            const double period = waveform_period(s);
            s[20] = s[19] + period;
            s[21] = period;
            value = waveform_level(s);
            if (t < s[4] && waveform_event(s, layout)) {
                double* slot = layout.slot(s, 0);
                slot[0] = s[19];
                slot[1] = 0;
                value += s[2] * waveform_shape(s, 0);
            }
        } else {
            value = waveform_level(s);
        }
        s[24] = value;
    }
    out[0] = s[24];
    if (!update) return 0;
    const double next = static_cast<double>(time_index + 1) * s[0];
    if (std::isnan(s[20]) && next >= s[19]) {
        const double period = waveform_period(s);
        s[20] = s[19] + period;
        s[21] = period;
        if (next < s[4] && waveform_event(s, layout)) {
            double* slot = layout.slot(s, 0);
            slot[0] = s[19];
            slot[1] = 0;
        }
    } else if (s[20] <= next) {
        for (size_t k = 0; k < slots; ++k) {
            double* slot = layout.slot(s, k);
            if (std::isnan(slot[0])) continue;
            // Books the elapsed periods under the old s[21] before it changes, so a running shape
            // does not jump. A slot begun 3 time units ago at period 2 stores 1.5; one unit later
            // at period 2.5 it stands at 1.9.
            slot[1] += (next - slot[0]) / s[21];
            slot[0] = next;
        }
        if (next < s[4] && waveform_event(s, layout)) {
            s[22] = std::fmod(s[22] + 1, static_cast<double>(slots));
            size_t newest = s[22] >= 0 ? static_cast<size_t>(s[22]) : 0;
            if (newest >= slots) newest = 0;
            double* slot = layout.slot(s, newest);
            // Starts at the scheduled time, which may lie a fraction of a step before next, so it
            // must be read before s[20] moves on.
            slot[0] = s[20];
            slot[1] = 0;
        }
        const double period = waveform_period(s);
        s[20] += period;
        s[21] = period;
    }
    double sum = 0.0;
    for (size_t k = 0; k < slots; ++k) {
        double* slot = layout.slot(s, k);
        if (std::isnan(slot[0])) continue;
        const double x = (next - slot[0]) / s[21] + slot[1];
        if (x > s[10]) {
            slot[0] = slot[1] = std::nan("");
            continue;
        }
        sum += waveform_shape(s, x);
    }
    // Overlapping events may add up beyond the full swing; the limits hold the sum to one
    // amplitude.
    sum = std::min(std::max(sum, -1.0), 1.0);
    s[24] = waveform_level(s) + s[2] * sum;
    return 0;
}

std::string waveform_layout(const NativeStepLayout& layout) {
    const char* name = "waveform";
    std::string problem = key_count_problem(name, layout.keys, 1);
    if (problem.empty()) problem = length_problem(name, layout, 27, 0);
    if (!problem.empty()) return problem;
    if (!valid_period(layout.state[1])) return "Native step 'waveform' needs a positive finite period.";
    size_t bits = 0, slots = 0;
    if (!read_count(layout.state[16], 0, bits)) return count_problem(name, 16, 0);
    if (!read_count(layout.state[17], 1, slots)) return count_problem(name, 17, 1);
    return length_problem(name, layout, 27 + bits + 2 * slots, 0);
}

// ---- "dm_laser" ----

struct LaserRates {
    double dS, dN, dphi;
};

int64_t dm_laser(const Complex* in, Complex* out, int64_t, bool update, bool, void*, double* s, Complex* c) {
    // Noise is drawn once per update and kept in s[29] and s[30], so trial calls for the same step
    // agree.
    auto draw_noise = [s] {
        s[29] = s[21] > 0 ? s[21] * gaussian_sample(s + 33) : 0.0;
        s[30] = s[22] > 0 ? s[22] * gaussian_sample(s + 33) : 0.0;
    };
    if (s[31] == 0) {
        draw_noise();
        s[31] = 1;
    }
    const double current = in[1].real() / s[0];
    const bool thermal = s[12] > 0;
    double n0 = s[10], g0 = s[11], injected = current;
    if (thermal) {
        // The thermal state left by the last update: as it grows, n0 rises, g0 falls to no less
        // than 0 and less of the current counts as injected.
        const double u = s[27];
        if (s[13] > 0) n0 = s[10] * std::exp(u / s[13]);
        if (s[14] > 0) g0 = s[11] * std::max(1 - s[14] * u, 0.0);
        if (s[15] > 0) injected = current * std::exp(-u / s[15]);
    }
    // The phase rate uses the uncompressed gain, while S and N see it divided by 1 + s[5] * S.
    auto rates = [&](double S, double N) {
        const double gain = g0 * (N - n0);
        const double compressed = gain / (1 + s[5] * S);
        return LaserRates{(s[4] * compressed - 1 / s[7]) * S + s[8] * s[4] * N / s[3],
                          injected / s[9] - compressed * S - N / s[3], (s[6] / 2) * (s[4] * gain - 1 / s[7])};
    };
    double S = s[24], N = s[25], phi = s[26];
    const int64_t steps = rounded(s[23]);
    const double h = steps > 0 ? s[1] / static_cast<double>(steps) : 0.0;
    // Fourth-order Runge-Kutta over s[23] substeps. The rates do not depend on phi, so it can be
    // summed from the same stages. With no substeps S, N and phi stay as stored.
    for (int64_t i = 0; i < steps; ++i) {
        const LaserRates k1 = rates(S, N);
        const LaserRates k2 = rates(S + h / 2 * k1.dS, N + h / 2 * k1.dN);
        const LaserRates k3 = rates(S + h / 2 * k2.dS, N + h / 2 * k2.dN);
        const LaserRates k4 = rates(S + h * k3.dS, N + h * k3.dN);
        S += h / 6 * (k1.dS + 2 * k2.dS + 2 * k3.dS + k4.dS);
        N += h / 6 * (k1.dN + 2 * k2.dN + 2 * k3.dN + k4.dN);
        phi += h / 6 * (k1.dphi + 2 * k2.dphi + 2 * k3.dphi + k4.dphi);
    }
    // The negated test also catches a not-a-number S. Returning here keeps the stored S, N and
    // phase of the last update.
    if (!(S >= 0) || !std::isfinite(N) || !std::isfinite(phi)) return 2;
    const double phase = phi + s[30];
    Complex field = std::sqrt(std::max(S * s[2] * (1 + s[29]), 0.0)) * phasor(-phase);
    if (thermal && s[19] != 0) field *= phasor(s[28]);
    out[0] = c[0] * in[0] + field;
    out[1] = 0.0;
    if (update) {
        // The phase noise is stored with the phase and so accumulates, whereas s[29] affects just
        // this step's output.
        s[26] = phase;
        s[24] = S;
        s[25] = std::max(N, 0.0);
        draw_noise();
        if (thermal) {
            const double voltage = current > 0 ? s[16] + current * s[17] : 0.0;
            const double target = s[12] * std::max(voltage * current - s[2] * S, 0.0);
            // s[18] is the share of the old distance kept: at 0.9, going from 0 towards 10 gives
            // 1.
            s[27] = target + s[18] * (s[27] - target);
            if (s[19] != 0) {
                const double shift = -s[20] * s[19] * s[27];
                // Beyond half a turn per step the sampled phase no longer shows the shift's true
                // sign or size. The mark stays set, as the kernel does not clear it.
                if (std::fabs(shift) * s[1] > 0.5) s[32] = 1;
                s[28] -= 2 * M_PI * shift * s[1];
            }
        }
    }
    return 0;
}

std::string dm_laser_layout(const NativeStepLayout& layout) {
    std::string problem = key_count_problem("dm_laser", layout.keys, 2);
    return problem.empty() ? length_problem("dm_laser", layout, 35, 1) : problem;
}

const NativeStepKernelRegistrar rows[] = {
    NativeStepKernelRegistrar({"cw_laser", cw_laser, cw_laser_layout, 3}),
    NativeStepKernelRegistrar({"optical_noise", optical_noise, optical_noise_layout, 4}),
    NativeStepKernelRegistrar({"optical_pulse", optical_pulse, optical_pulse_layout, 19}),
    NativeStepKernelRegistrar({"waveform", waveform, waveform_layout, 20}),
    NativeStepKernelRegistrar({"dm_laser", dm_laser, dm_laser_layout, 21}),
};

}  // namespace

}  // namespace zelk::element
