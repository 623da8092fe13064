// The response-change matrix and quadratic-program solve behind residue
// correction of pole-residue models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "circuit/ResiduePerturbation.hpp"

using namespace zelk;
using Complex = std::complex<double>;

namespace {

template <bool R, bool F>
struct Variant {
    static constexpr bool real = R;
    static constexpr bool feedthrough = F;
};

// Poles of a real system with a conjugate pair split by a real pole, and of a
// complex one with no symmetry at all.
std::vector<Complex> poles_for(bool real) {
    if (real) return {{-1, 2}, {-2, 0}, {-1, -2}};
    return {{-1, 2}, {-0.5, -3}, {-2, 0}};
}

// The change of every per-pole matrix (and of D, last) that the variable
// vector x stands for.
template <bool Real, bool Feedthrough>
std::vector<std::vector<Complex>> changes_of(const std::vector<double>& x, const std::vector<Complex>& poles,
                                             uint64_t E) {
    const uint64_t N = poles.size();
    std::vector<std::vector<Complex>> delta(N + 1, std::vector<Complex>(E));
    if (!Real) {
        for (uint64_t j = 0; j <= N; ++j) {
            if (j == N && !Feedthrough) break;
            for (uint64_t e = 0; e < E; ++e) delta[j][e] = {x[2 * E * j + e], x[2 * E * j + E + e]};
        }
        return delta;
    }
    uint64_t b = 0;
    for (uint64_t j = 0; j < N; ++j) {
        if (poles[j].imag() < 0) continue;
        for (uint64_t e = 0; e < E; ++e) {
            if (poles[j].imag() == 0) {
                delta[j][e] = x[b * E + e];
            } else {
                delta[j][e] = {x[b * E + e], x[(b + 1) * E + e]};
                for (uint64_t k = 0; k < N; ++k)
                    if (poles[k] == std::conj(poles[j])) delta[k][e] = std::conj(delta[j][e]);
            }
        }
        b += poles[j].imag() == 0 ? 1 : 2;
    }
    if (Feedthrough)
        for (uint64_t e = 0; e < E; ++e) delta[N][e] = x[E * N + e];
    return delta;
}

SparseReal from_dense(const Eigen::MatrixXd& dense) { return dense.sparseView(); }

}  // namespace

template <typename V>
class ResponseChange : public ::testing::Test {};
using Variants = ::testing::Types<Variant<false, false>, Variant<false, true>, Variant<true, false>, Variant<true, true>>;
TYPED_TEST_SUITE(ResponseChange, Variants);

// B x must be the exact change of every element's response for any variable
// vector: that ties the column layout, the row layout and the values together.
TYPED_TEST(ResponseChange, MapsVariablesToTheChangeOfEveryElementResponse) {
    constexpr bool real = TypeParam::real, feedthrough = TypeParam::feedthrough;
    const uint64_t R = 2, C = 3, E = R * C;
    const std::vector<Complex> poles = poles_for(real);
    const std::vector<double> frequencies{0.05, 0.3, -0.45, 1.2};
    const double h = 2.5;
    PoleMatrices sizes;
    sizes.rows = R;
    sizes.columns = C;
    sizes.values.assign((poles.size() + 1) * E, Complex(0));

    SparseReal B;
    ASSERT_TRUE((response_change_matrix<real, feedthrough>(frequencies, poles, sizes, B, h)));
    const uint64_t n = (real ? 1 : 2) * E * (poles.size() + (feedthrough ? 1 : 0));
    ASSERT_EQ(B.rows(), Eigen::Index(2 * E * frequencies.size()));
    ASSERT_EQ(B.cols(), Eigen::Index(n));

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> x(n);
    for (double& v : x) v = uniform(rng);
    const auto delta = changes_of<real, feedthrough>(x, poles, E);
    const Eigen::VectorXd moved = B * Eigen::Map<const Eigen::VectorXd>(x.data(), Eigen::Index(n));

    for (uint64_t k = 0; k < frequencies.size(); ++k) {
        const Complex s(0, -frequencies[k] * h);
        for (uint64_t e = 0; e < E; ++e) {
            Complex change = delta[poles.size()][e];
            for (uint64_t j = 0; j < poles.size(); ++j) change += delta[j][e] / (s - poles[j]);
            EXPECT_NEAR(moved[Eigen::Index(2 * E * k + e)], change.real(), 1e-12) << "k=" << k << " e=" << e;
            EXPECT_NEAR(moved[Eigen::Index(2 * E * k + E + e)], change.imag(), 1e-12) << "k=" << k << " e=" << e;
        }
    }
}

