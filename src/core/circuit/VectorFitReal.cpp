// Real-valued vector fitting: partial-fraction basis of conjugate pairs,
// residue and sigma least squares, relocation and driver.
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "circuit/VectorFitKernels.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;

// Basis columns a pole list needs: one per real pole, two per pair (carried
// by the member with positive imaginary part).
uint64_t basis_columns(std::span<const Complex> poles) {
    // A pole with negative imaginary part adds nothing, so the count equals the list size when the
    // conjugates balance: -1, -2+3i, -2-3i gives 1 + 2 + 0 = 3. The driver compares the two
    // numbers before it sizes B.
    uint64_t columns = 0;
    for (const Complex& a : poles) {
        if (a.imag() == 0.0)
            columns += 1;
        else if (a.imag() > 0.0)
            columns += 2;
    }
    return columns;
}

// RMS error of the model B[:, 0..C-1] R over all samples.
double real_model_error(const VfComplexMatrix& H, const VfComplexMatrix& B, const VfRealMatrix& R) {
    const double count = static_cast<double>(H.rows()) * static_cast<double>(H.cols());
    const Eigen::Index C = R.rows();
    // R without rows stands for the zero model, whose error is the RMS of H itself.
    if (C == 0) return std::sqrt(H.squaredNorm() / count);
    const VfComplexMatrix difference = H - B.leftCols(C) * R.cast<Complex>();
    return std::sqrt(difference.squaredNorm() / count);
}

// Columns r .. r + count - 1 of A: -(basis column c times the samples of
// element k), real parts in the top F rows, imaginary parts below them.
void fill_sigma_columns(const VfComplexMatrix& H, const VfComplexMatrix& B, Eigen::Index k, Eigen::Index r,
                        Eigen::Index count, VfRealMatrix& A) {
    const Eigen::Index F = H.rows();
    const Complex* samples = H.col(k).data();
    for (Eigen::Index c = 0; c < count; ++c) {
        const Complex* basis = B.col(c).data();
        double* re = A.col(r + c).data();
        // The imaginary parts end at row 2F - 1, so the normalisation row 2F of
        // solve_sigma_relaxed stays untouched.
        double* im = re + F;
        for (Eigen::Index i = 0; i < F; ++i) {
            const Complex g = basis[i] * samples[i];
            re[i] = -g.real();
            im[i] = -g.imag();
        }
    }
}

}  // namespace

// Fills columns in pole order and leaves those behind them alone; B must already have its shape.
// Real coefficients x, y of a pair give x * first + y * second = (x + iy) / (s - a) + (x - iy) /
// (s - conj(a)), which is a conjugate pair of residues. With a = -1+2i and s = 0 the two columns
// hold 0.4 and -0.8.
void real_pole_basis(std::span<const Complex> s, std::span<const Complex> poles, VfComplexMatrix& B) {
    const Eigen::Index rows = B.rows();
    if (rows == 0 || poles.empty()) return;
    const Complex unit(0.0, 1.0);
    Eigen::Index j = 0;
    for (const Complex& a : poles) {
        if (a.imag() == 0.0) {
            Complex* column = B.col(j).data();
            for (Eigen::Index i = 0; i < rows; ++i) column[i] = Complex(1.0) / (s[i] - a);
            j += 1;
        } else if (a.imag() > 0.0) {
            Complex* first = B.col(j).data();
            Complex* second = B.col(j + 1).data();
            for (Eigen::Index i = 0; i < rows; ++i) {
                const Complex to_pole(s[i].real() - a.real(), s[i].imag() - a.imag());
                const Complex to_conjugate(s[i].real() - a.real(), s[i].imag() + a.imag());
                first[i] = Complex(1.0) / to_pole + Complex(1.0) / to_conjugate;
                second[i] = unit / to_pole - unit / to_conjugate;
            }
            j += 2;
        }
    }
}

// Stacking real over imaginary parts turns F complex equations into 2F real ones, which keeps the
// coefficients real. The last column of B is the constant term and is left out without
// Feedthrough.
template <bool Feedthrough>
void solve_real_residues(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealMatrix& R) {
    const Eigen::Index F = H.rows(), K = H.cols();
    const Eigen::Index C = Feedthrough ? B.cols() : B.cols() - 1;
    if (C == 0) {
        R.resize(0, K);
        return;
    }
    VfRealMatrix A(2 * F, C);
    A.topRows(F) = B.leftCols(C).real();
    A.bottomRows(F) = B.leftCols(C).imag();
    VfRealMatrix Y(2 * F, K);
    Y.topRows(F) = H.real();
    Y.bottomRows(F) = H.imag();
    // One factorisation serves the K elements, as they share the basis. Column pivoting copes with
    // nearly dependent columns, which poles lying close together produce.
    Eigen::ColPivHouseholderQR<VfRealMatrix> qr(A);
    R = qr.solve(Y);
}

