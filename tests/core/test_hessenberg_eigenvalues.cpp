// Eigenvalues of dense matrices by Hessenberg reduction and QR steps on the
// unreduced block, against Eigen's Schur-form solvers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "circuit/HessenbergEigenvalues.hpp"
#include "object/InterruptCheck.hpp"

using namespace zelk;
using Complex = std::complex<double>;

namespace {

// The largest distance from a value of one list to the nearest of the other,
// both ways, relative to `scale`.
double mismatch(const std::vector<Complex>& a, const std::vector<Complex>& b, double scale) {
    const auto one_way = [](const std::vector<Complex>& from, const std::vector<Complex>& to) {
        double worst = 0;
        for (Complex x : from) {
            double best = std::numeric_limits<double>::infinity();
            for (Complex y : to) best = std::min(best, std::abs(x - y));
            worst = std::max(worst, best);
        }
        return worst;
    };
    return std::max(one_way(a, b), one_way(b, a)) / scale;
}

std::vector<Complex> reference(const Eigen::MatrixXcd& m) {
    const Eigen::VectorXcd values = Eigen::ComplexEigenSolver<Eigen::MatrixXcd>(m, false).eigenvalues();
    return {values.data(), values.data() + values.size()};
}

std::vector<Complex> reference(const Eigen::MatrixXd& m) {
    const Eigen::VectorXcd values = Eigen::EigenSolver<Eigen::MatrixXd>(m, false).eigenvalues();
    return {values.data(), values.data() + values.size()};
}

// Random matrices whose rows and columns are scaled by 10^(+-k) (k up to
// `spread`): the same eigenvalues as the unscaled matrix, which only a
// balanced solve finds to the accuracy of its norm.
template <typename Matrix>
Matrix random_matrix(int n, unsigned seed, double spread) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1, 1), exponent(-spread, spread);
    Matrix m(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<typename Matrix::Scalar, Complex>)
                m(i, j) = Complex(uniform(generator), uniform(generator));
            else
                m(i, j) = uniform(generator);
        }
    for (int i = 0; i < n; ++i) {
        const double d = std::pow(10.0, exponent(generator));
        m.row(i) *= d;
        m.col(i) /= d;
    }
    return m;
}

}  // namespace

// Sizes across the panel width of the reduction (32) and the smallest cases,
// matrices with and without spread scales.
TEST(HessenbergEigenvalues, MatchEigensSolversOnRandomMatrices) {
    for (int n : {1, 2, 3, 5, 31, 32, 33, 34, 70, 130}) {
        for (double spread : {0.0, 4.0}) {
            const unsigned seed = unsigned(n * 10 + spread);
            const Eigen::MatrixXcd complex_matrix = random_matrix<Eigen::MatrixXcd>(n, seed, spread);
            // The unscaled matrix's eigenvalues, of order sqrt(n).
            const double scale = std::sqrt(double(n)) + 1;
            Eigen::MatrixXcd work = complex_matrix;
            std::vector<Complex> ours;
            ASSERT_EQ(hessenberg_eigenvalues(work, ours), EigenvalueOutcome::converged) << n;
            ASSERT_EQ(ours.size(), size_t(n));
            EXPECT_LT(mismatch(ours, reference(random_matrix<Eigen::MatrixXcd>(n, seed, 0)), scale), 1e-11)
                << n << " " << spread;

            const Eigen::MatrixXd real_matrix = random_matrix<Eigen::MatrixXd>(n, seed, spread);
            Eigen::MatrixXd real_work = real_matrix;
            ASSERT_EQ(hessenberg_eigenvalues(real_work, ours), EigenvalueOutcome::converged) << n;
            ASSERT_EQ(ours.size(), size_t(n));
            EXPECT_LT(mismatch(ours, reference(random_matrix<Eigen::MatrixXd>(n, seed, 0)), scale), 1e-11)
                << n << " " << spread;
            // Complex eigenvalues of a real matrix in exactly conjugate pairs.
            for (Complex v : ours)
                if (v.imag() != 0) EXPECT_EQ(std::count(ours.begin(), ours.end(), std::conj(v)), 1) << v;
        }
    }
}