// The objective matrix built from one element's block is B^T B of the whole
// B bit for bit, with the same stored pattern, for any number of elements
// (none included).
TYPED_TEST(ResponseChange, NormalMatrixIsTheFullProductExactly) {
    constexpr bool real = TypeParam::real, feedthrough = TypeParam::feedthrough;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Complex> poles = poles_for(real);
    for (Complex& p : poles) p *= 1 + 0.1 * uniform(rng);
    if (real) poles[2] = std::conj(poles[0]);
    std::vector<double> frequencies(40);
    for (double& f : frequencies) f = 3 * uniform(rng);
    for (uint64_t rows : {0, 1, 2, 3}) {
        PoleMatrices sizes;
        sizes.rows = rows;
        sizes.columns = 3;
        SparseReal B, P;
        ASSERT_TRUE((response_change_matrix<real, feedthrough>(frequencies, poles, sizes, B, 1.7)));
        ASSERT_TRUE((response_change_normal_matrix<real, feedthrough>(frequencies, poles, rows * 3, P, 1.7)));
        const SparseReal full = SparseReal(B.transpose()) * B;
        ASSERT_EQ(P.rows(), full.rows());
        ASSERT_EQ(P.cols(), full.cols());
        ASSERT_EQ(P.nonZeros(), full.nonZeros()) << "rows=" << rows;
        for (Eigen::Index c = 0; c < full.outerSize(); ++c) {
            SparseReal::InnerIterator a(full, c), b(P, c);
            for (; a && b; ++a, ++b) {
                EXPECT_EQ(a.row(), b.row()) << "column " << c;
                EXPECT_EQ(a.value(), b.value()) << "entry " << a.row() << ", " << c;
            }
            EXPECT_FALSE(a || b) << "column " << c;
        }
    }
}

// The factor reduces one element's B a block of rows at a time: more
// frequencies than a block, so that several reductions stack, must still
// give R^T R = B^T B plus the ridge on the diagonal, and the norms of B's
// columns.
TYPED_TEST(ResponseChange, FactorSquaresToTheObjectivePlusTheRidge) {
    constexpr bool real = TypeParam::real, feedthrough = TypeParam::feedthrough;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(-1, 1);
    const std::vector<Complex> poles = poles_for(real);
    std::vector<double> frequencies(700);
    for (double& f : frequencies) f = 4 * uniform(rng);
    PoleMatrices one;
    one.rows = one.columns = 1;
    SparseReal B;
    ASSERT_TRUE((response_change_matrix<real, feedthrough>(frequencies, poles, one, B, 1.3)));
    const Eigen::MatrixXd dense(B);
    const Eigen::MatrixXd normal = dense.transpose() * dense;
    const Eigen::VectorXd norms = dense.colwise().norm().transpose();
    for (double ridge : {0.0, 1e-3}) {
        Eigen::MatrixXd R;
        Eigen::VectorXd column_norms;
        ASSERT_TRUE((response_change_factor<real, feedthrough>(frequencies, poles, 1.3, ridge, R, column_norms)));
        ASSERT_EQ(R.rows(), dense.cols());
        ASSERT_EQ(R.cols(), dense.cols());
        EXPECT_TRUE(R.isUpperTriangular());
        const Eigen::MatrixXd expected = normal + Eigen::MatrixXd((ridge * norms).array().square().matrix().asDiagonal());
        EXPECT_LT((R.transpose() * R - expected).norm(), 1e-10 * expected.norm()) << ridge;
        EXPECT_LT((column_norms - norms).norm(), 1e-12 * norms.norm()) << ridge;
    }

    // Two equal poles give two equal columns: only the ridge keeps R regular.
    std::vector<Complex> twice{{-1, 0}, {-1, 0}};
    Eigen::MatrixXd R;
    Eigen::VectorXd column_norms;
    if (!real) twice = {{-1, 2}, {-1, 2}};
    EXPECT_TRUE((response_change_factor<real, feedthrough>(frequencies, twice, 1.3, 1e-6, R, column_norms)));
}

TEST(ResponseChange, FactorRefusesARealSystemWithoutPairs) {
    Eigen::MatrixXd R = Eigen::MatrixXd::Ones(2, 2);
    Eigen::VectorXd column_norms;
    EXPECT_FALSE((response_change_factor<true, false>({1.0, 2.0}, {{-1, 1}}, 1.0, 1e-6, R, column_norms)));
    EXPECT_EQ(R.size(), 0);
}

