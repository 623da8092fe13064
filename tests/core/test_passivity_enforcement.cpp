// Passivity enforcement of pole-residue models by residue correction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "circuit/PassivityEnforcement.hpp"
#include "circuit/PassivityTest.hpp"
#include "circuit/PoleResidueMatrix.hpp"

using namespace zelk;
using Complex = std::complex<double>;
using Grid = std::vector<std::vector<Complex>>;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct Model {
    std::vector<Complex> poles;
    Grid grid;  // rows x columns cells, row-major; residues then the constant term
    uint64_t rows = 0;
    uint64_t columns = 0;
    double h = 1;
};

Eigen::MatrixXcd response(const Model& m, double f) {
    const Complex s(0, -f * m.h);
    Eigen::MatrixXcd H(Eigen::Index(m.rows), Eigen::Index(m.columns));
    const uint64_t N = m.poles.size();
    for (uint64_t r = 0; r < m.rows; ++r)
        for (uint64_t c = 0; c < m.columns; ++c) {
            const std::vector<Complex>& cell = m.grid[r * m.columns + c];
            Complex v = cell[N];
            for (uint64_t j = 0; j < N; ++j) v += cell[j] / (s - m.poles[j]);
            H(Eigen::Index(r), Eigen::Index(c)) = v;
        }
    return H;
}

// Largest singular value over a dense sweep of [f0, f1], an independent look
// at what the Hamiltonian test decides.
double peak_gain(const Model& m, double f0, double f1, int samples = 4001) {
    double peak = 0;
    for (int k = 0; k < samples; ++k) {
        const double f = f0 + (f1 - f0) * k / (samples - 1);
        peak = std::max(peak, Eigen::JacobiSVD<Eigen::MatrixXcd>(response(m, f)).singularValues()[0]);
    }
    return peak;
}

bool passive(const Model& m) { return check_passivity(m.poles, m.grid, m.columns, m.rows, m.h); }

// Residues scaled so that the sampled peak gain over [-span, span] is close
// to `peak` (the constant term stays, hence a few rounds).
void scale_to_peak(Model& m, double peak, double span) {
    for (int round = 0; round < 4; ++round) {
        const double factor = peak / peak_gain(m, -span, span, 20001);
        for (std::vector<Complex>& cell : m.grid)
            for (uint64_t j = 0; j < m.poles.size(); ++j) cell[j] *= factor;
    }
}

