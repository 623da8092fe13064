// Passivity of pole-residue models from the Hamiltonian of their state-space
// realisation and the peaks of their resonances.
#include "circuit/PassivityTest.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "circuit/HessenbergEigenvalues.hpp"
#include "circuit/ResponseSampler.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {

namespace {

using Complex = std::complex<double>;
using Matrix = Eigen::MatrixXcd;
using MatrixMap = Eigen::Map<const Matrix>;

MatrixMap map_matrix(const PoleMatrices& matrices, uint64_t j) {
    return MatrixMap(matrices.matrix(j), static_cast<Eigen::Index>(matrices.rows),
                     static_cast<Eigen::Index>(matrices.columns));
}

// Singular values of at least 1; a NaN value does not count. A test point
// on a pole of the axis makes entries infinite: the decomposition refuses
// such a matrix, whose largest singular value is infinite (NaN entries alone
// count nothing).
uint64_t count_at_least_one(const Matrix& h) {
    if (!h.allFinite()) {
        for (Eigen::Index i = 0; i < h.size(); ++i)
            if (std::isinf(h.data()[i].real()) || std::isinf(h.data()[i].imag())) return 1;
        return 0;
    }
    const Eigen::VectorXd values = Eigen::JacobiSVD<Matrix>(h).singularValues();
    uint64_t count = 0;
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (values[i] >= 1.0) ++count;
    return count;
}

bool all_finite(const PoleMatrices& matrices, const std::vector<Complex>& poles) {
    auto finite = [](Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); };
    return std::all_of(matrices.values.begin(), matrices.values.end(), finite) &&
           std::all_of(poles.begin(), poles.end(), finite);
}

// Inverse by LU with partial pivoting; false when a pivot vanishes or the
// result is not finite (a singular or numerically singular matrix).
template <typename M>
bool invert(const M& m, M& inverse) {
    Eigen::PartialPivLU<M> lu(m);
    const auto diagonal = lu.matrixLU().diagonal();
    for (Eigen::Index i = 0; i < diagonal.size(); ++i)
        if (diagonal[i] == typename M::Scalar(0)) return false;
    inverse = lu.inverse();
    return inverse.allFinite();
}

// The model in s / scale, with poles and residues divided by scale, has the
// same Hamiltonian eigenvalues divided by scale. Without it the blocks of a
// model at optical or radio frequencies differ by 20 orders of magnitude and
// the Schur form (which does not balance) loses the crossings. A power of
// two keeps the scaling exact.
double model_scale(const std::vector<Complex>& poles) {
    double largest = 0;
    for (const Complex& p : poles) largest = std::max(largest, std::abs(p));
    return largest > 0 && std::isfinite(largest) ? std::exp2(std::round(std::log2(largest))) : 1.0;
}

// The factor g (a power of two, exact) by which a state's input row is
// multiplied and its output column divided so that both get the same norm:
// the same model, and the same Hamiltonian up to a similarity. Terms with
// residues of 1e9 that nearly cancel otherwise make the Hamiltonian's norm
// the square of theirs, and its rounding swamps the narrow bands of sharp
// resonances beside them.
double state_balance(double input_norm, double output_norm) {
    if (!(input_norm > 0) || !(output_norm > 0) || !std::isfinite(input_norm) || !std::isfinite(output_norm))
        return 1.0;
    return std::exp2(std::round(0.5 * std::log2(output_norm / input_norm)));
}

// For a real model (every complex pole beside its exact conjugate, with the
// conjugate matrix, real poles and the constant term with real matrices) the
// partner of every pole: itself for a real pole, -1 for the lower pole of a
// pair (its upper one stands for both). False for any other model.
bool real_model_partners(const std::vector<Complex>& poles, const PoleMatrices& matrices,
                         std::vector<Eigen::Index>& partner) {
    const size_t count = poles.size(), size = matrices.rows * matrices.columns;
    auto real_matrix = [&](size_t j) {
        const Complex* m = matrices.matrix(j);
        return std::all_of(m, m + size, [](Complex z) { return z.imag() == 0; });
    };
    auto conjugate_matrices = [&](size_t j, size_t k) {
        const Complex *a = matrices.matrix(j), *b = matrices.matrix(k);
        for (size_t i = 0; i < size; ++i)
            if (!(a[i] == std::conj(b[i]))) return false;
        return true;
    };
    if (!real_matrix(count)) return false;
    partner.assign(count, -2);
    for (size_t j = 0; j < count; ++j) {
        if (partner[j] != -2) continue;
        if (poles[j].imag() == 0) {
            if (!real_matrix(j)) return false;
            partner[j] = static_cast<Eigen::Index>(j);
            continue;
        }
        size_t k = j + 1;
        while (k < count && !(partner[k] == -2 && poles[k] == std::conj(poles[j]) && conjugate_matrices(j, k))) ++k;
        if (k == count) return false;
        const size_t upper = poles[j].imag() > 0 ? j : k, lower = upper == j ? k : j;
        partner[upper] = static_cast<Eigen::Index>(lower);
        partner[lower] = -1;
    }
    return true;
}