// Finds sigma with a free constant term. Element k has r residues of its own and shares the q
// sigma coefficients with the others; its equations are B * residues - sigma * H_k = 0.
template <bool Feedthrough>
void solve_sigma_relaxed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealVector& sigma, double norm_H,
                         InterruptCheck* interrupt) {
    const Eigen::Index F = H.rows(), K = H.cols(), P = B.cols() - 1;
    const Eigen::Index r = Feedthrough ? P + 1 : P, q = P + 1;
    // Room for q rows per element: the stacked system holds the shared sigma coefficients as its
    // unknowns, not the residues.
    VfRealMatrix S = VfRealMatrix::Zero(K * q, q);
    VfRealVector y = VfRealVector::Zero(K * q);

    VfRealMatrix A(2 * F + 1, r + q);
    A.topLeftCorner(F, r) = B.leftCols(r).real();
    A.block(F, 0, F, r) = B.leftCols(r).imag();
    A.row(2 * F).head(r).setZero();
    // Row 2F demands (norm_H / F) * sum of Re sigma(s_i) = norm_H, so the mean of Re sigma over
    // the samples is 1. Without it sigma = 0 with zero residues would solve the system.
    for (Eigen::Index c = 0; c < q; ++c) A(2 * F, r + c) = (norm_H / static_cast<double>(F)) * B.col(c).real().sum();
    VfRealVector e(2 * F + 1);
    Eigen::HouseholderQR<VfRealMatrix> qr(2 * F + 1, r + q);
    for (Eigen::Index k = 0; k < K; ++k) {
        // A stop leaves sigma unsolved, so the caller has to test vf_stopped before reading it.
        if (vf_stop(interrupt)) return;
        fill_sigma_columns(H, B, k, r, q, A);
        // The QR overwrites only its own copy of A, so the residue columns
        // and the normalisation row set above stay in place.
        e.setZero();
        e[2 * F] = norm_H;
        vf_reduce_block(qr, A, e, r, q, k, S, y);
    }
    if (sigma.size() != q) sigma.resize(q);
    vf_solve_scaled(S, y, sigma, q);
}

// Solves again with the constant term held at the value the caller stored in sigma[P]. That term
// moves to the right-hand side as d * H_k, which leaves P unknowns in sigma; a nonzero d already
// excludes the zero solution, so there is no normalisation row.
template <bool Feedthrough>
void solve_sigma_fixed(const VfComplexMatrix& H, const VfComplexMatrix& B, VfRealVector& sigma,
                       InterruptCheck* interrupt) {
    const Eigen::Index F = H.rows(), K = H.cols(), P = B.cols() - 1;
    const Eigen::Index r = Feedthrough ? P + 1 : P;
    const double d = sigma[P];
    VfRealMatrix S = VfRealMatrix::Zero(K * P, P);
    VfRealVector y = VfRealVector::Zero(K * P);

    VfRealMatrix A(2 * F, r + P);
    A.topLeftCorner(F, r) = B.leftCols(r).real();
    A.bottomLeftCorner(F, r) = B.leftCols(r).imag();
    VfRealVector e(2 * F);
    Eigen::HouseholderQR<VfRealMatrix> qr(2 * F, r + P);
    for (Eigen::Index k = 0; k < K; ++k) {
        if (vf_stop(interrupt)) return;
        fill_sigma_columns(H, B, k, r, P, A);
        e.head(F) = d * H.col(k).real();
        e.tail(F) = d * H.col(k).imag();
        vf_reduce_block(qr, A, e, r, P, k, S, y);
    }
    vf_solve_scaled(S, y, sigma, P);
}

