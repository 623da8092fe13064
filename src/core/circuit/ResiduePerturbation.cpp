/*
 * Sets up and solves the least-squares side of residue correction. The response is linear in the
 * residue changes, so a sparse matrix B built from 1 / (s - p) carries them to response changes. A
 * single element's B then serves in two ways: multiplied by its transpose and repeated over the
 * elements as a sparse matrix, or reduced in blocks to a dense triangular factor. The real layouts
 * first need a pole list closed under conjugation. The last part hands a quadratic program to OSQP
 * in compressed columns and passes a solution on only when it is reported solved.
 */
#include "circuit/ResiduePerturbation.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>

#include <Eigen/QR>

#include "object/InterruptCheck.hpp"

namespace zelk {

// Takes the poles in list order and gives each unpaired one the first free match after it, in time
// quadratic in the list. After a false return, entries not yet paired still hold the `none` mark.
bool conjugate_partners(const std::vector<std::complex<double>>& poles, std::vector<uint64_t>& partners) {
    const uint64_t N = poles.size();
    constexpr uint64_t none = UINT64_MAX;
    partners.assign(N, none);
    for (uint64_t k = 0; k < N; ++k) {
        if (partners[k] != none) continue;
        const std::complex<double> p = poles[k];
        if (p.imag() == 0) {
            partners[k] = k;
            continue;
        }
        const std::complex<double> target = std::conj(p);
        // Looking only past k is enough: an earlier pole left without a partner would already have
        // ended the call.
        for (uint64_t j = k + 1; j < N; ++j) {
            // The match is exact, with no tolerance, and a pole already taken is passed over: for
            // p, p, conj(p), conj(p) the partners come out as 2, 3, 0, 1.
            if (partners[j] == none && poles[j] == target) {
                partners[k] = j;
                partners[j] = k;
                break;
            }
        }
        // NaN parts never compare equal, so such a pole stays unpaired.
        if (partners[k] == none) return false;
    }
    return true;
}

// Frequencies form the outer loop, so rows only grow within a column and each insert lands behind
// the entries already there. Zero values are inserted too, so the stored pattern does not depend
// on the numerical results.
template <bool Real, bool Feedthrough>
bool response_change_matrix(const std::vector<double>& frequencies, const std::vector<std::complex<double>>& poles,
                            const PoleMatrices& matrices, SparseReal& B, double frequency_scaling) {
    const uint64_t E = matrices.rows * matrices.columns;
    const uint64_t N = poles.size();
    const uint64_t F = frequencies.size();
    // The partners themselves are dropped, since only closure matters here: the real layout skips
    // poles with a negative imaginary part and relies on a partner standing in for each.
    if constexpr (Real) {
        std::vector<uint64_t> partners;
        if (!conjugate_partners(poles, partners)) {
            B.resize(0, 0);
            B.data().squeeze();
            return false;
        }
    }
    const uint64_t n = residue_variable_count<Real, Feedthrough>(E, N);
    const uint64_t m = 2 * E * F;
    // Eigen's 32-bit indices bound both sizes and the stored-entry count.
    const uint64_t limit = uint64_t(INT_MAX);
    // Dividing rather than multiplying keeps the entry count from wrapping, and n > 0 guards the
    // division. With n = 1000, limit / n is 2147483, so at most 1073741 frequencies pass.
    if (n > limit || m > limit || (n > 0 && 2 * F > limit / n)) throw std::bad_alloc();

    B.resize(Eigen::Index(m), Eigen::Index(n));
    B.data().squeeze();
    if (n == 0) return true;
    // Every residue column holds two entries per frequency (real and imaginary
    // row of its element); a constant-term column holds one.
    Eigen::VectorXi per_column = Eigen::VectorXi::Constant(Eigen::Index(n), int(2 * F));
    if constexpr (Feedthrough)
        for (uint64_t c = residue_variable_count<Real, false>(E, N); c < n; ++c) per_column[Eigen::Index(c)] = int(F);
    B.reserve(per_column);

    using Complex = std::complex<double>;
    for (uint64_t k = 0; k < F; ++k) {
        const Complex s(0, -frequencies[k] * frequency_scaling);
        const uint64_t rho = 2 * E * k;
        uint64_t b = 0;
        for (uint64_t j = 0; j < N; ++j) {
            const Complex p = poles[j];
            const Complex a = 1.0 / Complex(s.real() - p.real(), s.imag() - p.imag());
            // For a change x + i y the response moves by (x + i y) a, with real part x Re a - y Im
            // a and imaginary part x Im a + y Re a. Each pole owns 2 E columns, x before y: with E
            // = 4, pole 1 has x in columns 8 to 11 and y in 12 to 15.
            if constexpr (!Real) {
                const uint64_t kappa = 2 * E * j;
                for (uint64_t e = 0; e < E; ++e) {
                    B.insert(rho + e, kappa + e) = a.real();
                    B.insert(rho + E + e, kappa + e) = a.imag();
                    B.insert(rho + e, kappa + E + e) = -a.imag();
                    B.insert(rho + E + e, kappa + E + e) = a.real();
                }
            } else if (p.imag() == 0) {
                for (uint64_t e = 0; e < E; ++e) {
                    B.insert(rho + e, b * E + e) = a.real();
                    B.insert(rho + E + e, b * E + e) = a.imag();
                }
                b += 1;
            } else if (p.imag() > 0) {
                // The pair's changes alpha + i beta and alpha - i beta move the
                // response by alpha (a + a') + i beta (a - a').
                const Complex a2 = 1.0 / Complex(s.real() - p.real(), s.imag() + p.imag());
                // The factor i turns beta (a - a') by a quarter turn: its imaginary part enters
                // the real row with a minus sign, and its real part enters the imaginary row.
                for (uint64_t e = 0; e < E; ++e) {
                    B.insert(rho + e, b * E + e) = a.real() + a2.real();
                    B.insert(rho + E + e, b * E + e) = a.imag() + a2.imag();
                    B.insert(rho + e, (b + 1) * E + e) = -(a.imag() - a2.imag());
                    B.insert(rho + E + e, (b + 1) * E + e) = a.real() - a2.real();
                }
                // b counts blocks of E columns, not poles. For poles -1, -2+3i, -2-3i the real
                // pole takes block 0 and the pair blocks 1 and 2; the last pole matches neither
                // branch and adds nothing. So b ends at N, where the constant term begins.
                b += 2;
            }
        }
        if constexpr (Feedthrough) {
            if constexpr (Real) {
                // A real constant term moves only the real rows, by the same amount at every
                // frequency.
                for (uint64_t e = 0; e < E; ++e) B.insert(rho + e, E * N + e) = 1.0;
            } else {
                for (uint64_t e = 0; e < E; ++e) {
                    B.insert(rho + e, 2 * E * N + e) = 1.0;
                    B.insert(rho + E + e, 2 * E * N + E + e) = 1.0;
                }
            }
        }
    }
    // The reserved room is exactly filled by now; this leaves plain compressed storage without the
    // separate per-column counts.
    B.makeCompressed();
    return true;
}

// The template bodies live in this source file, so callers that see only the header link against
// these four instances.
template bool response_change_matrix<false, false>(const std::vector<double>&, const std::vector<std::complex<double>>&,
                                                   const PoleMatrices&, SparseReal&, double);
template bool response_change_matrix<false, true>(const std::vector<double>&, const std::vector<std::complex<double>>&,
                                                  const PoleMatrices&, SparseReal&, double);
template bool response_change_matrix<true, false>(const std::vector<double>&, const std::vector<std::complex<double>>&,
                                                  const PoleMatrices&, SparseReal&, double);
template bool response_change_matrix<true, true>(const std::vector<double>&, const std::vector<std::complex<double>>&,
                                                 const PoleMatrices&, SparseReal&, double);

// Works out the product for one element, then spreads each of its entries along a diagonal of E
// places. With E = 4, the entry at row 2, column 1 lands at (8, 4), (9, 5), (10, 6) and (11, 7),
// which is the column order response_change_matrix uses for many elements.
template <bool Real, bool Feedthrough>
bool response_change_normal_matrix(const std::vector<double>& frequencies,
                                   const std::vector<std::complex<double>>& poles, uint64_t elements, SparseReal& P,
                                   double frequency_scaling) {
    PoleMatrices one;
    one.rows = one.columns = 1;
    SparseReal B;
    if (!response_change_matrix<Real, Feedthrough>(frequencies, poles, one, B, frequency_scaling)) {
        P.resize(0, 0);
        P.data().squeeze();
        return false;
    }
    const SparseReal block = SparseReal(B.transpose()) * B;
    const uint64_t E = elements, n = uint64_t(block.cols());
    // The maximum with 1 keeps zero elements from dividing by zero; that case returns below with
    // an empty P.
    if (n > uint64_t(INT_MAX) / std::max<uint64_t>(E, 1)) throw std::bad_alloc();
    P.resize(Eigen::Index(n * E), Eigen::Index(n * E));
    P.data().squeeze();
    if (E == 0 || n == 0) return true;
    // Column i E + e holds column i of the block at rows r E + e: filled in
    // order, so no entry has to move.
    Eigen::VectorXi per_column(Eigen::Index(n * E));
    // In compressed storage the difference of neighbouring outer indices is the entry count of a
    // column, and all E copies of column i need the same room.
    for (uint64_t i = 0; i < n; ++i) per_column.segment(Eigen::Index(i * E), Eigen::Index(E)).setConstant(
                                          int(block.outerIndexPtr()[i + 1] - block.outerIndexPtr()[i]));
    P.reserve(per_column);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t e = 0; e < E; ++e)
            for (SparseReal::InnerIterator it(block, Eigen::Index(i)); it; ++it)
                P.insert(Eigen::Index(uint64_t(it.row()) * E + e), Eigen::Index(i * E + e)) = it.value();
    P.makeCompressed();
    return true;
}