TYPED_TEST(ResponseChange, WithoutFrequenciesHasNoRowsAndAZeroObjective) {
    constexpr bool real = TypeParam::real, feedthrough = TypeParam::feedthrough;
    const std::vector<Complex> poles = poles_for(real);
    PoleMatrices sizes;
    sizes.rows = 2;
    sizes.columns = 2;
    SparseReal B;
    ASSERT_TRUE((response_change_matrix<real, feedthrough>({}, poles, sizes, B, 1.0)));
    EXPECT_EQ(B.rows(), 0);
    const SparseReal P = SparseReal(B.transpose()) * B;
    EXPECT_EQ(P.rows(), B.cols());
    EXPECT_EQ(P.nonZeros(), 0);
}

TEST(ResponseChange, RealConstantTermColumnsTouchOnlyTheRealRow) {
    const std::vector<Complex> poles = poles_for(true);
    PoleMatrices sizes;
    sizes.rows = 2;
    sizes.columns = 2;
    const uint64_t E = 4, N = poles.size();
    const std::vector<double> frequencies{0.1, 0.2, 0.7};
    SparseReal B;
    ASSERT_TRUE((response_change_matrix<true, true>(frequencies, poles, sizes, B, 1.0)));
    for (uint64_t e = 0; e < E; ++e) {
        const Eigen::Index column = Eigen::Index(E * N + e);
        ASSERT_EQ(B.col(column).nonZeros(), Eigen::Index(frequencies.size()));
        for (SparseReal::InnerIterator it(B, column); it; ++it) {
            EXPECT_EQ(uint64_t(it.row()) % (2 * E), e);
            EXPECT_EQ(it.value(), 1.0);
        }
    }
}

// Entries that happen to be 0 keep their place, so that every frequency
// contributes the same pattern.
TEST(ResponseChange, StoresEntriesThatAreZero) {
    // At s = 0 the pole -1 gives a = 1/(0 + 1) = 1 with no imaginary part.
    PoleMatrices sizes;
    sizes.rows = 1;
    sizes.columns = 1;
    SparseReal B;
    ASSERT_TRUE((response_change_matrix<false, false>({0.0}, {{-1, 0}}, sizes, B, 1.0)));
    EXPECT_EQ(B.nonZeros(), 4);
    EXPECT_EQ(B.coeff(1, 0), 0.0);
    EXPECT_EQ(B.coeff(0, 0), 1.0);
}

