/*
 * Turns a table of poles and residues into Verilog-A integrator equations and hands back the
 * output signals as expression text. emit_pole_residue first checks the metadata and the matrix
 * while copying it into scaled poles and elements, then writes state equations for the inputs that
 * need them, and last sums weighted states, direct terms and delays per output. The states belong
 * to an input, not to an element, so elements with the same input share them. Outputs flagged as
 * electrical must pass a conjugate-pair test, because a real signal has no place for a leftover
 * imaginary part.
 */
#include "veriloga/VerilogAPoleResidue.hpp"

#include <cmath>
#include <map>
#include <set>

#include "veriloga/VerilogASignal.hpp"
#include "veriloga/VerilogAText.hpp"

namespace zelk {

namespace {

constexpr double two_pi = 6.283185307179586;

bool finite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

std::complex<double> scaled(std::complex<double> z, double scale) { return {z.real() * scale, z.imag() * scale}; }

// The tolerance is relative with a floor: near magnitude 1e12 the two values may differ by 1e3,
// while below magnitude 1 the limit stays at 1e-9. A NaN in either value makes the comparison
// false.
bool close(std::complex<double> a, std::complex<double> b, double scale_a, double scale_b) {
    return std::abs(a - b) <= 1e-9 * std::max({scale_a, scale_b, 1.0});
}

// Pole terms of an element feeding an electrical output must pair up into a
// real impulse response.
bool real_impulse_response(const std::vector<std::complex<double>>& poles,
                           const std::vector<std::complex<double>>& values) {
    // `values` holds one residue per pole and then the direct term, so index n_poles is valid;
    // that term must be real on its own.
    const size_t n_poles = poles.size();
    if (!is_negligible({0.0, values[n_poles].imag()})) return false;
    // Poles whose residue is negligible add nothing and need no partner, so they stay out of the
    // set.
    std::set<size_t> remaining;
    for (size_t n = 0; n < n_poles; ++n)
        if (!is_negligible(values[n])) remaining.insert(n);
    while (!remaining.empty()) {
        size_t n = *remaining.begin();
        // Taken out before the search, so a pole cannot be matched with itself.
        remaining.erase(remaining.begin());
        std::complex<double> p = poles[n];
        std::complex<double> r = values[n];
        if (is_negligible({0.0, p.imag()})) {
            if (!is_negligible({0.0, r.imag()})) return false;
            continue;
        }
        bool paired = false;
        // A complex pole needs a partner with conjugate pole and conjugate residue: -1+2i with
        // residue 3+4i pairs with -1-2i and 3-4i, and the two responses add up to a real one.
        // Erasing the partner uses it up, so a pole listed twice needs its conjugate twice.
        for (auto it = remaining.begin(); it != remaining.end(); ++it) {
            size_t m = *it;
            if (close(poles[m], std::conj(p), std::abs(p), std::abs(poles[m])) &&
                close(values[m], std::conj(r), std::abs(r), std::abs(values[m]))) {
                remaining.erase(it);
                paired = true;
                break;
            }
        }
        if (!paired) return false;
    }
    return true;
}

}  // namespace

std::string element_key_text(const SMatrixKey& key) {
    return "(" + quote_for_message(key.first) + ", " + quote_for_message(key.second) + ")";
}

// The limit is absolute, not relative. emit_pole_residue applies it to poles and residues after
// scaling, so frequency_scaling shifts what counts as zero.
bool is_negligible(std::complex<double> z) {
    double magnitude = std::abs(z);
    return magnitude <= 1e-9;
}

bool emit_pole_residue(VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                       const std::vector<std::string>& keys, const PoleResidueMatrix& matrix,
                       const std::vector<bool>& output_kinds, const std::string& name, const std::string* carrier,
                       std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    // The three lists run in parallel by index, so a length mismatch must stop here, before
    // inputs[k] or output_kinds[j] is read.
    if (inputs.size() != keys.size() || output_kinds.size() != keys.size()) {
        error.error("Pole-residue signal metadata does not match its keys.");
        return false;
    }
    std::map<std::string, size_t> key_index;
    // emplace keeps the first index of a repeated key, so a duplicate shows up as a map smaller
    // than the list.
    for (size_t i = 0; i < keys.size(); ++i) key_index.emplace(keys[i], i);
    if (key_index.size() != keys.size()) {
        error.error("Pole-residue keys must be unique.");
        return false;
    }
    const double h = matrix.frequency_scaling;
    if (!(std::isfinite(h) && h > 0)) {
        error.error("Pole-residue frequency_scaling must be finite and positive.");
        return false;
    }
    // One factor serves poles and residues alike, so a residue divided by its pole, and with it
    // the steady-state gain, does not change. With h = 1 a pole at -1 becomes about -6.283, with h
    // = 2 about -3.142.
    const double scale = two_pi / h;
    const size_t n_poles = matrix.poles.size();
    std::vector<std::complex<double>> poles;
    poles.reserve(n_poles);
    for (std::complex<double> pole : matrix.poles) {
        std::complex<double> p = scaled(pole, scale);
        // Checked after scaling, so an overflow in the product is caught too. A real part of zero
        // is rejected as well, which keeps the steady-state division below away from a zero pole.
        if (!finite(p) || !(p.real() < 0)) {
            error.error("Pole-residue poles must be finite and strictly stable.");
            return false;
        }
        poles.push_back(p);
    }
    std::map<SMatrixKey, std::vector<std::complex<double>>> elements;
    for (const auto& [key, values] : matrix.residues) {
        if (values.size() != n_poles + 1) {
            error.error("Pole-residue element " + element_key_text(key) + " has the wrong number of residues.");
            return false;
        }
        std::vector<std::complex<double>> element(n_poles + 1);
        for (size_t n = 0; n < n_poles; ++n) element[n] = scaled(values[n], scale);
        // The direct term is a plain gain on the input with no pole to scale along with, so it is
        // copied as it is.
        element[n_poles] = values[n_poles];
        for (std::complex<double> value : element)
            if (!finite(value)) {
                error.error("Pole-residue element " + element_key_text(key) + " contains non-finite values.");
                return false;
            }
        elements.emplace(key, std::move(element));
    }
    std::vector<std::string> unmatched;
    for (const auto& [key, delay] : matrix.delays)
        if (!elements.count(key)) unmatched.push_back(element_key_text(key));
    if (!unmatched.empty()) {
        error.error("Pole-residue delays have no matching elements: [" + join_strings(unmatched, ", ") + "].");
        return false;
    }
    for (const auto& [key, delay] : matrix.delays)
        if (!std::isfinite(delay) || delay < 0) {
            error.error("Pole-residue delay for " + element_key_text(key) + " must be finite and non-negative.");
            return false;
        }
    std::set<std::string> missing;
    std::set<size_t> driven;
    // Gathers unknown channels from both ends before reporting them together, and notes which
    // inputs need states. An input whose elements hold just a direct term gets none.
    for (const auto& [key, element] : elements) {
        auto input = key_index.find(key.first);
        if (input == key_index.end()) missing.insert(key.first);
        if (!key_index.count(key.second)) missing.insert(key.second);
        if (input == key_index.end()) continue;
        // The exact comparison with zero has to match the one used when the terms are built: a
        // nonzero residue there reads states[k][n], which exists only for inputs marked here.
        for (size_t n = 0; n < n_poles; ++n)
            if (element[n] != std::complex<double>(0.0, 0.0)) {
                driven.insert(input->second);
                break;
            }
    }
    if (!missing.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& key : missing) quoted.push_back(quote_for_message(key));
        error.error("Pole-residue channels are not present in time-stepper keys: [" + join_strings(quoted, ", ") +
                    "].");
        return false;
    }

