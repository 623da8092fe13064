// Complex-valued vector fitting: sigma least squares, relocation and driver.
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "circuit/VectorFitKernels.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;

// Columns 0 .. P-1 of the complex basis: 1 / (s_i - p_j).
void complex_pole_basis(const std::vector<Complex>& s, const std::vector<Complex>& poles, VfComplexMatrix& B) {
    const Eigen::Index rows = B.rows();
    for (size_t j = 0; j < poles.size(); ++j) {
        // Eigen stores columns contiguously here, so a raw pointer can walk one. Only the first P
        // columns are written, which lets the ones column behind them survive each refresh. The
        // sample points lie on the imaginary axis and the poles are kept off it, so no denominator
        // is zero.
        Complex* column = B.col(static_cast<Eigen::Index>(j)).data();
        for (Eigen::Index i = 0; i < rows; ++i) column[i] = Complex(1.0) / (s[i] - poles[j]);
    }
}

// Residues of every element for the first C basis columns; returns the RMS
// error of the model over all samples.
double complex_residues(const VfComplexMatrix& H, const VfComplexMatrix& B, Eigen::Index C, VfComplexMatrix& R) {
    const double count = static_cast<double>(H.rows()) * static_cast<double>(H.cols());
    // An empty basis models every element as zero, so the error is the RMS of the samples
    // themselves.
    if (C == 0) {
        R.resize(0, H.cols());
        return std::sqrt(H.squaredNorm() / count);
    }
    // One factorisation serves all elements, which are the columns of the right-hand side. Column
    // pivoting copes with nearly dependent columns, as when two poles almost coincide.
    Eigen::ColPivHouseholderQR<VfComplexMatrix> qr(B.leftCols(C));
    R = qr.solve(H);
    const VfComplexMatrix difference = H - B.leftCols(C) * R;
    return std::sqrt(difference.squaredNorm() / count);
}

}  // namespace

// Seeks sigma and residues with sum r_n / (s - p_n) - H sigma = 0 for every element. The residues
// differ per element while sigma is shared, so each element's QR eliminates its residues and
// contributes Cs rows in the sigma unknowns alone; the stacked rows are then solved together.
template <bool Feedthrough>
void solve_complex_sigma_relaxed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfComplexVector& sigma,
                                 double norm_H, InterruptCheck* interrupt) {
    const Eigen::Index F = H.rows(), K = H.cols(), P = B.cols() - 1;
    const Eigen::Index Cr = Feedthrough ? P + 1 : P, Cs = P + 1;
    VfComplexMatrix AA = VfComplexMatrix::Zero(K * Cs, Cs);
    VfComplexVector bb = VfComplexVector::Zero(K * Cs);

    // The normalisation row is the same for every element.
    VfComplexVector norm_row(Cs);
    // Without this row the all-zero solution would fit perfectly. Entry j is norm_H times the mean
    // real part of column j, so the ones column gives norm_H, and sigma = 1 (all c_j = 0, d = 1)
    // meets the right-hand side norm_H exactly.
    for (Eigen::Index j = 0; j < Cs; ++j)
        norm_row[j] = Complex((norm_H / static_cast<double>(F)) * B.col(j).real().sum(), 0.0);

    VfComplexMatrix A(F + 1, Cr + Cs);
    VfComplexVector e(F + 1);
    Eigen::HouseholderQR<VfComplexMatrix> qr(F + 1, Cr + Cs);
    for (Eigen::Index k = 0; k < K; ++k) {
        // Leaves sigma unsolved; the driver tests vf_stopped before it reads sigma.
        if (vf_stop(interrupt)) return;
        A.topLeftCorner(F, Cr) = B.leftCols(Cr);
        for (Eigen::Index j = 0; j < Cs; ++j) A.col(Cr + j).head(F) = -(H.col(k).cwiseProduct(B.col(j)));
        A.row(F).head(Cr).setZero();
        A.row(F).tail(Cs) = norm_row.transpose();
        // vf_reduce_block transforms e in place, so it is rebuilt for each element.
        e.setZero();
        e[F] = Complex(norm_H, 0.0);
        vf_reduce_block(qr, A, e, Cr, Cs, k, AA, bb);
    }
    if (sigma.size() != Cs) sigma.resize(Cs);
    vf_solve_scaled(AA, bb, sigma, Cs);
}