template bool response_change_normal_matrix<false, false>(const std::vector<double>&,
                                                          const std::vector<std::complex<double>>&, uint64_t,
                                                          SparseReal&, double);
template bool response_change_normal_matrix<false, true>(const std::vector<double>&,
                                                         const std::vector<std::complex<double>>&, uint64_t,
                                                         SparseReal&, double);
template bool response_change_normal_matrix<true, false>(const std::vector<double>&,
                                                         const std::vector<std::complex<double>>&, uint64_t,
                                                         SparseReal&, double);
template bool response_change_normal_matrix<true, true>(const std::vector<double>&,
                                                        const std::vector<std::complex<double>>&, uint64_t,
                                                        SparseReal&, double);

// Starts from a zero factor, which stands for no rows, and folds in the plain rows, the weighted
// rows and last the ridge. The weighted list adds weight^2 times its own B^T B to R^T R. With no
// variables at all the result is an empty R and true.
template <bool Real, bool Feedthrough>
bool response_change_factor(const std::vector<double>& frequencies, const std::vector<std::complex<double>>& poles,
                            double frequency_scaling, double ridge, Eigen::MatrixXd& R, Eigen::VectorXd& column_norms,
                            const std::vector<double>& weighted_frequencies, double weight,
                            InterruptCheck* interrupt) {
    PoleMatrices one;
    one.rows = one.columns = 1;
    const Eigen::Index n = Eigen::Index(residue_variable_count<Real, Feedthrough>(1, poles.size()));
    R = Eigen::MatrixXd::Zero(n, n);
    // Rows of B a block at a time below the factor so far: the reduction of
    // the stack is the factor of all rows seen.
    const size_t block = std::max<size_t>(256, size_t(n));
    std::vector<double> chunk;
    SparseReal rows;
    Eigen::MatrixXd stack;
    Eigen::HouseholderQR<Eigen::MatrixXd> qr;
    // An orthogonal reduction keeps the stack's product with its own transpose, so the new R^T R
    // is the old one plus below^T below. The part of matrixQR under the diagonal holds the
    // reflections, not zeros, so only the upper triangle may be copied.
    const auto reduce = [&](const Eigen::MatrixXd& below) {
        stack.resize(n + below.rows(), n);
        stack.topRows(n) = R;
        stack.bottomRows(below.rows()) = below;
        qr.compute(stack);
        R = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    };
    const auto add_rows = [&](const std::vector<double>& list, double factor) {
        for (size_t start = 0; start < list.size(); start += block / 2) {
            const size_t end = std::min(list.size(), start + block / 2);
            chunk.assign(list.begin() + std::ptrdiff_t(start), list.begin() + std::ptrdiff_t(end));
            // Each reduction costs of the order of n^3: for models of hundreds
            // of poles, seconds over all of them.
            if (interrupt && interrupt->check()) return false;
            if (!response_change_matrix<Real, Feedthrough>(chunk, poles, one, rows, frequency_scaling)) return false;
            reduce(factor * Eigen::MatrixXd(rows));
        }
        return true;
    };
    if (!add_rows(frequencies, 1.0)) {
        R.resize(0, 0);
        return false;
    }
    // |R e_i| is the norm of column i of B.
    column_norms = R.colwise().norm().transpose();
    // The norms are taken before these rows go in, so the ridge is measured against the plain
    // frequencies alone. A failure here leaves column_norms filled although R is emptied.
    if (weight != 0 && !add_rows(weighted_frequencies, weight)) {
        R.resize(0, 0);
        return false;
    }
    // One extra row per variable: with ridge 0.01 and a column norm of 5 the row holds 0.05 and
    // adds 0.0025 to that diagonal entry of R^T R. A column of zero norm gets no ridge.
    reduce(Eigen::MatrixXd((ridge * column_norms).asDiagonal()));
    // A triangular matrix is singular exactly when a diagonal entry is zero. Signs are free, as
    // the reduction may leave negative entries; a NaN passes the first test and is caught by the
    // second.
    for (Eigen::Index i = 0; i < n; ++i)
        if (!(R(i, i) != 0) || !std::isfinite(R(i, i))) {
            R.resize(0, 0);
            return false;
        }
    // The diagonal is already checked, so this catches non-finite entries above it.
    return R.allFinite() || (R.resize(0, 0), false);
}

