#include "circuit/PassivityEnforcement.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include "circuit/PassivityTest.hpp"
#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/ResiduePerturbation.hpp"
#include "object/InterruptCheck.hpp"

namespace zelk {

void violating_band_midpoints(const std::vector<double>& crossings, const std::vector<uint64_t>& counts,
                              std::vector<double>& midpoints) {
    midpoints.clear();
    const size_t K = crossings.size();
    for (size_t k = 1; k < K && k < counts.size(); ++k)
        if (counts[k] != 0) midpoints.push_back((crossings[k - 1] + crossings[k]) * 0.5);
}

namespace {

using Complex = std::complex<double>;
using ComplexMatrix = Eigen::MatrixXcd;
using MatrixView = Eigen::Map<ComplexMatrix>;
using ConstMatrixView = Eigen::Map<const ComplexMatrix>;

constexpr double infinity = std::numeric_limits<double>::infinity();

bool finite(Complex v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// Scale of the quadratic program's residue variables: a power of two near the
// largest scaled frequency, so that the response-change entries 1 / (s - p)
// are of order 1 whatever the frequency unit and scaling, and multiplying the
// solution back is exact.
double residue_scale(const std::vector<double>& frequencies, double frequency_scaling) {
    double top = 0;
    for (double f : frequencies) top = std::fmax(top, std::fabs(f) * frequency_scaling);
    if (!(top > 0) || !std::isfinite(top)) return 1;
    return std::exp2(std::round(std::log2(top)));
}

// The working matrices hold the residues divided by `scale`.
void write_back(const PoleMatrices& matrices, uint64_t pole_count, double scale,
                std::vector<std::vector<Complex>>& residues) {
    const uint64_t R = matrices.rows, C = matrices.columns;
    for (uint64_t r = 0; r < R; ++r)
        for (uint64_t c = 0; c < C; ++c) {
            std::vector<Complex>& cell = residues[r * C + c];
            cell.resize(pole_count + 1);
            for (uint64_t j = 0; j < pole_count; ++j) cell[j] = matrices.at(j, r, c) * scale;
            cell[pole_count] = matrices.at(pole_count, r, c);
        }
}

}  // namespace

template <bool Real, bool Feedthrough>
double enforce_passivity_qp(std::vector<Complex>& poles, std::vector<std::vector<Complex>>& residues,
                            uint64_t columns, uint64_t rows, const std::vector<double>& frequencies,
                            uint64_t max_iterations, double frequency_scaling, double feedthrough_margin,
                            double frequency_margin, InterruptCheck* interrupt) {
    if (rows == 0 || columns == 0) return 0;
    const uint64_t R = rows, C = columns, E = R * C;
    const uint64_t N = poles.size();
    const uint64_t F = frequencies.size();

    // Stabilised first, so that the poles stay reflected on every outcome.
    for (Complex& p : poles) p = Complex(-std::fabs(p.real()), p.imag());

    // Input that would make the program meaningless is refused before the
    // residues are touched (a NaN margin needs no check: the program refuses
    // such bounds, which gives up the same way).
    if (residues.size() != E || F == 0 || !(frequency_scaling > 0) || !std::isfinite(frequency_scaling))
        return infinity;
    for (const std::vector<Complex>& cell : residues) {
        if (cell.size() != N + 1) return infinity;
        for (Complex v : cell)
            if (!finite(v)) return infinity;
    }
    for (Complex p : poles)
        if (!finite(p)) return infinity;
    for (double f : frequencies)
        if (!std::isfinite(f)) return infinity;
    std::vector<uint64_t> partners;
    if (Real && !conjugate_partners(poles, partners)) return infinity;

    PoleMatrices work = pole_matrices(N, residues, C, R);
    MatrixView D(work.matrix(N), Eigen::Index(R), Eigen::Index(C));

    if constexpr (!Feedthrough) {
        // D cannot change: a singular value of 1 would leave the test without
        // a Hamiltonian when there are poles, and above 1 nothing can help.
        const Eigen::VectorXd sigma = Eigen::JacobiSVD<ComplexMatrix>(D).singularValues();
        for (Eigen::Index t = 0; t < sigma.size(); ++t) {
            const double value = sigma[t];
            if (!(value < 1 || (value == 1 && N == 0))) return infinity;
        }
        if (N == 0) return 0;
    }

    // All work, the test included, is done on poles, residues and frequency
    // scaling divided by `scale`: the same model with numbers of order 1,
    // which keeps both the Hamiltonian and the program well conditioned.
    const double scale = residue_scale(frequencies, frequency_scaling);
    std::vector<Complex> scaled_poles(poles);
    for (Complex& p : scaled_poles) p /= scale;
    const double scaled_h = frequency_scaling / scale;
    for (uint64_t j = 0; j < N; ++j)
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t c = 0; c < C; ++c) work.at(j, r, c) /= scale;

