#pragma once
// Building blocks of the vector-fitting drivers: least-squares systems of the
// weighting function sigma, pole relocation to its zeros and the real
// partial-fraction basis. Eigen-heavy: included only by the drivers' own
// translation units and their tests.
#include <complex>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/QR>

#include "circuit/VectorFit.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {

using ComplexVector = std::vector<std::complex<double>>;
using VfComplexMatrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic>;
using VfRealMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using VfComplexVector = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 1>;
using VfRealVector = Eigen::Matrix<double, Eigen::Dynamic, 1>;

// Real parts closer to 0 than this are moved away from the imaginary axis.
inline constexpr double vf_min_real_part = 1e-10;
// Bounds on the modulus of the constant of sigma before relocation.
inline constexpr double vf_min_sigma_constant = 1e-18;
inline constexpr double vf_max_sigma_constant = 1e18;

// Normalisation shared by both drivers: h = 1 / (smallest nonzero |f|), or
// 1 / (largest finite double) when every frequency is 0.
double vf_frequency_scaling(const std::vector<double>& frequencies);
// Sample points s_i = -i h f_i.
void vf_sample_points(const std::vector<double>& frequencies, double scaling, std::vector<std::complex<double>>& s);
// Starting poles (rad/s) in the normalised variable, real parts off the axis.
void vf_scale_poles(const std::vector<std::complex<double>>& poles, double scaling,
                    std::vector<std::complex<double>>& scaled);
// The samples as the columns of H (F rows); false when one of them does not
// hold F values.
inline bool vf_stack_samples(const std::vector<std::vector<std::complex<double>>>& samples, size_t F,
                             VfComplexMatrix& H) {
    const Eigen::Index rows = static_cast<Eigen::Index>(F), K = static_cast<Eigen::Index>(samples.size());
    H.resize(rows, K);
    for (Eigen::Index k = 0; k < K; ++k) {
        if (samples[k].size() != F) return false;
        H.col(k) = Eigen::Map<const VfComplexVector>(samples[k].data(), rows);
    }
    return true;
}

// What both drivers prepare alike: the samples as the columns of H, its
// norm, the sample points and the starting poles in the normalised variable.
struct VfProblem {
    VfComplexMatrix H;
    double norm_H = 0.0;
    std::vector<std::complex<double>> s;
    std::vector<std::complex<double>> poles;
};
// Fills `problem` and the result's frequency scaling; false (the scaling
// left alone) when a sample vector does not hold one value per frequency.
bool vf_prepare(const std::vector<double>& frequencies, const ComplexVector& starting_poles,
                const std::vector<ComplexVector>& samples, VfProblem& problem, VectorFitResult& result);

// Solves the stacked least-squares system with its columns scaled to unit
// norm (AA is scaled in place) and writes the first `count` unknowns,
// scaled back, into `out`. A column of norm 0 (no data) leaves its unknown 0.
template <typename Matrix, typename Vector, typename Out>
void vf_solve_scaled(Matrix& AA, const Vector& bb, Out& out, Eigen::Index count) {
    VfRealVector scale(AA.cols());
    for (Eigen::Index c = 0; c < AA.cols(); ++c) {
        const double norm = AA.col(c).norm();
        scale[c] = norm > 0.0 ? 1.0 / norm : 0.0;
        AA.col(c) *= scale[c];
    }
    Eigen::ColPivHouseholderQR<Matrix> qr(AA);
    const Vector z = qr.solve(bb);
    for (Eigen::Index c = 0; c < count; ++c) out[c] = scale[c] * z[c];
}