// With d known, d H moves to the right-hand side. That already rules out the all-zero solution, so
// no normalisation row is needed and A has F rows instead of F + 1.
template <bool Feedthrough>
void solve_complex_sigma_fixed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfComplexVector& sigma,
                               InterruptCheck* interrupt) {
    const Eigen::Index F = H.rows(), K = H.cols(), P = B.cols() - 1;
    const Eigen::Index Cr = Feedthrough ? P + 1 : P;
    const Complex d = sigma[P];
    VfComplexMatrix AA = VfComplexMatrix::Zero(K * P, P);
    VfComplexVector bb = VfComplexVector::Zero(K * P);

    VfComplexMatrix A(F, Cr + P);
    VfComplexVector e(F);
    Eigen::HouseholderQR<VfComplexMatrix> qr(F, Cr + P);
    for (Eigen::Index k = 0; k < K; ++k) {
        if (vf_stop(interrupt)) return;
        A.leftCols(Cr) = B.leftCols(Cr);
        for (Eigen::Index j = 0; j < P; ++j) A.col(Cr + j) = -(H.col(k).cwiseProduct(B.col(j)));
        e = d * H.col(k);
        vf_reduce_block(qr, A, e, Cr, P, k, AA, bb);
    }
    // Writes only the first P entries, so the fixed constant in sigma[P] stays for the relocation.
    vf_solve_scaled(AA, bb, sigma, P);
}

// The zeros of d + sum c_n / (s - p_n) are the eigenvalues of diag(p) with c_n / d subtracted from
// all of column n. For one pole p = -1 with c = 0.5 and d = 1 the matrix is -1.5, and sigma(-1.5)
// = 1 + 0.5 / (-0.5) = 0. sigma[P] must not be zero; the driver bounds its modulus first.
template <bool Stable>
void relocate_complex_poles(const VfComplexVector& sigma, std::span<Complex> poles) {
    const Eigen::Index P = static_cast<Eigen::Index>(poles.size());
    if (P == 0) return;
    const Complex g = Complex(-1.0) / sigma[P];
    VfComplexMatrix M(P, P);
    for (Eigen::Index i = 0; i < P; ++i) M.col(i).setConstant(g * sigma[i]);
    for (Eigen::Index i = 0; i < P; ++i) M(i, i) += poles[i];

    Eigen::ComplexEigenSolver<VfComplexMatrix> solver(M, false);
    // Without convergence the eigenvalues are undefined: keep the old poles.
    if (solver.info() != Eigen::Success) return;
    VfComplexVector lambda = solver.eigenvalues();
    for (Eigen::Index n = 0; n < P; ++n) {
        Eigen::Index smallest = n;
        for (Eigen::Index m = n + 1; m < P; ++m)
            if (std::abs(lambda[m]) < std::abs(lambda[smallest])) smallest = m;
        std::swap(lambda[n], lambda[smallest]);
    }
    for (Eigen::Index n = 0; n < P; ++n) {
        double x = lambda[n].real();
        if constexpr (Stable) {
            // Mirrors the right half-plane: 0.3 becomes -0.3, and 1e-12 becomes -1e-10.
            x = std::fabs(x) < vf_min_real_part ? -vf_min_real_part : -std::fabs(x);
        } else {
            // Keeps the side the pole is on; a real part of exactly 0 goes to the left.
            x = x > 0.0 ? std::max(x, vf_min_real_part) : std::min(x, -vf_min_real_part);
        }
        poles[n] = {x, lambda[n].imag()};
    }
}

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_complex(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                   const ComplexVector& starting_poles, uint64_t max_iterations,
                                   uint64_t max_stale_iterations, double tolerance, InterruptCheck* interrupt) {
    VectorFitResult result;
    const uint64_t P = starting_poles.size(), F = frequencies.size();
    // Keeps each element's block at least as tall as wide, as vf_reduce_block needs a full q x q
    // triangle. With feedthrough the relaxed block is F + 1 by 2P + 2: F = 10 allows P = 4 (11 by
    // 10), while P = 5 would need 12 rows. The test for F == 0 stops the unsigned F - 1 from
    // wrapping.
    const uint64_t limit = Feedthrough ? (F == 0 ? 0 : (F - 1) / 2) : F / 2;
    if (P + 1 >= F || P > limit) return result;
    // Without elements there is nothing to fit and no error to measure.
    if (samples.empty()) return result;
    VfProblem problem;
    if (!vf_prepare(frequencies, starting_poles, samples, problem, result)) return result;
    const VfComplexMatrix& H = problem.H;
    const std::vector<Complex>& s = problem.s;
    std::vector<Complex>& poles = problem.poles;
    const Eigen::Index rows = static_cast<Eigen::Index>(F), K = static_cast<Eigen::Index>(samples.size());

    const Eigen::Index Pi = static_cast<Eigen::Index>(P);
    const Eigen::Index C = Feedthrough ? Pi + 1 : Pi;
    VfComplexMatrix B(rows, Pi + 1);
    B.col(Pi).setOnes();
    complex_pole_basis(s, poles, B);
    VfComplexVector sigma(Pi + 1);
    VfComplexMatrix R;

    vf_keep_best_poles(poles, max_iterations, max_stale_iterations, tolerance, interrupt, [&] {
        solve_complex_sigma_relaxed<Feedthrough>(H, B, sigma, problem.norm_H, interrupt);
        // The value returned is never taken as an error, because vf_keep_best_poles checks for the
        // stop first.
        if (vf_stopped(interrupt)) return 0.0;
        const Complex solved = sigma[Pi];
        const double m = std::abs(solved);
        Complex d = solved;
        // Scaling changes the modulus and keeps the phase: 1e-20 is multiplied by 100. An exact
        // zero has no phase, so it becomes a positive real constant.
        if (m < vf_min_sigma_constant)
            d = m == 0.0 ? Complex(vf_min_sigma_constant, 0.0) : solved * (vf_min_sigma_constant / m);
        else if (m > vf_max_sigma_constant)
            d = solved * (vf_max_sigma_constant / m);
        // The solved c_n belong to the old constant, so a changed one requires solving them again.
        if (d.real() != solved.real() || d.imag() != solved.imag()) {
            sigma[Pi] = d;
            solve_complex_sigma_fixed<Feedthrough>(H, B, sigma, interrupt);
            if (vf_stopped(interrupt)) return 0.0;
        }
        // The basis must follow the moved poles before the residues are fitted, so that the error
        // describes the new poles. The next pass starts from this same basis.
        relocate_complex_poles<Stable>(sigma, poles);
        complex_pole_basis(s, poles, B);
        return complex_residues(H, B, C, R);
    });
    if (vf_stopped(interrupt)) return result;

    // B and R still belong to the last pass, which need not be the best, or were never fitted if
    // no pass ran. Both are recomputed for the poles finally kept.
    complex_pole_basis(s, poles, B);
    result.rms_error = complex_residues(H, B, C, R);
    result.poles = poles;
    result.residues.resize(samples.size());
    for (Eigen::Index k = 0; k < K; ++k) {
        ComplexVector& out = result.residues[k];
        out.resize(P + 1);
        for (Eigen::Index j = 0; j < Pi; ++j) out[j] = R(j, k);
        // The constant's slot exists without feedthrough too, so every element has P + 1 entries.
        out[P] = Feedthrough ? R(Pi, k) : Complex(0.0, 0.0);
    }
    return result;
}

