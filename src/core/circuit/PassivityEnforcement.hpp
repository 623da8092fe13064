#pragma once
#include <complex>
#include <cstdint>
#include <vector>

namespace zelk {

class InterruptCheck;

// What the last passivity test of an enforcement found: the model as it is
// left is passive, or not, or it was left untested (refused input, a program
// without a solution, an interruption).
enum class PassivityVerdict : uint8_t { untested, passive, not_passive };

// Midpoints of the interior bands (between consecutive crossings) whose count
// is not 0, in ascending band order; the two outer bands have the constant
// term's count and give none. Emptied with fewer than two crossings.
void violating_band_midpoints(const std::vector<double>& crossings, const std::vector<uint64_t>& counts,
                              std::vector<double>& midpoints);

// Makes a pole-residue model passive in place by the smallest change of its
// response at `frequencies` (hertz), measured over every element and both
// parts (and, with a weight of a hundredth, at the samples around every
// resonance, which the user's frequencies may not see). `residues` is the
// grid of `rows` x `columns` cells in row-major order, each holding the
// residues in pole order and then the constant term. Every pole is first
// moved into the left half-plane (real part -|Re p|), whatever the outcome,
// unless the grid is empty.
// Then, up to `max_iterations` times, the model is tested and the singular
// values found above 1 are pushed below 1 - `frequency_margin` (those of the
// constant term below 1 - `feedthrough_margin`) by a quadratic program on the
// residues (Real: the model stays real, conjugate pairs change together;
// Feedthrough: the constant term is corrected too, otherwise it must already
// be contractive); the same bound holds, to first order, at the peak of
// every resonance and at the constraint frequencies of earlier iterations,
// so that a correction does not lift a peak it does not see. A model whose
// samples (at `frequencies`, their negatives for a complex model, beyond
// them and at the peaks of its resonances) show a singular value of 1 or
// more is corrected at the peaks of those samples without the test's
// eigenvalue problem; only a model whose samples pass is tested, and
// corrected at the middles of its violating bands.
//
// Returns the summed RMS response change of the corrections (0 when the model
// was passive after stabilisation), or +infinity when it gave up:
// - invalid input (a cell without poles + 1 values, a non-finite value, no
//   frequencies, a scaling that is not positive, a real instance whose poles
//   are not closed under conjugation): residues unchanged;
// - without feedthrough, a constant term that is not contractive: residues
//   unchanged;
// - the iteration limit, a violation no constraint can reach, or a test
//   whose eigenvalues do not converge: the grid holds the corrections made
//   so far;
// - a quadratic program without a solution: residues as before the call;
// - the caller asking `interrupt` to stop (it is asked between samples,
//   between steps of the test's eigenvalue solve and before each program):
//   the grid holds the corrections made so far.
// `verdict` receives what the last test found; the test that ends a
// successful call is the one check_passivity makes (its samples included),
// so it need not be repeated.
template <bool Real, bool Feedthrough>
double enforce_passivity_qp(std::vector<std::complex<double>>& poles,
                            std::vector<std::vector<std::complex<double>>>& residues, uint64_t columns, uint64_t rows,
                            const std::vector<double>& frequencies, uint64_t max_iterations,
                            double frequency_scaling, double feedthrough_margin, double frequency_margin,
                            InterruptCheck* interrupt = nullptr, PassivityVerdict* verdict = nullptr);

}  // namespace zelk
