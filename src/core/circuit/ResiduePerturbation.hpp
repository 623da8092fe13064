#pragma once
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "circuit/OsqpSolver.hpp"
#include "circuit/PassivityTest.hpp"

// The quadratic program that corrects the residues of a pole-residue model
// H(s) = D + sum_j M_j / (s - p_j), s = -i h f, by the smallest change of its
// response at a list of frequencies.
namespace zelk {

using SparseReal = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// For every pole, the index of its conjugate partner: pole k with a nonzero
// imaginary part is paired with a distinct pole equal to conj(p_k), repeated
// poles pairing in list order; a real pole is its own partner. False when the
// list is not closed under conjugation (the real-system layout then has no
// room for the unpaired poles).
bool conjugate_partners(const std::vector<std::complex<double>>& poles, std::vector<uint64_t>& partners);

// Number of quadratic-program variables for E = rows * columns elements and
// N poles: 2 E N complex, E N real, plus 2 E or E for the constant term.
template <bool Real, bool Feedthrough>
uint64_t residue_variable_count(uint64_t elements, uint64_t pole_count) {
    const uint64_t blocks = pole_count + (Feedthrough ? 1 : 0);
    return (Real ? 1 : 2) * elements * blocks;
}

// B maps the variable vector (residue changes, then constant-term changes) to
// the change of every element's response at every frequency: row 2 E k + e
// the real part, row 2 E k + E + e the imaginary part of element e = r C + c
// at frequency k. Only the sizes of `matrices` are read. Real instances keep
// the model real: a conjugate pair shares one complex change (owned by its
// member with positive imaginary part), real poles and the constant term get
// real changes. False, with B emptied, when a real instance is given a pole
// list that is not closed under conjugation.
template <bool Real, bool Feedthrough>
bool response_change_matrix(const std::vector<double>& frequencies, const std::vector<std::complex<double>>& poles,
                            const PoleMatrices& matrices, SparseReal& B, double frequency_scaling);

// B^T B for the response-change matrix B of `elements` elements, with the
// entries and the stored pattern of that product. The change of one element's
// residues moves only that element's response, by amounts that do not depend
// on the element: the product is the product of a single element's B, once
// per element (variable i of it at column i E + e), which takes a fraction of
// the time and none of the memory of B itself. False as response_change_matrix.
template <bool Real, bool Feedthrough>
bool response_change_normal_matrix(const std::vector<double>& frequencies,
                                   const std::vector<std::complex<double>>& poles, uint64_t elements, SparseReal& P,
                                   double frequency_scaling);

// The upper triangular n x n factor R of one element's response change B
// (the matrix above for a single element: n variables, one real and one
// imaginary row per frequency) with a ridge on every variable:
//     R^T R = B^T B + ridge^2 diag(|column i of B|^2).
// So |R v|^2 is the squared change of an element's response that the change v
// of its variables makes, plus a charge of ridge^2 on each variable's own
// response: a variable the sampled band barely sees (a pole far away, or one
// of two close poles) stays bounded. Built by orthogonal reduction of B
// a few hundred rows at a time, in the memory of R; `column_norms` receives
// the norms of the columns of B. False, with R emptied,
// as response_change_matrix, or when R is singular or not finite, and once
// `interrupt` (asked between reductions) has stopped.
template <bool Real, bool Feedthrough>
bool response_change_factor(const std::vector<double>& frequencies, const std::vector<std::complex<double>>& poles,
                            double frequency_scaling, double ridge, Eigen::MatrixXd& R, Eigen::VectorXd& column_norms,
                            const std::vector<double>& weighted_frequencies = {}, double weight = 0,
                            InterruptCheck* interrupt = nullptr);

// The stored entries of S in the solver's compressed-column form.
osqp::CscMatrix to_osqp_csc(const SparseReal& S);

// Solver tolerances: well below the margins by which enforcement pushes the
// singular values under 1, so that a solved program meets its bounds.
inline constexpr double qp_tolerance = 1e-9;

// Minimises 0.5 x'Px + q'x subject to l <= Ax <= u (P symmetric, both
// triangles stored; only its upper triangle is passed on). Returns 0 when
// the solver reports the problem solved, with x resized to n and holding the
// solution; a positive osqp::Error when setup or solve failed; minus the
// osqp::Status when the iteration ended any other way (inaccurate,
// infeasible, iteration limit), x then untouched.
// A program with q = 0 is never reported unbounded: its objective cannot
// fall below 0.
long long solve_qp(const SparseReal& P, const std::vector<double>& q, const SparseReal& A,
                   const std::vector<double>& l, const std::vector<double>& u, std::vector<double>& x);

}  // namespace zelk