// The Hamiltonian of the realisation (a, b, w, d): a n x n, b n x C, w R x n.
template <typename M>
bool build_hamiltonian(const M& a, const M& b, const M& w, const M& d, M& hamiltonian) {
    const Eigen::Index n = a.rows();
    M q_inverse, s_inverse;
    if (!invert(M(M::Identity(d.cols(), d.cols()) - d.adjoint() * d), q_inverse) ||
        !invert(M(M::Identity(d.rows(), d.rows()) - d * d.adjoint()), s_inverse))
        return false;
    const M bq = b * q_inverse;
    hamiltonian.resize(2 * n, 2 * n);
    hamiltonian.topLeftCorner(n, n) = a + bq * (d.adjoint() * w);
    hamiltonian.topRightCorner(n, n) = bq * b.adjoint();
    hamiltonian.bottomLeftCorner(n, n) = -(w.adjoint() * s_inverse * w);
    hamiltonian.bottomRightCorner(n, n) = -a.adjoint() - (w.adjoint() * d) * bq.adjoint();
    return hamiltonian.allFinite();
}

// A real model through its real realisation, one 2 x 2 block per conjugate
// pair and column, as the real Schur form costs a fraction of the complex
// one. The two Hamiltonians are similar: same eigenvalues.
bool real_eigenvalues(const std::vector<Complex>& poles, const PoleMatrices& matrices,
                      const std::vector<Eigen::Index>& partner, double scale, std::vector<Complex>& eigenvalues,
                      InterruptCheck* interrupt) {
    using Real = Eigen::MatrixXd;
    const Eigen::Index rows = static_cast<Eigen::Index>(matrices.rows);
    const Eigen::Index columns = static_cast<Eigen::Index>(matrices.columns);
    const Eigen::Index n = static_cast<Eigen::Index>(poles.size()) * columns;
    Real a = Real::Zero(n, n), b = Real::Zero(n, columns), w(rows, n);
    Eigen::Index k = 0;
    for (size_t j = 0; j < poles.size(); ++j) {
        if (partner[j] == -1) continue;
        const Complex p = poles[j] / scale;
        const MatrixMap m = map_matrix(matrices, j);
        for (Eigen::Index c = 0; c < columns; ++c) {
            if (partner[j] == static_cast<Eigen::Index>(j)) {
                const double g = state_balance(1.0, m.col(c).real().norm() / scale);
                a(k, k) = p.real();
                b(k, c) = g;
                w.col(k) = m.col(c).real() / (scale * g);
                ++k;
                continue;
            }
            // r / (s - p) + conj(r) / (s - conj(p)) = 2 ((s - Re p) Re r - Im p Im r) / |s - p|^2;
            // one factor for both states of the pair, which commutes with its block of A.
            const double g = state_balance(2.0, m.col(c).norm() / scale);
            a(k, k) = a(k + 1, k + 1) = p.real();
            a(k, k + 1) = p.imag();
            a(k + 1, k) = -p.imag();
            b(k, c) = 2 * g;
            w.col(k) = m.col(c).real() / (scale * g);
            w.col(k + 1) = m.col(c).imag() / (scale * g);
            k += 2;
        }
    }
    Real hamiltonian;
    if (!build_hamiltonian<Real>(a, b, w, map_matrix(matrices, poles.size()).real(), hamiltonian)) return false;
    if (n == 0) return true;
    if (hessenberg_eigenvalues(hamiltonian, eigenvalues, interrupt) != EigenvalueOutcome::converged) return false;
    for (Complex& value : eigenvalues) value *= scale;
    return true;
}

}  // namespace

PoleMatrices pole_matrices(uint64_t pole_count, const std::vector<std::vector<Complex>>& grid, uint64_t columns,
                           uint64_t rows) {
    PoleMatrices matrices;
    matrices.rows = rows;
    matrices.columns = columns;
    matrices.values.assign((pole_count + 1) * rows * columns, Complex(0.0, 0.0));
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
            const std::vector<Complex>& cell = grid[r * columns + c];
            // A short cell (a broken caller) reads as zeros rather than past its end.
            const uint64_t count = std::min<uint64_t>(cell.size(), pole_count + 1);
            for (uint64_t j = 0; j < count; ++j) matrices.at(j, r, c) = cell[j];
        }
    }
    return matrices;
}