    SparseReal P;
    response_change_normal_matrix<Real, Feedthrough>(frequencies, scaled_poles, E, P, scaled_h);
    const uint64_t n = uint64_t(P.cols());
    const std::vector<double> q(n, 0.0);

    std::vector<Complex> eigenvalues;
    eigenvalues.reserve(2 * N * C);
    std::vector<double> crossings, midpoints, upper, lower, x;
    std::vector<uint64_t> counts;
    std::vector<Eigen::Triplet<double>> triplets;
    SparseReal G, Bc, A;
    ComplexMatrix H = ComplexMatrix::Zero(Eigen::Index(R), Eigen::Index(C));
    double total = 0;

    // Asked before each test of the model and each program: the longest
    // step between two questions is the test's eigenvalue problem.
    const auto stop = [&] {
        if (!interrupt || !interrupt->check()) return false;
        write_back(work, N, scale, residues);
        return true;
    };
    for (uint64_t iteration = 0;; ++iteration) {
        if (stop()) return infinity;
        if constexpr (Feedthrough) {
            // A singular value of exactly 1 leaves I - D^H D singular; one
            // above 1 is constrained below instead.
            Eigen::JacobiSVD<ComplexMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
            Eigen::VectorXd sigma = svd.singularValues();
            for (Eigen::Index t = 0; t < sigma.size(); ++t)
                if (sigma[t] == 1.0) sigma[t] = 1.0 - feedthrough_margin;
            D = svd.matrixU() * sigma.cast<Complex>().asDiagonal() * svd.matrixV().adjoint();
        }

        // Without eigenvalues the bands below would see only the constant
        // term and could pass a model that was never tested.
        if (!hamiltonian_eigenvalues(scaled_poles, work, eigenvalues)) {
            write_back(work, N, scale, residues);
            return infinity;
        }
        const uint64_t violations = passivity_bands(scaled_poles, work, eigenvalues, crossings, counts, scaled_h);
        if (violations == 0) {
            write_back(work, N, scale, residues);
            return total;
        }
        if (iteration == max_iterations) {
            write_back(work, N, scale, residues);
            return infinity;
        }

        // One constraint per singular value at or above 1 at the middle of
        // every violating band: its first-order change Re(u^H dH v) must
        // bring it below the margin.
        violating_band_midpoints(crossings, counts, midpoints);
        const uint64_t Fc = midpoints.size();
        triplets.clear();
        upper.clear();
        for (uint64_t k = 0; k < Fc; ++k) {
            const Complex s(0, -midpoints[k] * scaled_h);
            H = D;
            for (uint64_t j = 0; j < N; ++j) {
                const Complex p = scaled_poles[j];
                const Complex a = 1.0 / Complex(s.real() - p.real(), s.imag() - p.imag());
                H += ConstMatrixView(work.matrix(j), Eigen::Index(R), Eigen::Index(C)) * a;
            }
            Eigen::JacobiSVD<ComplexMatrix> svd(H, Eigen::ComputeThinU | Eigen::ComputeThinV);
            const Eigen::VectorXd& sigma = svd.singularValues();
            for (Eigen::Index t = 0; t < sigma.size(); ++t) {
                if (!(sigma[t] >= 1)) continue;
                const int row = int(upper.size());
                upper.push_back(1 - sigma[t] - frequency_margin);
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const uint64_t e = r * C + c;
                        const Complex w = std::conj(svd.matrixU()(Eigen::Index(r), t)) * svd.matrixV()(Eigen::Index(c), t);
                        triplets.emplace_back(row, int(2 * E * k + e), w.real());
                        triplets.emplace_back(row, int(2 * E * k + E + e), -w.imag());
                    }
            }
        }
        const Eigen::Index frequency_rows = Eigen::Index(upper.size());
        G.resize(frequency_rows, Eigen::Index(2 * E * Fc));
        G.setFromTriplets(triplets.begin(), triplets.end());
        response_change_matrix<Real, Feedthrough>(midpoints, scaled_poles, work, Bc, scaled_h);
        A = G * Bc;