    // States: per driven input, one complex state per pole.
    std::vector<std::vector<VerilogASignal>> states(keys.size());
    const std::string transient = verilog_a_transient;
    for (size_t k : driven) {
        VerilogASignal u = inputs[k];
        // The carrier expressions below paste u.imag in as text, so a real input needs a literal
        // zero there.
        if (u.imag.empty()) u.imag = "0.0";
        states[k].reserve(n_poles);
        for (size_t n = 0; n < n_poles; ++n) {
            const std::string base = name + "_" + keys[k] + "_" + std::to_string(n);
            const std::string re_node = builder.node(base + "_re");
            const std::string im_node = builder.node(base + "_im");
            VerilogASignal state{"V(" + re_node + ")", "V(" + im_node + ")"};
            const std::complex<double> p = poles[n];
            VerilogASignal derivative;
            VerilogASignal steady;
            // With a carrier the state follows dx/dt = (P + iQ)x + u, where Q is the pole's
            // imaginary part plus 2 pi times the carrier expression. Q is a sum in text form, so
            // it is wrapped in parentheses wherever it is multiplied. The steady value solves
            // dx/dt = 0, which gives x = -u(P - iQ)/(P*P + Q*Q).
            if (carrier) {
                const std::string P = verilog_a_number(p.real(), error);
                const std::string Q = "(" + verilog_a_number(p.imag(), error) + ") + (" +
                                      verilog_a_number(two_pi, error) + ")*(" + *carrier + ")";
                derivative.real = "(" + P + ")*(" + state.real + ") - (" + Q + ")*(" + state.imag + ") + (" +
                                  u.real + ")";
                derivative.imag = "(" + Q + ")*(" + state.real + ") + (" + P + ")*(" + state.imag + ") + (" +
                                  u.imag + ")";
                const std::string M = "(" + P + ")*(" + P + ") + (" + Q + ")*(" + Q + ")";
                steady.real = "(-(" + P + ")*(" + u.real + ") - (" + Q + ")*(" + u.imag + "))/(" + M + ")";
                steady.imag = "(-(" + P + ")*(" + u.imag + ") + (" + Q + ")*(" + u.real + "))/(" + M + ")";
            } else {
                derivative = sum_signals({multiply_signal(state, error, p.real(), p.imag()), u});
                // -1/p without overflow in the intermediate products.
                const double a = p.real();
                const double b = p.imag();
                double re;
                double im;
                // Dividing by the larger component avoids forming a*a + b*b. For p = -2+1i this
                // branch gives t = -2.5, re = 0.4 and im = 0.2; for p = -1+2i the other one gives
                // t = 2.5, re = 0.2 and im = 0.4.
                if (std::fabs(a) >= std::fabs(b)) {
                    double t = b * (b / a) + a;
                    re = -1 / t;
                    im = (b / a) / t;
                } else {
                    double t = a * (a / b) + b;
                    re = -(a / b) / t;
                    im = 1 / t;
                }
                steady = multiply_signal(u, error, re, im);
            }
            // The second argument of idt is its initial condition. It is picked on the transient
            // condition, zero or the steady value, so that an operating point can have the states
            // already settled under the present input.
            const std::string initial_re = builder.select(transient, "0.0", steady.real, name + "_initial_re");
            const std::string initial_im = builder.select(transient, "0.0", steady.imag, name + "_initial_im");
            builder.equation("V(" + re_node + ") <+ idt(" + derivative.real + ", " + initial_re + ")");
            builder.equation("V(" + im_node + ") <+ idt(" + derivative.imag + ", " + initial_im + ")");
            states[k].push_back(std::move(state));
        }
    }

