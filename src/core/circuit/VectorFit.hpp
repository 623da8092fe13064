#pragma once
#include <complex>
#include <cstdint>
#include <vector>

// Vector fitting of sampled S matrices by pole-residue models sharing one
// set of poles. Element v of a fitted model is
//
//     H_v(f) = sum_n r_vn / (s - p_n) + r_vP,   s = -i h f,
//
// with f in Hz and h the frequency scaling of the fit; a causal (stable) pole
// has a negative real part. Delays are removed by the caller before fitting.
namespace zelk {

class InterruptCheck;

// Result of one fitting driver call. A negative rms_error means the driver
// refused its input; nothing else of the record is meaningful then.
struct VectorFitResult {
    // Poles in the normalised variable s = -i h f of this fit.
    std::vector<std::complex<double>> poles;
    // One vector per element, in sample order: the residue at every pole in
    // pole order, then the constant term.
    std::vector<std::vector<std::complex<double>>> residues;
    double frequency_scaling = 0.0;
    double rms_error = -1.0;
};

// Starting poles (rad/s) spread over the sampled band, written over `poles`,
// whose size is the pole count. The complex form (Real false) puts one pole
// per grid point; the real form puts conjugate pairs, the member with negative
// imaginary part first. The last `real_count` entries are real poles. The
// grid is linear over the signed frequencies or logarithmic over their
// magnitudes; `loss_factor` is the ratio of real to imaginary part.
template <bool Real>
void initial_pole_guess(const std::vector<double>& frequencies, bool logarithmic, uint64_t real_count,
                        std::vector<std::complex<double>>& poles, double loss_factor);

// Relaxed vector fitting of K sample vectors (each holding one value per
// frequency) from starting poles in rad/s. Passes stop at `tolerance`, after
// `max_iterations` passes or after `max_stale_iterations` passes in a row
// without a lower error; the best pass wins. Feedthrough fits a constant
// term per element; Stable reflects relocated poles into the left half-plane.
//
// The complex driver fits complex-valued baseband models (free poles and
// residues) and refuses P + 1 >= F or more poles than half the frequencies
// (one fewer sample with feedthrough).
//
// Both drivers ask `interrupt` before each element's share of a pass (a few
// milliseconds of work or more); once the caller asks to stop they return a
// refusal (rms_error -1) and the check tells why.
template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_complex(const std::vector<double>& frequencies,
                                   const std::vector<std::vector<std::complex<double>>>& samples,
                                   const std::vector<std::complex<double>>& poles, uint64_t max_iterations,
                                   uint64_t max_stale_iterations, double tolerance,
                                   InterruptCheck* interrupt = nullptr);

// The real driver fits real-valued systems: the starting poles hold every
// complex pole with its conjugate, the result lists each pair with the member
// of positive imaginary part first, pair residues are conjugate and the
// constant term is real. Refuses P + 1 >= F.
template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_real(const std::vector<double>& frequencies,
                                const std::vector<std::vector<std::complex<double>>>& samples,
                                const std::vector<std::complex<double>>& poles, uint64_t max_iterations,
                                uint64_t max_stale_iterations, double tolerance,
                                InterruptCheck* interrupt = nullptr);

}  // namespace zelk