        triplets.clear();
        for (Eigen::Index col = 0; col < A.outerSize(); ++col)
            for (SparseReal::InnerIterator it(A, col); it; ++it) triplets.emplace_back(int(it.row()), int(col), it.value());
        if constexpr (Feedthrough) {
            Eigen::JacobiSVD<ComplexMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
            const Eigen::VectorXd& sigma = svd.singularValues();
            const uint64_t base = (Real ? 1 : 2) * E * N;
            for (Eigen::Index t = 0; t < sigma.size(); ++t) {
                if (!(sigma[t] >= 1)) continue;
                const int row = int(upper.size());
                upper.push_back(1 - sigma[t] - feedthrough_margin);
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const uint64_t e = r * C + c;
                        const Complex w = std::conj(svd.matrixU()(Eigen::Index(r), t)) * svd.matrixV()(Eigen::Index(c), t);
                        triplets.emplace_back(row, int(base + e), w.real());
                        if constexpr (!Real) triplets.emplace_back(row, int(base + E + e), -w.imag());
                    }
            }
        }
        const uint64_t m = upper.size();
        // Violations whose bands give no constraint cannot be corrected: more
        // iterations would repeat the same test.
        if (m == 0) {
            write_back(work, N, scale, residues);
            return infinity;
        }
        A.resize(Eigen::Index(m), Eigen::Index(n));
        A.setFromTriplets(triplets.begin(), triplets.end());
        lower.assign(m, -infinity);

        if (stop() || solve_qp(P, q, A, lower, upper, x) != 0) return infinity;

        if constexpr (!Real) {
            for (uint64_t j = 0; j < N; ++j)
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const uint64_t e = r * C + c;
                        work.at(j, r, c) += Complex(x[2 * E * j + e], x[2 * E * j + E + e]);
                    }
            if constexpr (Feedthrough)
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const uint64_t e = r * C + c;
                        work.at(N, r, c) += Complex(x[2 * E * N + e], x[2 * E * N + E + e]);
                    }
        } else {
            uint64_t b = 0;
            for (uint64_t j = 0; j < N; ++j) {
                const double im = poles[j].imag();
                if (im < 0) continue;
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) {
                        const uint64_t e = r * C + c;
                        if (im == 0) {
                            work.at(j, r, c) += x[b * E + e];
                        } else {
                            const Complex change(x[b * E + e], x[(b + 1) * E + e]);
                            work.at(j, r, c) += change;
                            work.at(partners[j], r, c) += std::conj(change);
                        }
                    }
                b += im == 0 ? 1 : 2;
            }
            if constexpr (Feedthrough)
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) work.at(N, r, c) += x[E * N + r * C + c];
        }

        const Eigen::Map<const Eigen::VectorXd> xv(x.data(), Eigen::Index(n));
        total += std::sqrt(xv.dot(P * xv) / double(2 * E * F));
    }
}

template double enforce_passivity_qp<false, false>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                   uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                   InterruptCheck*);
template double enforce_passivity_qp<false, true>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                  uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                  InterruptCheck*);
template double enforce_passivity_qp<true, false>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                  uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                  InterruptCheck*);
template double enforce_passivity_qp<true, true>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                 uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                 InterruptCheck*);

double PoleResidueMatrix::enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                                            uint64_t max_iterations, double margin, double target_margin,
                                            InterruptCheck* interrupt) {
    std::vector<ComplexVector> array;
    std::vector<std::string> inputs, outputs;
    residue_array(array, inputs, outputs);
    // The array is the row-major grid of the modelled matrix: outputs are its
    // rows, inputs its columns, as the passivity test reads it.
    const uint64_t columns = inputs.size(), rows = outputs.size();
    const double h = frequency_scaling;
    double result;
    if (real)
        result = feedthrough ? enforce_passivity_qp<true, true>(poles, array, columns, rows, frequencies, max_iterations,
                                                                h, margin, target_margin, interrupt)
                             : enforce_passivity_qp<true, false>(poles, array, columns, rows, frequencies,
                                                                 max_iterations, h, margin, target_margin, interrupt);
    else
        result = feedthrough ? enforce_passivity_qp<false, true>(poles, array, columns, rows, frequencies,
                                                                 max_iterations, h, margin, target_margin, interrupt)
                             : enforce_passivity_qp<false, false>(poles, array, columns, rows, frequencies,
                                                                  max_iterations, h, margin, target_margin, interrupt);
    set_residue_array(array, inputs, outputs);
    return result;
}

}  // namespace zelk