bool check_passivity(const std::vector<Complex>& poles, const std::vector<std::vector<Complex>>& grid,
                     uint64_t columns, uint64_t rows, double frequency_scaling, InterruptCheck* interrupt) {
    if (columns == 0 || rows == 0) return true;
    const uint64_t n = poles.size();
    const PoleMatrices matrices = pole_matrices(n, grid, columns, rows);
    // No verdict can be drawn from NaN or infinite values: such a model is
    // not passive, and the eigenvalue solver never sees them.
    if (!all_finite(matrices, poles)) return false;
    // A pole on the imaginary axis with any residue makes the response
    // unbounded at its frequency, however small the residue: no sample or
    // eigenvalue need find that.
    for (uint64_t j = 0; j < n; ++j) {
        const Complex* residue = matrices.matrix(j);
        if (poles[j].real() == 0 &&
            std::any_of(residue, residue + rows * columns, [](Complex z) { return z != Complex(0.0, 0.0); }))
            return false;
    }
    const Matrix d = map_matrix(matrices, n);
    const Eigen::VectorXd values = Eigen::JacobiSVD<Matrix>(d).singularValues();
    if ((values.array() > 1.0).any()) return false;
    if (n == 0) return true;
    // A singular value of exactly 1 would be counted at both ends of the
    // axis anyway; the Hamiltonian (which needs I - D^H D invertible) is
    // not formed for it.
    if ((values.array() >= 1.0).any()) return false;
    // A singular value of 1 or more at a resonance is a violation whatever
    // the eigenvalues say; finding the peaks costs a fraction of their solve.
    std::vector<double> peaks, peak_values;
    ResponseSampler sampler(poles, matrices, frequency_scaling);
    if (!sampler.resonance_peaks(peaks, peak_values, interrupt)) return false;
    for (double value : peak_values)
        if (!(value < 1)) return false;
    std::vector<Complex> eigenvalues;
    if (!hamiltonian_eigenvalues(poles, matrices, eigenvalues, interrupt)) return false;
    std::vector<double> crossings;
    std::vector<uint64_t> counts;
    return passivity_bands(poles, matrices, eigenvalues, crossings, counts, frequency_scaling) == 0;
}

bool hamiltonian_eigenvalues(const std::vector<Complex>& poles, const PoleMatrices& matrices,
                             std::vector<Complex>& eigenvalues, InterruptCheck* interrupt) {
    eigenvalues.clear();
    const Eigen::Index pole_count = static_cast<Eigen::Index>(poles.size());
    const Eigen::Index rows = static_cast<Eigen::Index>(matrices.rows);
    const Eigen::Index columns = static_cast<Eigen::Index>(matrices.columns);
    const Eigen::Index n = pole_count * columns;
    const double scale = model_scale(poles);

    std::vector<Eigen::Index> partner;
    if (real_model_partners(poles, matrices, partner)) {
        if (!real_eigenvalues(poles, matrices, partner, scale, eigenvalues, interrupt)) {
            eigenvalues.clear();
            return false;
        }
    } else {
        // A is diagonal and B stacks identities, each state balanced.
        Matrix a = Matrix::Zero(n, n), b = Matrix::Zero(n, columns), w(rows, n);
        for (Eigen::Index j = 0; j < pole_count; ++j) {
            const MatrixMap m = map_matrix(matrices, j);
            for (Eigen::Index c = 0; c < columns; ++c) {
                const Eigen::Index k = j * columns + c;
                const double g = state_balance(1.0, m.col(c).norm() / scale);
                a(k, k) = poles[j] / scale;
                b(k, c) = g;
                w.col(k) = m.col(c) / (scale * g);
            }
        }
        Matrix hamiltonian;
        if (!build_hamiltonian<Matrix>(a, b, w, map_matrix(matrices, poles.size()), hamiltonian)) return false;
        if (n == 0) return true;
        if (hessenberg_eigenvalues(hamiltonian, eigenvalues, interrupt) != EigenvalueOutcome::converged) return false;
        for (Complex& value : eigenvalues) value *= scale;
    }
    // Comparisons with a NaN part are false both ways, which keeps the order
    // strict and weak for the values that have none.
    std::stable_sort(eigenvalues.begin(), eigenvalues.end(), [](Complex a, Complex b) {
        return a.imag() > b.imag() || (a.imag() == b.imag() && a.real() > b.real());
    });
    return true;
}

uint64_t passivity_bands(const std::vector<Complex>& poles, const PoleMatrices& matrices,
                         const std::vector<Complex>& eigenvalues, std::vector<double>& crossings,
                         std::vector<uint64_t>& counts, double frequency_scaling) {
    const size_t total = eigenvalues.size();
    const Matrix d = map_matrix(matrices, poles.size());
    std::vector<uint64_t> band(total + 1);
    band[0] = count_at_least_one(d);
    if (total > 0) band[total] = band[0];
    ResponseSampler sampler(poles, matrices, frequency_scaling);
    for (size_t k = 0; k + 1 < total; ++k) {
        const Complex s(0.0, (eigenvalues[k].imag() + eigenvalues[k + 1].imag()) * 0.5);
        // A test point on a pole of the axis: that term is infinite (unless
        // its residues vanish), and so is a singular value.
        const bool on_pole = !sampler.evaluate_at(s);
        const uint64_t count = count_at_least_one(sampler.response());
        band[k + 1] = on_pole ? std::max<uint64_t>(count, 1) : count;
    }
    crossings.clear();
    counts.assign(1, band[0]);
    for (size_t i = 0; i < total; ++i) {
        if (band[i + 1] != band[i]) {
            crossings.push_back(-eigenvalues[i].imag() / frequency_scaling);
            counts.push_back(band[i + 1]);
        }
    }
    uint64_t sum = 0;
    for (uint64_t count : counts) sum += count;
    return sum;
}

}  // namespace zelk