// 2 x 2, three poles without conjugate symmetry, complex residues and a
// small complex constant term; its gain peaks a few percent above 1.
Model complex_model() {
    Model m;
    m.rows = 2;
    m.columns = 2;
    m.poles = {{-0.2, 1.0}, {-0.3, -2.5}, {-1.0, 0.5}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    m.grid.assign(4, std::vector<Complex>(4));
    for (std::vector<Complex>& cell : m.grid) {
        for (uint64_t j = 0; j < 3; ++j) cell[j] = {u(rng), u(rng)};
        cell[3] = Complex(u(rng), u(rng)) * 0.05;
    }
    scale_to_peak(m, 1.04, 6);
    return m;
}

// 2 x 2 real system: a conjugate pair around a real pole, real constant term.
Model real_model() {
    Model m;
    m.rows = 2;
    m.columns = 2;
    m.poles = {{-0.15, 1.5}, {-0.8, 0}, {-0.15, -1.5}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    m.grid.assign(4, std::vector<Complex>(4));
    for (std::vector<Complex>& cell : m.grid) {
        cell[0] = {u(rng), u(rng)};
        cell[2] = std::conj(cell[0]);
        cell[1] = u(rng);
        cell[3] = 0.1 * u(rng);
    }
    scale_to_peak(m, 1.04, 6);
    return m;
}

std::vector<double> sweep(double f0, double f1, int count) {
    std::vector<double> f(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) f[size_t(k)] = f0 + (f1 - f0) * k / (count - 1);
    return f;
}

template <bool Real, bool Feedthrough>
double enforce(Model& m, const std::vector<double>& frequencies, uint64_t max_iterations = 20,
               double feedthrough_margin = 1e-6, double frequency_margin = 1e-4) {
    return enforce_passivity_qp<Real, Feedthrough>(m.poles, m.grid, m.columns, m.rows, frequencies, max_iterations,
                                                   m.h, feedthrough_margin, frequency_margin);
}

double rms_change(const Model& a, const Model& b, const std::vector<double>& frequencies) {
    double sum = 0;
    for (double f : frequencies) sum += (response(a, f) - response(b, f)).squaredNorm();
    return std::sqrt(sum / double(2 * a.rows * a.columns * frequencies.size()));
}

}  // namespace

TEST(ViolatingBandMidpoints, InteriorBandsWithACountOnly) {
    struct Case {
        std::vector<double> crossings;
        std::vector<uint64_t> counts;
        std::vector<double> expected;
    } cases[] = {
        {{}, {0}, {}},
        {{1}, {1, 0}, {}},  // only outer bands
        {{1, 3}, {0, 1, 0}, {2}},
        {{1, 3, 4, 8}, {0, 1, 0, 2, 0}, {2, 6}},
        {{-4, -2, 1}, {1, 2, 0, 1}, {-3}},
    };
    std::vector<double> midpoints{99};
    for (const Case& c : cases) {
        violating_band_midpoints(c.crossings, c.counts, midpoints);
        EXPECT_EQ(midpoints, c.expected);
    }
}

// The main path of every variant: a mildly non-passive model comes back
// passive, by the Hamiltonian test and by sampling at positive and negative
// frequencies, with a small change of its response; the result reports
// success exactly when the model is passive.
namespace {
template <bool R, bool F>
struct Variant {
    static constexpr bool real = R;
    static constexpr bool feedthrough = F;
};
}  // namespace

template <typename V>
class EnforcesMildViolation : public ::testing::Test {};
using Variants = ::testing::Types<Variant<false, false>, Variant<false, true>, Variant<true, false>, Variant<true, true>>;
TYPED_TEST_SUITE(EnforcesMildViolation, Variants);

TYPED_TEST(EnforcesMildViolation, ComesBackPassiveWithASmallChange) {
    constexpr bool real = TypeParam::real, feedthrough = TypeParam::feedthrough;
    // The complex variants also take the real model; the real ones only it.
    std::vector<Model> models{real_model()};
    if (!real) models.push_back(complex_model());
    const std::vector<double> frequencies = sweep(-3, 3, 121);
    for (const Model& original : models) {
        ASSERT_FALSE(passive(original));
        ASSERT_GT(peak_gain(original, -6, 6), 1.02);
        Model m = original;
        const double result = enforce<real, feedthrough>(m, frequencies);
        ASSERT_TRUE(std::isfinite(result));
        EXPECT_GT(result, 0);
        EXPECT_TRUE(passive(m));
        EXPECT_LT(peak_gain(m, -6, 6), 1.0);
        EXPECT_LT(peak_gain(m, -200, 200, 8001), 1.0);
        // A correction of a few percent of the response, not a rebuilt model.
        EXPECT_LT(rms_change(original, m, frequencies), 0.05);
        EXPECT_EQ(m.poles, original.poles);
        for (const std::vector<Complex>& cell : m.grid) ASSERT_EQ(cell.size(), m.poles.size() + 1);
        if (real) {
            for (const std::vector<Complex>& cell : m.grid) {
                EXPECT_EQ(cell[2], std::conj(cell[0]));
                EXPECT_EQ(cell[1].imag(), 0);
                EXPECT_EQ(cell[3].imag(), 0);
            }
        }
        if (!feedthrough)
            for (size_t e = 0; e < m.grid.size(); ++e) EXPECT_EQ(m.grid[e].back(), original.grid[e].back());
    }
}

// The same model with frequencies in other units (scaling 2 pi): poles and
// residues grow or shrink by the unit. The program must not lose the
// correction to the size of the numbers.
TEST(PassivityEnforcement, CorrectionDoesNotDependOnTheFrequencyUnit) {
    Model base = complex_model();
    const std::vector<double> base_frequencies = sweep(-3, 3, 121);
    const double reference = enforce<false, false>(base, base_frequencies);
    ASSERT_TRUE(std::isfinite(reference));
    for (double unit : {1e-4, 1e6}) {
        Model m = complex_model();
        m.h = 2 * M_PI;
        for (Complex& p : m.poles) p *= unit;
        for (std::vector<Complex>& cell : m.grid)
            for (uint64_t j = 0; j < m.poles.size(); ++j) cell[j] *= unit;
        std::vector<double> frequencies = base_frequencies;
        for (double& f : frequencies) f *= unit / m.h;
        ASSERT_FALSE(passive(m)) << unit;

        const double result = enforce<false, false>(m, frequencies);
        ASSERT_TRUE(std::isfinite(result)) << unit;
        EXPECT_TRUE(passive(m)) << unit;
        EXPECT_LT(peak_gain(m, -6 * unit / m.h, 6 * unit / m.h), 1.0) << unit;
        EXPECT_NEAR(result, reference, 0.05 * reference) << unit;
    }
}

TEST(PassivityEnforcement, ConstantTermAboveOneIsCorrectedThroughItsOwnRows) {
    // |D| = 1.02 at both ends of the frequency axis; only the constant term
    // can lower the gain there.
    Model m;
    m.rows = m.columns = 1;
    m.poles = {{-1, 0}};
    m.grid = {{0.1, 1.02}};
    ASSERT_FALSE(passive(m));
    Model copy = m;
    EXPECT_TRUE(std::isfinite(enforce<false, true>(m, sweep(0, 5, 51))));
    EXPECT_TRUE(passive(m));
    EXPECT_LT(std::abs(m.grid[0][1]), 1.0);
    EXPECT_TRUE(std::isfinite(enforce<true, true>(copy, sweep(0, 5, 51))));
    EXPECT_TRUE(passive(copy));
    EXPECT_EQ(copy.grid[0][1].imag(), 0);
}

TEST(PassivityEnforcement, ConstantTermOfExactlyOneIsNudgedBelowTheLimit) {
    Model m;
    m.rows = m.columns = 1;
    m.grid = {{1.0}};
    EXPECT_EQ((enforce<false, true>(m, {1.0})), 0);
    EXPECT_EQ(m.grid[0][0], Complex(1 - 1e-6));

    // Without feedthrough the constant term is fixed: fine alone, fatal with a pole.
    m.grid = {{1.0}};
    EXPECT_EQ((enforce<false, false>(m, {1.0})), 0);
    EXPECT_EQ(m.grid[0][0], Complex(1));
    m.poles = {{-1, 0}};
    m.grid = {{0.01, 1.0}};
    EXPECT_EQ((enforce<false, false>(m, {1.0})), inf);
    EXPECT_EQ(m.grid[0], (std::vector<Complex>{0.01, 1.0}));
}

TEST(PassivityEnforcement, PassiveModelIsOnlyStabilised) {
    Model m;
    m.rows = m.columns = 1;
    m.poles = {{1, 0}, {2, 3}};
    m.grid = {{0.2, Complex(0, 0.1), 0.3}};
    const Grid before = m.grid;
    EXPECT_EQ((enforce<false, false>(m, {0.5, 1})), 0);
    EXPECT_EQ(m.poles, (std::vector<Complex>{{-1, 0}, {-2, 3}}));
    EXPECT_EQ(m.grid, before);
}

TEST(PassivityEnforcement, NoElementsChangeNothing) {
    std::vector<Complex> poles{{1e9, 2e9}};
    Grid grid;
    EXPECT_EQ((enforce_passivity_qp<false, false>(poles, grid, 0, 3, {1.0}, 20, 1, 1e-6, 1e-4)), 0);
    EXPECT_EQ((enforce_passivity_qp<true, true>(poles, grid, 2, 0, {1.0}, 20, 1, 1e-6, 1e-4)), 0);
    EXPECT_EQ(poles[0], Complex(1e9, 2e9));
}

// Every way of giving up keeps the poles stabilised and the residues as they
// were before the call.
TEST(PassivityEnforcement, GivingUpLeavesTheResiduesAsBefore) {
    struct Case {
        const char* what;
        Model model;
        std::vector<double> frequencies;
        double frequency_margin;
    };
    Model contractive_fails = complex_model();
    Model big_constant;
    big_constant.rows = big_constant.columns = 1;
    big_constant.poles = {{0.5, 1}};
    big_constant.grid = {{0.1, 1.5}};
    Model nan_residue = complex_model();
    nan_residue.grid[1][0] = Complex(std::nan(""), 0);
    Model bad_cells = complex_model();
    bad_cells.grid[2].pop_back();
    Model bad_scaling = complex_model();
    bad_scaling.h = 0;
    std::vector<Case> cases{
        {"constant term not contractive", big_constant, {1.0}, 1e-4},
        {"bounds the program refuses", contractive_fails, sweep(-3, 3, 61), std::nan("")},
        {"NaN residue", nan_residue, {1.0}, 1e-4},
        {"cell of the wrong length", bad_cells, {1.0}, 1e-4},
        {"no frequencies", complex_model(), {}, 1e-4},
        {"NaN frequency", complex_model(), {1.0, std::nan("")}, 1e-4},
        {"scaling not positive", bad_scaling, {1.0}, 1e-4},
    };
    for (Case& c : cases) {
        const Grid before = c.model.grid;
        std::vector<Complex> stable = c.model.poles;
        for (Complex& p : stable) p = {-std::fabs(p.real()), p.imag()};
        EXPECT_EQ((enforce<false, false>(c.model, c.frequencies, 20, 1e-6, c.frequency_margin)), inf) << c.what;
        for (size_t e = 0; e < before.size(); ++e) {
            ASSERT_EQ(c.model.grid[e].size(), before[e].size()) << c.what;
            for (size_t j = 0; j < before[e].size(); ++j)
                EXPECT_TRUE(c.model.grid[e][j] == before[e][j] || std::isnan(before[e][j].real())) << c.what;
        }
        EXPECT_EQ(c.model.poles, stable) << c.what;
    }
}

TEST(PassivityEnforcement, RealSystemNeedsConjugatePairs) {
    Model m = complex_model();
    m.poles[0] = {0.2, 1.0};  // no partner anywhere, and unstable
    const Grid before = m.grid;
    EXPECT_EQ((enforce<true, false>(m, sweep(-3, 3, 61))), inf);
    EXPECT_EQ(m.grid, before);
    EXPECT_EQ(m.poles[0], Complex(-0.2, 1.0));
}

TEST(PassivityEnforcement, IterationLimitKeepsTheCorrectionsMade) {
    const Model original = complex_model();
    const std::vector<double> frequencies = sweep(-3, 3, 121);

    Model none = original;
    EXPECT_EQ((enforce<false, false>(none, frequencies, 0)), inf);
    EXPECT_EQ(none.grid, original.grid);

    // One correction, then the verdict of the test on its outcome.
    Model one = original;
    const double result = enforce<false, false>(one, frequencies, 1);
    EXPECT_NE(one.grid, original.grid);
    EXPECT_EQ(std::isfinite(result), passive(one));
    EXPECT_LE(peak_gain(one, -6, 6), peak_gain(original, -6, 6));
}

// The matrix side: the residue map goes through the dense array and back.
TEST(PoleResidueMatrixEnforcement, EmptyMatrixChangesNothingNotEvenThePoles) {
    PoleResidueMatrix m(1.0);
    m.poles = {{1e9, 2e9}};
    EXPECT_EQ(m.enforce_passivity(false, false, {1.0}, 20, 1e-6, 1e-4), 0);
    EXPECT_EQ(m.poles[0], Complex(1e9, 2e9));
    EXPECT_TRUE(m.residues.empty());
}

TEST(PoleResidueMatrixEnforcement, ConstantAboveOneKeepsResiduesButStabilisesPoles) {
    PoleResidueMatrix m(1.0);
    m.poles = {{1e9, 2e9}};
    m.residues[{"a@0", "b@0"}] = {0.25, 1.5};
    EXPECT_FALSE(m.is_passive());
    EXPECT_EQ(m.enforce_passivity(false, false, {1.0, 2.0}, 20, 1e-6, 1e-4), inf);
    EXPECT_EQ(m.poles[0], Complex(-1e9, 2e9));
    EXPECT_EQ(m.residues.size(), 1u);
    EXPECT_EQ(m.residues.at({"a@0", "b@0"}), (ComplexVector{0.25, 1.5}));
}

// Three of the four elements of a 2 x 2 model: enforced as the full matrix,
// the missing element comes back as a stored (corrected) element, and the
// verdict of the matrix's own test follows the result.
TEST(PoleResidueMatrixEnforcement, MissingElementIsAddedAndTheVerdictAgrees) {
    Model model = complex_model();
    model.grid[2].assign(model.poles.size() + 1, Complex(0));
    scale_to_peak(model, 1.04, 6);
    for (bool feedthrough : {false, true}) {
        PoleResidueMatrix m(model.h);
        m.poles = model.poles;
        m.residues[{"a@0", "a@0"}] = model.grid[0];
        m.residues[{"a@0", "b@0"}] = model.grid[1];
        m.residues[{"b@0", "b@0"}] = model.grid[3];
        ASSERT_FALSE(m.is_passive());
        const double result = m.enforce_passivity(false, feedthrough, sweep(-3, 3, 61), 20, 1e-6, 1e-4);
        EXPECT_TRUE(std::isfinite(result));
        EXPECT_TRUE(m.is_passive());
        ASSERT_EQ(m.residues.size(), 4u);
        EXPECT_EQ(m.residues.at({"b@0", "a@0"}).size(), model.poles.size() + 1);
        for (const auto& [key, values] : m.residues) EXPECT_EQ(values.size(), model.poles.size() + 1);
    }
}
