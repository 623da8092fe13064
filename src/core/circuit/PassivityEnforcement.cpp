#include "circuit/PassivityEnforcement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>

#include "circuit/LeastDistance.hpp"
#include "circuit/PassivityTest.hpp"
#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/ResiduePerturbation.hpp"
#include "circuit/ResponseSampler.hpp"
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

// The correction program: the ridge on each variable relative to its own
// response (a thousandth, a millionth of the objective: far below any change
// the band sees, yet enough to keep combinations the band cannot tell apart,
// such as a distant pole against the constant term, from growing by
// millions) and the limit of the active-set solves (about as many as the
// bounds that end active, tens to hundreds).
constexpr double correction_ridge = 1e-3;
constexpr uint64_t correction_steps = 100000;

// The weight of the response change at the samples of every resonance in
// the program's objective, beside 1 at the user's frequencies. Between the
// user's frequencies a sharp resonance is seen by nothing else: changes
// there would be free, and a correction at one peak could raise another
// tenfold.
constexpr double resonance_weight = 1e-2;

// Singular values within this of 1 are constrained again at the constraint
// frequencies of earlier iterations: a hundred margins.
constexpr double remembered_band = 1e-2;

// Samples beyond the highest frequency, logarithmically up to 100 times it.
constexpr int tail_samples = 64;
constexpr double tail_span = 100;

