// Hamiltonian eigenvalues and passivity bands of pole-residue models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "circuit/PassivityTest.hpp"

using namespace zelk;
using Complex = std::complex<double>;
using Grid = std::vector<std::vector<Complex>>;

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

}  // namespace

// |H| = |r| / |s + 1| on the axis: with r = 3 it exceeds 1 between
// y = -sqrt(8) and sqrt(8), where the Hamiltonian's eigenvalues +-i sqrt(8) lie.
TEST(PassivityTest, BandsOfOneViolatingResonance) {
    const std::vector<Complex> poles{-1.0};
    const PoleMatrices matrices = pole_matrices(1, Grid{{3.0, 0.0}}, 1, 1);
    std::vector<Complex> eigenvalues;
    ASSERT_TRUE(hamiltonian_eigenvalues(poles, matrices, eigenvalues));
    ASSERT_EQ(eigenvalues.size(), 2u);
    EXPECT_NEAR(eigenvalues[0].imag(), std::sqrt(8.0), 1e-12);
    EXPECT_NEAR(eigenvalues[1].imag(), -std::sqrt(8.0), 1e-12);
    EXPECT_NEAR(eigenvalues[0].real(), 0.0, 1e-12);

    std::vector<double> crossings{99.0};
    std::vector<uint64_t> counts{99};
    EXPECT_EQ(passivity_bands(poles, matrices, eigenvalues, crossings, counts, two_pi), 1u);
    ASSERT_EQ(crossings.size(), 2u);
    EXPECT_NEAR(crossings[0], -std::sqrt(8.0) / two_pi, 1e-12);
    EXPECT_NEAR(crossings[1], std::sqrt(8.0) / two_pi, 1e-12);
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_FALSE(check_passivity(poles, Grid{{3.0, 0.0}}, 1, 1, two_pi));
    EXPECT_TRUE(check_passivity(poles, Grid{{0.5, 0.0}}, 1, 1, two_pi));
}

TEST(PassivityTest, EigenvaluesSortByImaginaryThenRealPart) {
    // Two ports, two resonances: the eigenvalues come in pairs lambda and
    // -conj(lambda), which share the imaginary part.
    const std::vector<Complex> poles{{-0.2, 3.0}, {-0.1, -1.0}};
    const Grid grid{{{0.1, 0.05}, {0.05, 0}, {0.1, 0}},
                    {{0.02, 0}, {0.01, 0.01}, {0.2, 0}},
                    {{0.02, 0}, {0.01, 0.01}, {0.2, 0}},
                    {{0.1, -0.05}, {0.05, 0}, {-0.1, 0}}};
    std::vector<Complex> eigenvalues(3, Complex(7, 7));
    ASSERT_TRUE(hamiltonian_eigenvalues(poles, pole_matrices(2, grid, 2, 2), eigenvalues));
    ASSERT_EQ(eigenvalues.size(), 8u);
    for (size_t k = 0; k + 1 < eigenvalues.size(); ++k) {
        const Complex a = eigenvalues[k], b = eigenvalues[k + 1];
        EXPECT_TRUE(a.imag() > b.imag() || (a.imag() == b.imag() && a.real() >= b.real())) << k;
    }
}

TEST(PassivityTest, ConstantTermAtTheLimit) {
    // No poles: only singular values above 1 fail.
    EXPECT_TRUE(check_passivity({}, Grid{{1.0}}, 1, 1, two_pi));
    EXPECT_FALSE(check_passivity({}, Grid{{1.5}}, 1, 1, two_pi));
    // With a pole the value 1 counts at both ends of the axis; the
    // Hamiltonian would need I - D^H D inverted and is not formed.
    EXPECT_FALSE(check_passivity({-1.0}, Grid{{0.0, 1.0}}, 1, 1, two_pi));
    const std::vector<Complex> poles{-1.0};
    std::vector<Complex> eigenvalues{1.0};
    EXPECT_FALSE(hamiltonian_eigenvalues(poles, pole_matrices(1, Grid{{0.0, 1.0}}, 1, 1), eigenvalues));
    EXPECT_TRUE(eigenvalues.empty());
    std::vector<double> crossings;
    std::vector<uint64_t> counts;
    EXPECT_EQ(passivity_bands(poles, pole_matrices(1, Grid{{0.0, 1.0}}, 1, 1), eigenvalues, crossings, counts, two_pi),
              1u);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1}));
}

TEST(PassivityTest, DegenerateModels) {
    EXPECT_TRUE(check_passivity({-1.0}, {}, 0, 3, two_pi));
    EXPECT_TRUE(check_passivity({-1.0}, {}, 3, 0, two_pi));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(check_passivity({-1.0}, Grid{{nan, 0.0}}, 1, 1, two_pi));
    EXPECT_FALSE(check_passivity({Complex(-1.0, inf)}, Grid{{0.5, 0.0}}, 1, 1, two_pi));
    EXPECT_FALSE(check_passivity({}, Grid{{nan}}, 1, 1, two_pi));
}