// The template bodies are visible only in this source, so each combination used elsewhere must be
// instantiated here to link.
template void solve_complex_sigma_relaxed<false>(const VfComplexMatrix&, const VfComplexMatrix&, VfComplexVector&,
                                                 double, InterruptCheck*);
template void solve_complex_sigma_relaxed<true>(const VfComplexMatrix&, const VfComplexMatrix&, VfComplexVector&,
                                                double, InterruptCheck*);
template void solve_complex_sigma_fixed<false>(const VfComplexMatrix&, const VfComplexMatrix&, VfComplexVector&,
                                               InterruptCheck*);
template void solve_complex_sigma_fixed<true>(const VfComplexMatrix&, const VfComplexMatrix&, VfComplexVector&,
                                              InterruptCheck*);
template void relocate_complex_poles<false>(const VfComplexVector&, std::span<Complex>);
template void relocate_complex_poles<true>(const VfComplexVector&, std::span<Complex>);

#define ZELK_VECTOR_FIT_COMPLEX(FT, ST)                                                                            \
    template VectorFitResult vector_fit_complex<FT, ST>(const std::vector<double>&, const std::vector<ComplexVector>&, \
                                                        const ComplexVector&, uint64_t, uint64_t, double,       \
                                                        InterruptCheck*);
ZELK_VECTOR_FIT_COMPLEX(false, false)
ZELK_VECTOR_FIT_COMPLEX(false, true)
ZELK_VECTOR_FIT_COMPLEX(true, false)
ZELK_VECTOR_FIT_COMPLEX(true, true)
#undef ZELK_VECTOR_FIT_COMPLEX

}  // namespace zelk