// Moves the poles to the zeros of sigma, which are the eigenvalues of M = D - b * c^T / d, with D
// the old poles, c the first P entries of sigma and d = sigma[P]. Pole -1 with c = 3, d = 2 gives
// -1 - 1.5 = -2.5, and indeed 2 + 3 / (-2.5 + 1) = 0.
template <bool Stable>
void relocate_real_poles(const VfRealVector& sigma, std::span<Complex> poles) {
    const Eigen::Index P = static_cast<Eigen::Index>(poles.size());
    if (P == 0) return;
    // Needs a nonzero constant term; the driver clamps it before the call.
    const double g = -1.0 / sigma[P];
    VfRealVector b = VfRealVector::Zero(P);
    Eigen::Index j = 0;
    for (const Complex& a : poles) {
        if (a.imag() == 0.0 && j < P) {
            b[j] = g;
            j += 1;
        } else if (a.imag() > 0.0 && j + 1 < P) {
            // A pair enters as the real block [re, im; -im, re] with input weights 2 and 0. This
            // reproduces the two columns of real_pole_basis and keeps M real.
            b[j] = g + g;
            b[j + 1] = 0.0;
            j += 2;
        }
    }
    VfRealMatrix M = b * sigma.head(P).transpose();
    j = 0;
    for (const Complex& a : poles) {
        if (a.imag() == 0.0 && j < P) {
            M(j, j) += a.real();
            j += 1;
        } else if (a.imag() > 0.0 && j + 1 < P) {
            M(j, j) += a.real();
            M(j, j + 1) += a.imag();
            M(j + 1, j) -= a.imag();
            M(j + 1, j + 1) += a.real();
            j += 2;
        }
    }

    Eigen::EigenSolver<VfRealMatrix> solver(M, false);
    // Without convergence the eigenvalues are undefined: keep the old poles.
    if (solver.info() != Eigen::Success) return;
    const VfComplexVector lambda = solver.eigenvalues();
    j = 0;
    // Eigenvalues of a real matrix come in conjugate pairs: the member with positive imaginary
    // part writes both slots and its partner is skipped, so the list stays paired for the basis.
    for (Eigen::Index n = 0; n < P; ++n) {
        double x = lambda[n].real();
        if constexpr (Stable) {
            // Reflects a right half-plane pole to the left, 0.5 to -0.5. The minimum distance from
            // the imaginary axis matters in both variants, because the sample points lie on that
            // axis and s - a is a divisor.
            x = std::fabs(x) < vf_min_real_part ? -vf_min_real_part : -std::fabs(x);
        } else {
            // Keeps the pole on its side of the axis; a real part of exactly 0 goes left.
            x = x > 0.0 ? std::max(x, vf_min_real_part) : std::min(x, -vf_min_real_part);
        }
        const double z = lambda[n].imag();
        if (z == 0.0 && j < P) {
            poles[j] = {x, 0.0};
            j += 1;
        } else if (z > 0.0 && j + 1 < P) {
            poles[j] = {x, z};
            poles[j + 1] = {x, -z};
            j += 2;
        }
    }
}

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_real(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                const ComplexVector& starting_poles, uint64_t max_iterations,
                                uint64_t max_stale_iterations, double tolerance, InterruptCheck* interrupt) {
    VectorFitResult result;
    const uint64_t P = starting_poles.size(), F = frequencies.size();
    // Four poles need at least six frequencies. The check also rules out F = 0, by which later
    // steps divide.
    if (P + 1 >= F) return result;
    // Without elements there is nothing to fit and no error to measure; a
    // complex pole without its conjugate has no place in the real basis.
    if (samples.empty() || basis_columns(starting_poles) != P) return result;
    VfProblem problem;
    if (!vf_prepare(frequencies, starting_poles, samples, problem, result)) return result;
    const VfComplexMatrix& H = problem.H;
    const std::vector<Complex>& s = problem.s;
    std::vector<Complex>& poles = problem.poles;
    const Eigen::Index rows = static_cast<Eigen::Index>(F), K = static_cast<Eigen::Index>(samples.size());

    const Eigen::Index Pi = static_cast<Eigen::Index>(P);
    VfComplexMatrix B(rows, Pi + 1);
    // The constant term sits behind the P pole columns, where the rebuilds of the basis do not
    // reach it.
    B.col(Pi).setOnes();
    real_pole_basis(s, poles, B);
    VfRealVector sigma(Pi + 1);
    VfRealMatrix R;

    vf_keep_best_poles(poles, max_iterations, max_stale_iterations, tolerance, interrupt, [&] {
        solve_sigma_relaxed<Feedthrough>(H, B, sigma, problem.norm_H, interrupt);
        // The 0.0 measures nothing: after a stop, the check behind the loop returns before poles
        // or residues reach the result.
        if (vf_stopped(interrupt)) return 0.0;
        const double solved = sigma[Pi];
        double d = solved;
        if (std::fabs(d) < vf_min_sigma_constant)
            d = d == 0.0 ? vf_min_sigma_constant : std::copysign(vf_min_sigma_constant, d);
        else if (std::fabs(d) > vf_max_sigma_constant)
            d = std::copysign(vf_max_sigma_constant, d);
        // The other coefficients were solved together with the old constant, so they are solved
        // again around the clamped one.
        if (d != solved) {
            sigma[Pi] = d;
            solve_sigma_fixed<Feedthrough>(H, B, sigma, interrupt);
            if (vf_stopped(interrupt)) return 0.0;
        }
        // The order matters: the basis must follow the moved poles before the residues are solved,
        // and the next pass starts from this B.
        relocate_real_poles<Stable>(sigma, poles);
        real_pole_basis(s, poles, B);
        solve_real_residues<Feedthrough>(H, B, R);
        return real_model_error(H, B, R);
    });
    if (vf_stopped(interrupt)) return result;

    // The poles left by the loop need not be those of the last pass, so basis and residues are
    // computed afresh.
    real_pole_basis(s, poles, B);
    if (Feedthrough || P > 0)
        solve_real_residues<Feedthrough>(H, B, R);
    else
        R.resize(0, K);
    result.rms_error = real_model_error(H, B, R);

    // Poles stay in the scaled units of the fit; frequency_scaling in the result tells the factor.
    result.poles.reserve(P);
    for (const Complex& a : poles) {
        if (a.imag() == 0.0) {
            result.poles.push_back(a);
        } else if (a.imag() > 0.0) {
            result.poles.push_back(a);
            result.poles.push_back(std::conj(a));
        }
    }
    result.residues.resize(samples.size());
    for (Eigen::Index k = 0; k < K; ++k) {
        ComplexVector& out = result.residues[k];
        out.reserve(P + 1);
        Eigen::Index j = 0;
        // The same walk as in real_pole_basis, so j meets the rows of R that belong to the pole,
        // and residues line up with result.poles. Rows 0.5, 2, 3 for a real pole and a pair become
        // 0.5, 2+3i, 2-3i.
        for (const Complex& a : poles) {
            if (a.imag() == 0.0) {
                out.emplace_back(R(j, k), 0.0);
                j += 1;
            } else if (a.imag() > 0.0) {
                out.emplace_back(R(j, k), R(j + 1, k));
                out.emplace_back(R(j, k), -R(j + 1, k));
                j += 2;
            }
        }
        // The constant closes the list of P + 1 entries; row P of R exists with Feedthrough alone.
        out.emplace_back(Feedthrough ? R(Pi, k) : 0.0, 0.0);
    }
    return result;
}