template bool response_change_factor<false, false>(const std::vector<double>&,
                                                   const std::vector<std::complex<double>>&, double, double,
                                                   Eigen::MatrixXd&, Eigen::VectorXd&, const std::vector<double>&,
                                                   double, InterruptCheck*);
template bool response_change_factor<false, true>(const std::vector<double>&,
                                                  const std::vector<std::complex<double>>&, double, double,
                                                  Eigen::MatrixXd&, Eigen::VectorXd&, const std::vector<double>&,
                                                  double, InterruptCheck*);
template bool response_change_factor<true, false>(const std::vector<double>&,
                                                  const std::vector<std::complex<double>>&, double, double,
                                                  Eigen::MatrixXd&, Eigen::VectorXd&, const std::vector<double>&,
                                                  double, InterruptCheck*);
template bool response_change_factor<true, true>(const std::vector<double>&,
                                                 const std::vector<std::complex<double>>&, double, double,
                                                 Eigen::MatrixXd&, Eigen::VectorXd&, const std::vector<double>&,
                                                 double, InterruptCheck*);

// p holds running totals, with one entry more than there are columns: columns with 2, 0 and 1
// entries give 0, 2, 2, 3, the empty column repeating its start.
osqp::CscMatrix to_osqp_csc(const SparseReal& S) {
    osqp::CscMatrix out;
    out.m = S.rows();
    out.n = S.cols();
    const Eigen::Index stored = S.nonZeros();
    out.p.reserve(size_t(S.cols()) + 1);
    out.i.reserve(size_t(stored));
    out.x.reserve(size_t(stored));
    out.p.push_back(0);
    for (Eigen::Index c = 0; c < S.outerSize(); ++c) {
        for (SparseReal::InnerIterator it(S, c); it; ++it) {
            out.i.push_back(osqp::Int(it.index()));
            out.x.push_back(it.value());
        }
        out.p.push_back(osqp::Int(out.i.size()));
    }
    return out;
}