TEST(HessenbergEigenvalues, StructuredMatrices) {
    // Triangular, diagonal with repeated values, already Hessenberg, zero,
    // and a rotation (a purely imaginary pair of a real matrix).
    Eigen::MatrixXd triangular = Eigen::MatrixXd::Zero(6, 6);
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i <= j; ++i) triangular(i, j) = i == j ? j - 2.5 : 1.0 / (1 + i + j);
    Eigen::MatrixXd repeated = Eigen::MatrixXd::Identity(5, 5) * 3;
    repeated(4, 4) = -1;
    Eigen::MatrixXd hessenberg = random_matrix<Eigen::MatrixXd>(9, 4, 0);
    for (int j = 0; j < 9; ++j)
        for (int i = j + 2; i < 9; ++i) hessenberg(i, j) = 0;
    Eigen::MatrixXd rotation(2, 2);
    rotation << 0, -2, 2, 0;
    for (const Eigen::MatrixXd& m : {triangular, repeated, hessenberg, Eigen::MatrixXd(Eigen::MatrixXd::Zero(4, 4)),
                                     rotation}) {
        Eigen::MatrixXd work = m;
        std::vector<Complex> ours;
        ASSERT_EQ(hessenberg_eigenvalues(work, ours), EigenvalueOutcome::converged);
        EXPECT_LT(mismatch(ours, reference(m), m.norm() + 1), 1e-13);
        Eigen::MatrixXcd complex_work = m.cast<Complex>();
        ASSERT_EQ(hessenberg_eigenvalues(complex_work, ours), EigenvalueOutcome::converged);
        EXPECT_LT(mismatch(ours, reference(m), m.norm() + 1), 1e-13);
    }
    Eigen::MatrixXd work = rotation;
    std::vector<Complex> pair;
    ASSERT_EQ(hessenberg_eigenvalues(work, pair), EigenvalueOutcome::converged);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].real(), 0);
    EXPECT_DOUBLE_EQ(std::fabs(pair[0].imag()), 2);
    EXPECT_EQ(pair[1], std::conj(pair[0]));

    Eigen::MatrixXd empty(0, 0);
    std::vector<Complex> none{1.0};
    EXPECT_EQ(hessenberg_eigenvalues(empty, none), EigenvalueOutcome::converged);
    EXPECT_TRUE(none.empty());
}

// Matrices whose entries lie far from 1, uniformly or graded across 10^200:
// squared norms there underflow or overflow, which must cost neither
// convergence nor accuracy relative to the matrix's size.
TEST(HessenbergEigenvalues, MatricesFarFromOne) {
    for (double s : {1e-300, 1e-200, 1e-160, 1e160, 1e200, 1e300}) {
        const Eigen::MatrixXd m = random_matrix<Eigen::MatrixXd>(8, 7, 0);
        const std::vector<Complex> expected = reference(m);
        Eigen::MatrixXd work = m * s;
        std::vector<Complex> ours;
        ASSERT_EQ(hessenberg_eigenvalues(work, ours), EigenvalueOutcome::converged) << s;
        for (Complex& v : ours) v /= s;
        EXPECT_LT(mismatch(ours, expected, 3.0), 1e-12) << s;
        Eigen::MatrixXcd complex_work = (m * s).cast<Complex>();
        ASSERT_EQ(hessenberg_eigenvalues(complex_work, ours), EigenvalueOutcome::converged) << s;
        for (Complex& v : ours) v /= s;
        EXPECT_LT(mismatch(ours, expected, 3.0), 1e-12) << s;
    }
    // Rows and columns graded by 10^(+-100) around entries of 1e100.
    Eigen::MatrixXd graded = random_matrix<Eigen::MatrixXd>(8, 7, 0);
    const std::vector<Complex> expected = reference(graded);
    for (int i = 0; i < 8; ++i) {
        const double d = std::pow(10.0, 25.0 * (i % 5) - 50);
        graded.row(i) *= d * 1e100;
        graded.col(i) /= d;
    }
    std::vector<Complex> ours;
    ASSERT_EQ(hessenberg_eigenvalues(graded, ours), EigenvalueOutcome::converged);
    for (Complex& v : ours) v /= 1e100;
    EXPECT_LT(mismatch(ours, expected, 3.0), 1e-12);
}

TEST(HessenbergEigenvalues, ValuesThatAreNoNumbersAndInterruptions) {
    Eigen::MatrixXd bad = Eigen::MatrixXd::Identity(3, 3);
    bad(1, 2) = std::numeric_limits<double>::quiet_NaN();
    std::vector<Complex> values{1.0};
    EXPECT_EQ(hessenberg_eigenvalues(bad, values), EigenvalueOutcome::not_converged);
    EXPECT_TRUE(values.empty());
    Eigen::MatrixXcd bad_complex = Eigen::MatrixXcd::Identity(3, 3);
    bad_complex(2, 0) = std::numeric_limits<double>::infinity();
    EXPECT_EQ(hessenberg_eigenvalues(bad_complex, values), EigenvalueOutcome::not_converged);

    // Asked between steps: a caller that stops at its k-th question stops
    // the solve there, at every stage of it.
    for (int asked_after : {0, 1, 3, 10, 60, 100}) {
        int calls = 0;
        InterruptCheck interrupt([&] { return ++calls > asked_after; }, 1);
        Eigen::MatrixXcd work = random_matrix<Eigen::MatrixXcd>(400, 7, 0);
        values.assign(3, 1.0);
        EXPECT_EQ(hessenberg_eigenvalues(work, values, &interrupt), EigenvalueOutcome::interrupted) << asked_after;
        EXPECT_TRUE(values.empty());
        EXPECT_EQ(calls, asked_after + 1);
        Eigen::MatrixXd real_work = random_matrix<Eigen::MatrixXd>(400, 7, 0);
        calls = 0;
        EXPECT_EQ(hessenberg_eigenvalues(real_work, values, &interrupt), EigenvalueOutcome::interrupted);
    }
}