// The templates are defined in this source file, so other sources can link just the variants
// instantiated here.
template void solve_real_residues<false>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealMatrix&);
template void solve_real_residues<true>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealMatrix&);
template void solve_sigma_relaxed<false>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealVector&, double,
                                         InterruptCheck*);
template void solve_sigma_relaxed<true>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealVector&, double,
                                        InterruptCheck*);
template void solve_sigma_fixed<false>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealVector&,
                                       InterruptCheck*);
template void solve_sigma_fixed<true>(const VfComplexMatrix&, const VfComplexMatrix&, VfRealVector&,
                                      InterruptCheck*);
template void relocate_real_poles<false>(const VfRealVector&, std::span<Complex>);
template void relocate_real_poles<true>(const VfRealVector&, std::span<Complex>);

#define ZELK_VECTOR_FIT_REAL(FT, ST)                                                                            \
    template VectorFitResult vector_fit_real<FT, ST>(const std::vector<double>&, const std::vector<ComplexVector>&, \
                                                     const ComplexVector&, uint64_t, uint64_t, double,       \
                                                     InterruptCheck*);
ZELK_VECTOR_FIT_REAL(false, false)
ZELK_VECTOR_FIT_REAL(false, true)
ZELK_VECTOR_FIT_REAL(true, false)
ZELK_VECTOR_FIT_REAL(true, true)
#undef ZELK_VECTOR_FIT_REAL

}  // namespace zelk