// The frequencies sampled before each test, ascending: the user's, their
// negatives for a complex model (whose response at -f is a response of its
// own), and a logarithmic tail beyond the highest frequency and the poles.
// The peaks of the resonances join them at every test.
// A real model's response at -f is the conjugate of that at f: its samples
// are the magnitudes.
std::vector<double> sample_frequencies(bool real, const std::vector<double>& frequencies,
                                       const std::vector<Complex>& poles, double scaled_h) {
    std::vector<double> samples;
    double top = 0;
    for (double f : frequencies) {
        top = std::fmax(top, std::fabs(f));
        if (real) {
            samples.push_back(std::fabs(f));
        } else {
            samples.push_back(f);
            samples.push_back(-f);
        }
    }
    for (const Complex& p : poles) top = std::fmax(top, std::abs(p) / scaled_h);
    if (top > 0 && std::isfinite(top))
        for (int i = 1; i <= tail_samples; ++i) {
            const double f = top * std::pow(tail_span, double(i) / tail_samples);
            samples.push_back(f);
            if (!real) samples.push_back(-f);
        }
    std::sort(samples.begin(), samples.end());
    samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
    return samples;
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
                            double frequency_margin, InterruptCheck* interrupt, PassivityVerdict* verdict) {
    PassivityVerdict unused;
    PassivityVerdict& found = verdict ? *verdict : unused;
    found = PassivityVerdict::untested;
    if (rows == 0 || columns == 0) {
        found = PassivityVerdict::passive;
        return 0;
    }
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
            if (!(value < 1 || (value == 1 && N == 0))) {
                found = PassivityVerdict::not_passive;
                return infinity;
            }
        }
        if (N == 0) {
            found = PassivityVerdict::passive;
            return 0;
        }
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

    // The program is posed in y = R x per element, R the factor of one
    // element's response change at the user's frequencies and, weighted, at
    // the resonances: the objective |B x|^2 becomes |y|^2, and its dual
    // (one multiplier per bound) is small and well conditioned where B^T B,
    // nearly singular for close or distant poles, is neither.
    Eigen::MatrixXd factor;
    Eigen::VectorXd column_norms;
    std::vector<double> resonances;
    resonance_frequencies(scaled_poles, scaled_h, resonances);
    if (Real)
        for (double& f : resonances) f = std::fabs(f);
    if (!response_change_factor<Real, Feedthrough>(frequencies, scaled_poles, scaled_h, correction_ridge, factor,
                                                   column_norms, resonances, resonance_weight, interrupt))
        return infinity;
    const Eigen::Index blocks = factor.cols();
    const uint64_t n = uint64_t(blocks) * E;
    const std::vector<double> samples = sample_frequencies(Real, frequencies, scaled_poles, scaled_h);

    PoleMatrices one;
    one.rows = one.columns = 1;
    SparseReal user_change;
    response_change_matrix<Real, Feedthrough>(frequencies, scaled_poles, one, user_change, scaled_h);
    Eigen::VectorXd element(blocks);
    std::vector<Complex> eigenvalues;
    eigenvalues.reserve(2 * N * C);
    std::vector<double> crossings, midpoints, upper, slack, x(n);
    std::vector<uint64_t> counts;
    // Per constraint row: its frequency (an index into `midpoints`, or -1
    // for the constant term) and the weights w_e of its elements.
    std::vector<int64_t> row_frequency;
    std::vector<Complex> weights;
    SparseReal single;
    Eigen::MatrixXd change, rows_real, rows_imaginary, change_real, change_imaginary, gram, Y, X;
    Eigen::VectorXd bounds, tolerances, multipliers;
    ResponseSampler sampler(scaled_poles, work, scaled_h);
    std::vector<double> tested, peaks, peak_values, remembered;
    double total = 0;

    // Asked before each test of the model and each program, between samples
    // and between steps of the test's eigenvalue solve.
    const auto stop = [&] {
        if (!interrupt || !interrupt->check()) return false;
        write_back(work, N, scale, residues);
        return true;
    };
    // The first-order change Re(u^H dH v) of the singular value with vectors
    // u and v must bring it below 1 by the margin; a solution may miss that
    // bound by half the margin.
    const auto add_constraint = [&](int64_t k, const ComplexMatrix& U, const ComplexMatrix& V, Eigen::Index t,
                                    double sigma, double margin) {
        row_frequency.push_back(k);
        upper.push_back(1 - sigma - margin);
        slack.push_back(0.5 * margin);
        for (uint64_t r = 0; r < R; ++r)
            for (uint64_t c = 0; c < C; ++c)
                weights.push_back(std::conj(U(Eigen::Index(r), t)) * V(Eigen::Index(c), t));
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

        // A singular value of 1 or more at a sample shows the model active
        // without the eigenvalue problem of the test, which costs ten times
        // the samples: the constraints go to the peak of every run of such
        // samples. A run that rises to the end of the samples (the end of
        // the axis, where the model tends to its constant term) is left to
        // the constant term's own rows, as the outer bands of the test are.
        // Only a model whose samples pass is tested; a model without poles
        // is its constant term alone.
        // The peaks of the resonances, which the test samples too, join the
        // samples (as magnitudes for a real model).
        if (N > 0 && !sampler.resonance_peaks(peaks, peak_values, interrupt)) {
            write_back(work, N, scale, residues);
            return infinity;
        }
        tested = samples;
        for (double f : peaks) tested.push_back(Real ? std::fabs(f) : f);
        std::sort(tested.begin(), tested.end());
        midpoints.clear();
        double run_peak = 0;
        size_t run_start = 0, peak = 0;
        for (size_t k = 0; N > 0 && k < tested.size(); ++k) {
            if (k % 256 == 255 && stop()) return infinity;
            const double value = sampler.largest(tested[k]);
            const bool last = k + 1 == tested.size();
            if (value >= 1) {
                if (run_peak < 1) run_start = k;
                if (value > run_peak) {
                    run_peak = value;
                    peak = k;
                }
                if (!last) continue;
            }
            if (run_peak >= 1) {
                const bool outer = (last && value >= 1 && peak == k) || (!Real && run_start == 0 && peak == 0);
                if (!outer) midpoints.push_back(tested[peak]);
            }
            run_peak = 0;
        }
        if (midpoints.empty()) {
            // Without eigenvalues the bands below would see only the constant
            // term and could pass a model that was never tested.
            if (!hamiltonian_eigenvalues(scaled_poles, work, eigenvalues, interrupt)) {
                write_back(work, N, scale, residues);
                if (!(interrupt && interrupt->stopped())) found = PassivityVerdict::not_passive;
                return infinity;
            }
            if (passivity_bands(scaled_poles, work, eigenvalues, crossings, counts, scaled_h) == 0) {
                write_back(work, N, scale, residues);
                found = PassivityVerdict::passive;
                return total;
            }
            // One constraint frequency at the middle of every violating band.
            violating_band_midpoints(crossings, counts, midpoints);
            if constexpr (Real) {
                // The bands of a real model mirror each other about 0, and
                // so would their constraints.
                for (double& f : midpoints) f = std::fabs(f);
                std::sort(midpoints.begin(), midpoints.end());
                midpoints.erase(std::unique(midpoints.begin(), midpoints.end(),
                                            [](double a, double b) { return b - a <= 1e-9 * b; }),
                                midpoints.end());
            }
        }
        if (iteration == max_iterations) {
            write_back(work, N, scale, residues);
            found = PassivityVerdict::not_passive;
            return infinity;
        }

        // One constraint per singular value at or above 1 at each constraint
        // frequency, and at the resonance peaks and the constraint
        // frequencies of earlier iterations one for the largest and one per
        // other singular value near 1: a correction at one peak may
        // lift a close one that an earlier correction brought down, and
        // without their constraints the two take turns.
        row_frequency.clear();
        weights.clear();
        upper.clear();
        slack.clear();
        const size_t violations = midpoints.size();
        const auto guard = [&](double f) {
            if (std::find(midpoints.begin(), midpoints.end(), f) == midpoints.end()) midpoints.push_back(f);
        };
        for (double f : remembered) guard(f);
        for (double f : peaks) guard(Real ? std::fabs(f) : f);
        uint64_t violated = 0;
        for (uint64_t k = 0; k < midpoints.size(); ++k) {
            sampler.evaluate(midpoints[k]);
            Eigen::JacobiSVD<ComplexMatrix> svd(sampler.response(), Eigen::ComputeThinU | Eigen::ComputeThinV);
            const Eigen::VectorXd& sigma = svd.singularValues();
            const double threshold = k < violations ? 1 : std::min(1 - remembered_band, sigma[0]);
            for (Eigen::Index t = 0; t < sigma.size(); ++t)
                if (sigma[t] >= threshold) {
                    add_constraint(int64_t(k), svd.matrixU(), svd.matrixV(), t, sigma[t], frequency_margin);
                    if (k < violations) ++violated;
                }
        }
        for (size_t k = 0; k < violations; ++k)
            if (std::find(remembered.begin(), remembered.end(), midpoints[k]) == remembered.end())
                remembered.push_back(midpoints[k]);
        if constexpr (Feedthrough) {
            Eigen::JacobiSVD<ComplexMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
            const Eigen::VectorXd& sigma = svd.singularValues();
            for (Eigen::Index t = 0; t < sigma.size(); ++t)
                if (sigma[t] >= 1) {
                    add_constraint(-1, svd.matrixU(), svd.matrixV(), t, sigma[t], feedthrough_margin);
                    ++violated;
                }
        }
        const uint64_t m = upper.size();
        // Violations whose bands give no constraint cannot be corrected: more
        // iterations would repeat the same test.
        if (violated == 0) {
            write_back(work, N, scale, residues);
            found = PassivityVerdict::not_passive;
            return infinity;
        }

        // Row i of the program in y, for element e and block b:
        // Re w_ie c0_i(b) - Im w_ie c1_i(b), with c0_i and c1_i the real and
        // imaginary rows of an element's response change per unit of y at
        // the row's frequency (x = R^-1 y); the constant term's rows act on
        // its own variables alone. The Gram matrix of the rows and
        // y = -A^T l follow from these factors without the rows themselves
        // (bounds by blocks times elements).
        if (stop()) return infinity;
        rows_real.resize(Eigen::Index(m), Eigen::Index(E));
        rows_imaginary.resize(Eigen::Index(m), Eigen::Index(E));
        change_real.resize(Eigen::Index(m), blocks);
        change_imaginary.resize(Eigen::Index(m), blocks);
        int64_t current = -2;
        for (uint64_t row = 0; row < m; ++row) {
            const int64_t k = row_frequency[row];
            if (k != current) {
                current = k;
                if (k >= 0) {
                    response_change_matrix<Real, Feedthrough>({midpoints[size_t(k)]}, scaled_poles, one, single,
                                                              scaled_h);
                    change = Eigen::MatrixXd(single);
                } else {
                    const Eigen::Index first = Eigen::Index(Real ? N : 2 * N);
                    change = Eigen::MatrixXd::Zero(2, blocks);
                    change(0, first) = 1;
                    if constexpr (!Real) change(1, first + 1) = 1;
                }
                change = factor.transpose().triangularView<Eigen::Lower>().solve(change.transpose()).transpose();
            }
            change_real.row(Eigen::Index(row)) = change.row(0);
            change_imaginary.row(Eigen::Index(row)) = change.row(1);
            const Complex* w = weights.data() + row * E;
            for (uint64_t e = 0; e < E; ++e) {
                rows_real(Eigen::Index(row), Eigen::Index(e)) = w[e].real();
                rows_imaginary(Eigen::Index(row), Eigen::Index(e)) = w[e].imag();
            }
        }
        const Eigen::MatrixXd mixed_rows = rows_real * rows_imaginary.transpose();
        const Eigen::MatrixXd mixed_changes = change_real * change_imaginary.transpose();
        gram = (rows_real * rows_real.transpose()).cwiseProduct(change_real * change_real.transpose()) +
               (rows_imaginary * rows_imaginary.transpose())
                   .cwiseProduct(change_imaginary * change_imaginary.transpose()) -
               mixed_rows.cwiseProduct(mixed_changes) - mixed_rows.transpose().cwiseProduct(mixed_changes.transpose());
        bounds = Eigen::Map<const Eigen::VectorXd>(upper.data(), Eigen::Index(m));
        tolerances = 0.5 * Eigen::Map<const Eigen::VectorXd>(slack.data(), Eigen::Index(m));
        const LeastDistanceOutcome outcome =
            least_distance_multipliers(gram, bounds, tolerances, correction_steps, multipliers, interrupt);
        if (outcome == LeastDistanceOutcome::interrupted) {
            write_back(work, N, scale, residues);
            return infinity;
        }
        // The solution is taken when it meets every bound within its slack;
        // otherwise (bounds that contradict each other, or no solution in
        // the steps allowed) the call gives up with the residues as they
        // were before it.
        if (outcome != LeastDistanceOutcome::solved) return infinity;
        Y = -(change_real.transpose() * multipliers.asDiagonal() * rows_real -
              change_imaginary.transpose() * multipliers.asDiagonal() * rows_imaginary);
        const Eigen::VectorXd reached =
            ((change_real * Y).cwiseProduct(rows_real) - (change_imaginary * Y).cwiseProduct(rows_imaginary))
                .rowwise()
                .sum();
        for (uint64_t i = 0; i < m; ++i)
            if (!(reached[Eigen::Index(i)] <= upper[i] + slack[i])) return infinity;
        // x = R^-1 y, element by element.
        X = factor.triangularView<Eigen::Upper>().solve(Y);
        for (uint64_t e = 0; e < E; ++e)
            for (Eigen::Index b = 0; b < blocks; ++b) x[uint64_t(b) * E + e] = X(b, Eigen::Index(e));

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
                            const Complex delta(x[b * E + e], x[(b + 1) * E + e]);
                            work.at(j, r, c) += delta;
                            work.at(partners[j], r, c) += std::conj(delta);
                        }
                    }
                b += im == 0 ? 1 : 2;
            }
            if constexpr (Feedthrough)
                for (uint64_t r = 0; r < R; ++r)
                    for (uint64_t c = 0; c < C; ++c) work.at(N, r, c) += x[E * N + r * C + c];
        }

        // |B x|^2 at the user's frequencies, element by element (|y|^2 holds
        // the resonances' and the ridge's shares too).
        double response = 0;
        for (uint64_t e = 0; e < E; ++e) {
            for (Eigen::Index b = 0; b < blocks; ++b) element[b] = x[uint64_t(b) * E + e];
            response += (user_change * element).squaredNorm();
        }
        total += std::sqrt(response / double(2 * E * F));
    }
}