// One element's block of the sigma system: the QR of A, applied to e as
// well, leaves the q unknowns of sigma (after the r residue columns) in a
// q x q triangle, which goes to rows k*q .. k*q + q - 1 of the stacked S, y.
template <typename QR, typename Matrix, typename Vector>
void vf_reduce_block(QR& qr, const Matrix& A, Vector& e, Eigen::Index r, Eigen::Index q, Eigen::Index k, Matrix& S,
                     Vector& y) {
    qr.compute(A);
    e.applyOnTheLeft(qr.householderQ().adjoint());
    S.block(k * q, 0, q, q) = qr.matrixQR().block(r, r, q, q).template triangularView<Eigen::Upper>();
    y.segment(k * q, q) = e.segment(r, q);
}

// Whether the caller asked a fit to stop: asked before each element's block
// of a sigma system, each a few milliseconds of work or more.
inline bool vf_stop(InterruptCheck* interrupt) { return interrupt && interrupt->check(); }
inline bool vf_stopped(const InterruptCheck* interrupt) { return interrupt && interrupt->stopped(); }

// The relaxation passes of both drivers. Each call of `pass` relocates
// `poles` once and returns the error of the model on them. Passes stop at
// `tolerance`, after `max_iterations` or after `max_stale_iterations` in a
// row without a lower error; `poles` ends as the best ones seen. Without
// poles, or for a NaN tolerance or one whose double overflows, none runs.
// Once `interrupt` has stopped (in a pass), no further pass runs.
template <typename Pass>
void vf_keep_best_poles(std::vector<std::complex<double>>& poles, uint64_t max_iterations,
                        uint64_t max_stale_iterations, double tolerance, const InterruptCheck* interrupt,
                        Pass&& pass) {
    if (poles.empty() || !(2.0 * tolerance + 1.0 > tolerance)) return;
    std::vector<std::complex<double>> best_poles = poles;
    double best_rms = std::numeric_limits<double>::max();
    uint64_t stale = max_stale_iterations, passes = max_iterations;
    while (stale != 0 && passes != 0) {
        const double rms = pass();
        if (vf_stopped(interrupt)) return;
        if (rms < best_rms) {
            best_rms = rms;
            best_poles = poles;
            stale = max_stale_iterations;
        } else {
            --stale;
        }
        --passes;
        if (!(rms > tolerance)) break;
    }
    poles = best_poles;
}

// --- Complex formulation. B is F x (P + 1): 1 / (s_i - p_j), then ones.

// sigma = (c_0 .. c_(P-1), d) with d free and one normalisation row per
// element; sigma is resized to P + 1.
// Each solver asks `interrupt` before every element's block and returns at
// once, sigma undefined, when the caller wants to stop.
template <bool Feedthrough>
void solve_complex_sigma_relaxed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfComplexVector& sigma,
                                 double norm_H, InterruptCheck* interrupt = nullptr);
// c_0 .. c_(P-1) for d = sigma[P] held fixed.
template <bool Feedthrough>
void solve_complex_sigma_fixed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfComplexVector& sigma,
                               InterruptCheck* interrupt = nullptr);
// Moves the poles to the zeros of sigma, sorted by increasing modulus.
template <bool Stable>
void relocate_complex_poles(const VfComplexVector& sigma, std::span<std::complex<double>> poles);

// --- Real formulation. A pole with positive imaginary part carries its pair
// (two columns); its conjugate adds none; a real pole adds one column.

// Writes columns 0 .. P-1 of B; column P (ones) belongs to the caller.
void real_pole_basis(std::span<const std::complex<double>> s, std::span<const std::complex<double>> poles,
                     VfComplexMatrix& B);
// Real coefficients of every element for the current basis (C x K, C = P, or
// P + 1 with the constant column).
template <bool Feedthrough>
void solve_real_residues(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealMatrix& R);
template <bool Feedthrough>
void solve_sigma_relaxed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealVector& sigma, double norm_H,
                         InterruptCheck* interrupt = nullptr);
template <bool Feedthrough>
void solve_sigma_fixed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealVector& sigma,
                       InterruptCheck* interrupt = nullptr);
template <bool Stable>
void relocate_real_poles(const VfRealVector& sigma, std::span<std::complex<double>> poles);

}  // namespace zelk