TEST(ResponseChange, RealSystemRefusesPolesNotClosedUnderConjugation) {
    PoleMatrices sizes;
    sizes.rows = 1;
    sizes.columns = 1;
    SparseReal B;
    struct Case {
        std::vector<Complex> poles;
        bool closed;
    } cases[] = {
        {{{-1, 2}, {-1, -2}}, true},
        {{{-1, -2}, {-3, 0}, {-1, 2}}, true},
        {{{-1, 2}, {-1, 2}, {-1, -2}, {-1, -2}}, true},
        {{{-1, 2}}, false},
        {{{-1, 2}, {-1, 2}, {-1, -2}}, false},
        {{{-1, 2}, {-1.5, -2}}, false},
        {{{-1, std::nan("")}, {-1, std::nan("")}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((response_change_matrix<true, false>({1.0}, c.poles, sizes, B, 1.0)), c.closed);
        EXPECT_EQ(B.cols(), c.closed ? Eigen::Index(c.poles.size()) : 0);
        // The complex layout has a place for every pole, paired or not.
        EXPECT_TRUE((response_change_matrix<false, false>({1.0}, c.poles, sizes, B, 1.0)));
    }
}

TEST(ResponseChange, ConjugatePartnersPairRepeatedPolesOneToOne) {
    std::vector<uint64_t> partners;
    ASSERT_TRUE(conjugate_partners({{-1, 2}, {-1, 2}, {-4, 0}, {-1, -2}, {-1, -2}}, partners));
    EXPECT_EQ(partners, (std::vector<uint64_t>{3, 4, 2, 0, 1}));
}

TEST(OsqpConversion, CopiesStoredEntriesColumnByColumnWithEmptyColumns) {
    SparseReal S(3, 4);
    S.insert(2, 0) = 1.5;
    S.insert(0, 2) = -2;
    S.insert(1, 2) = 0;  // stored zero stays
    // Left uncompressed on purpose: the conversion must not rely on packing.
    ASSERT_FALSE(S.isCompressed());
    const osqp::CscMatrix c = to_osqp_csc(S);
    EXPECT_EQ(c.m, 3);
    EXPECT_EQ(c.n, 4);
    EXPECT_EQ(c.p, (std::vector<osqp::Int>{0, 1, 1, 3, 3}));
    EXPECT_EQ(c.i, (std::vector<osqp::Int>{2, 0, 1}));
    EXPECT_EQ(c.x, (std::vector<double>{1.5, -2, 0}));
}

TEST(SolveQp, ActiveConstraintAndUnconstrainedOptimum) {
    // min 0.5 (x0^2 + x1^2) subject to x0 + x1 <= -1: the projection of 0.
    const SparseReal P = from_dense(Eigen::MatrixXd::Identity(2, 2));
    const SparseReal A = from_dense((Eigen::MatrixXd(1, 2) << 1, 1).finished());
    std::vector<double> x;
    ASSERT_EQ(solve_qp(P, {0, 0}, A, {-INFINITY}, {-1}, x), 0);
    ASSERT_EQ(x.size(), 2u);
    EXPECT_NEAR(x[0], -0.5, 1e-8);
    EXPECT_NEAR(x[1], -0.5, 1e-8);

    // No constraint rows at all: min 0.5 x'Px + q'x with P coupling both
    // variables (both triangles given), optimum -P^-1 q = (1, -1).
    const SparseReal coupled = from_dense((Eigen::MatrixXd(2, 2) << 2, 1, 1, 2).finished());
    ASSERT_EQ(solve_qp(coupled, {-1, 1}, SparseReal(0, 2), {}, {}, x), 0);
    EXPECT_NEAR(x[0], 1, 1e-8);
    EXPECT_NEAR(x[1], -1, 1e-8);
}

TEST(SolveQp, ObjectiveBoundedByZeroIsSolvedAlongANearlyFreeDirection) {
    // x1 costs almost nothing and must travel far: the solver's iterates
    // then move along a direction that P barely sees, which it would take
    // for an unbounded program. With q = 0 the objective cannot fall below
    // 0, so this program has its solution x = (0, -far).
    const SparseReal P = from_dense((Eigen::MatrixXd(2, 2) << 1, 0, 0, 1e-8).finished());
    const SparseReal A = from_dense((Eigen::MatrixXd(1, 2) << 0, 1).finished());
    std::vector<double> x;
    for (double far : {1e2, 1e4, 1e6}) {
        ASSERT_EQ(solve_qp(P, {0, 0}, A, {-INFINITY}, {-far}, x), 0) << far;
        EXPECT_NEAR(x[0], 0, 1e-6);
        EXPECT_NEAR(x[1], -far, 1e-6 * far);
    }

    // A linear term that falls without end along x1 is unbounded indeed.
    const SparseReal singular = from_dense((Eigen::MatrixXd(2, 2) << 1, 0, 0, 0).finished());
    EXPECT_EQ(solve_qp(singular, {0, 1}, A, {-INFINITY}, {-1}, x), -osqp::dual_infeasible);
}

TEST(SolveQp, InfeasibleProgramIsAFailureAndLeavesTheSolutionAlone) {
    // x0 <= -1 and x0 >= 1 at once.
    const SparseReal P = from_dense(Eigen::MatrixXd::Identity(1, 1));
    const SparseReal A = from_dense((Eigen::MatrixXd(2, 1) << 1, -1).finished());
    std::vector<double> x{42};
    EXPECT_EQ(solve_qp(P, {0}, A, {-INFINITY, -INFINITY}, {-1, -1}, x), -osqp::primal_infeasible);
    EXPECT_EQ(x, std::vector<double>{42});
}

TEST(SolveQp, MalformedDataIsRefusedBySetup) {
    const SparseReal P = from_dense(Eigen::MatrixXd::Identity(2, 2));
    std::vector<double> x;
    // Bounds of the wrong length; a NaN in the objective.
    EXPECT_EQ(solve_qp(P, {0, 0}, SparseReal(1, 2), {}, {}, x), osqp::data_validation_error);
    const SparseReal bad = from_dense((Eigen::MatrixXd(2, 2) << std::nan(""), 0, 0, 1).finished());
    EXPECT_EQ(solve_qp(bad, {0, 0}, SparseReal(0, 2), {}, {}, x), osqp::data_validation_error);
    EXPECT_TRUE(x.empty());
}