template double enforce_passivity_qp<false, false>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                   uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                   InterruptCheck*, PassivityVerdict*);
template double enforce_passivity_qp<false, true>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                  uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                  InterruptCheck*, PassivityVerdict*);
template double enforce_passivity_qp<true, false>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                  uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                  InterruptCheck*, PassivityVerdict*);
template double enforce_passivity_qp<true, true>(std::vector<Complex>&, std::vector<std::vector<Complex>>&, uint64_t,
                                                 uint64_t, const std::vector<double>&, uint64_t, double, double, double,
                                                 InterruptCheck*, PassivityVerdict*);

double PoleResidueMatrix::enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                                            uint64_t max_iterations, double margin, double target_margin,
                                            InterruptCheck* interrupt, PassivityVerdict* verdict) {
    std::vector<ComplexVector> array;
    std::vector<std::string> inputs, outputs;
    residue_array(array, inputs, outputs);
    // The array is the row-major grid of the modelled matrix: outputs are its
    // rows, inputs its columns, as the passivity test reads it.
    const uint64_t columns = inputs.size(), rows = outputs.size();
    const double h = frequency_scaling;
    const auto run = real ? (feedthrough ? enforce_passivity_qp<true, true> : enforce_passivity_qp<true, false>)
                          : (feedthrough ? enforce_passivity_qp<false, true> : enforce_passivity_qp<false, false>);
    const double result =
        run(poles, array, columns, rows, frequencies, max_iterations, h, margin, target_margin, interrupt, verdict);
    set_residue_array(array, inputs, outputs);
    return result;
}

}  // namespace zelk