    std::vector<std::vector<VerilogASignal>> terms(keys.size());
    for (const auto& [key, element] : elements) {
        const size_t k = key_index.at(key.first);
        const size_t j = key_index.at(key.second);
        // An electrical output is real: a complex input may be tied to it only through negligible
        // coefficients, and the poles must combine into conjugate pairs.
        if (!output_kinds[j]) {
            if (inputs[k].is_complex())
                for (std::complex<double> value : element)
                    if (!is_negligible(value)) {
                        error.error("Electrical output " + quote_for_message(key.second) +
                                    " cannot depend on complex input " + quote_for_message(key.first) + ".");
                        return false;
                    }
            if (!real_impulse_response(poles, element)) {
                error.error("Pole-residue element " + element_key_text(key) +
                            " does not have a real impulse response required by an electrical output.");
                return false;
            }
        }
        std::vector<VerilogASignal> element_terms;
        // Skipping zero residues also keeps states[k] from being read for an input that has no
        // states.
        for (size_t n = 0; n < n_poles; ++n)
            if (element[n] != std::complex<double>(0.0, 0.0))
                element_terms.push_back(multiply_signal(states[k][n], error, element[n].real(), element[n].imag()));
        const std::complex<double> d = element[n_poles];
        if (d != std::complex<double>(0.0, 0.0))
            element_terms.push_back(multiply_signal(inputs[k], error, d.real(), d.imag()));
        VerilogASignal e = sum_signals(element_terms);
        // The delay acts on the whole element, direct term included. A delay of zero adds nothing
        // to the builder.
        auto delay = matrix.delays.find(key);
        if (delay != matrix.delays.end() && delay->second != 0)
            e = builder.delay_signal(e, name + "_" + key.first + "_" + key.second + "_delay", carrier, error,
                                     delay->second);
        terms[j].push_back(std::move(e));
    }
    // Failures above return before this point and leave the caller's `outputs` as it was.
    outputs.clear();
    outputs.reserve(keys.size());
    for (size_t j = 0; j < keys.size(); ++j) {
        VerilogASignal output = sum_signals(terms[j]);
        // An empty imaginary string marks a real signal. A complex output therefore gets an
        // explicit "0.0" even when its terms are real, while an electrical one drops an imaginary
        // part whose coefficients the checks above have shown to cancel within tolerance.
        if (output_kinds[j]) {
            if (output.imag.empty()) output.imag = "0.0";
        } else {
            output.imag.clear();
        }
        outputs.push_back(std::move(output));
    }
    // The number formatting helpers take `error`, but their results are not tested on the way, so
    // such a failure surfaces here.
    return error.ok();
}

}  // namespace zelk