// The program's sizes are taken from A, so P must be square with A.cols() columns, q must have
// that many entries, and l and u must have A.rows().
long long solve_qp(const SparseReal& P, const std::vector<double>& q, const SparseReal& A,
                   const std::vector<double>& l, const std::vector<double>& u, std::vector<double>& x) {
    osqp::Settings settings;
    osqp::set_default_settings(settings);
    settings.verbose = 0;
    settings.eps_abs = qp_tolerance;
    settings.eps_rel = qp_tolerance;
    settings.polishing = 1;
    // Tight tolerances need more iterations than the default allows.
    settings.max_iter = 100000;
    // With q = 0 the objective is bounded below by 0, so the program is never
    // dual infeasible; the solver's test for it only looks for directions
    // along which P is small, which a nearly singular P (poles far from the
    // sampled band, or close together) offers, and would stop a sound
    // program early. The smallest positive tolerance switches it off.
    if (std::all_of(q.begin(), q.end(), [](double v) { return v == 0; }))
        settings.eps_dual_inf = std::numeric_limits<double>::denorm_min();

    const SparseReal upper = P.triangularView<Eigen::Upper>();
    const osqp::CscMatrix Pc = to_osqp_csc(upper);
    const osqp::CscMatrix Ac = to_osqp_csc(A);
    osqp::Solver solver;
    osqp::Int code = solver.setup(Pc, q, Ac, l, u, A.rows(), A.cols(), settings);
    if (code != osqp::no_error) return code;
    code = solver.solve();
    if (code != osqp::no_error) return code;
    // Anything short of a solution to the requested accuracy (an infeasible
    // program included) must not be applied as a correction.
    const osqp::Solution& solution = solver.solution();
    // The minus sign keeps solver statuses apart from the positive setup and solve errors. x is
    // assigned only past this point, so earlier returns leave the caller's values alone.
    if (solution.status_val != osqp::solved) return -solution.status_val;
    x = solution.x;
    return 0;
}

}  // namespace zelk
