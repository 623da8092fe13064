// Hamiltonian eigenvalues and passivity bands of pole-residue models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "circuit/PassivityTest.hpp"
#include "circuit/ResponseSampler.hpp"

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

    // A test point on a pole of the axis: an infinite value counts.
    const std::vector<Complex> on_axis{{0, -2}};
    std::vector<double> crossings;
    std::vector<uint64_t> counts;
    EXPECT_EQ(passivity_bands(on_axis, pole_matrices(1, Grid{{0.1, 0.0}}, 1, 1), {{0, 0}, {0, -4}}, crossings,
                              counts, 1.0),
              1u);
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 1, 0}));
    EXPECT_EQ(crossings, (std::vector<double>{-0.0, 4.0}));
}

namespace {

struct ReciprocalModel {
    std::vector<Complex> upper_poles;       // one of each conjugate pair, then real poles
    std::vector<Complex> s11, s12, s22;  // residue per upper pole, in units of w
    double d11, d12, d22;
    std::vector<std::pair<double, double>> bands;  // violations at f >= 0, Hz
};

// Violating intervals at f >= 0, touching ones merged.
std::vector<std::pair<double, double>> violations(const std::vector<double>& crossings,
                                                  const std::vector<uint64_t>& counts) {
    std::vector<std::pair<double, double>> out;
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t b = 0; b < counts.size(); ++b) {
        double start = b == 0 ? -inf : crossings[b - 1], stop = b == crossings.size() ? inf : crossings[b];
        if (counts[b] == 0 || stop <= 0) continue;
        start = std::max(start, 0.0);
        if (!out.empty() && out.back().second == start)
            out.back().second = stop;
        else
            out.emplace_back(start, stop);
    }
    return out;
}

}  // namespace

// Reference bands from scikit-rf's half-size test matrix on the same real,
// reciprocal models (its adjacent bands merged).
TEST(PassivityTest, ViolationBandsAgreeWithAnIndependentTest) {
    const double w = two_pi * 1e9;
    // Residues of the complex poles all have an imaginary part: scikit-rf
    // tells the kind of a pole by its residue.
    const ReciprocalModel models[] = {
        {{{-0.1, 1}, {-0.2, 2.5}, {-1.0, 0}},
         {{0.12, 0.05}, {0.3, -0.1}, {0.4, 0}},
         {{0.05, 0.01}, {0.1, 0.1}, {-0.2, 0}},
         {{0.1, -0.02}, {0.2, 0.05}, {0.3, 0}},
         0.1, 0.2, -0.1,
         {{848231875.6575285, 1203260992.0534728}, {2163672568.3663692, 3034950295.5973616}}},
        {{{-0.05, 1}, {-0.3, 3}},
         {{0.08, 0.01}, {0.5, 0.2}},
         {{0.01, 0.02}, {0.2, -0.03}},
         {{0.07, 0.01}, {-0.4, 0.1}},
         0.3, 0.0, 0.3,
         {{908997552.4526134, 1095421772.82708}, {2528739268.1890216, 3754681190.2594576}}},
    };
    for (const ReciprocalModel& model : models) {
        std::vector<Complex> poles;
        Grid grid(4);
        const std::vector<Complex>* elements[4] = {&model.s11, &model.s12, &model.s12, &model.s22};
        for (size_t k = 0; k < model.upper_poles.size(); ++k) {
            const Complex p = model.upper_poles[k] * w;
            poles.push_back(p);
            for (int e = 0; e < 4; ++e) grid[e].push_back((*elements[e])[k] * w);
            if (p.imag() == 0) continue;
            poles.push_back(std::conj(p));
            for (int e = 0; e < 4; ++e) grid[e].push_back(std::conj((*elements[e])[k]) * w);
        }
        const double constants[4] = {model.d11, model.d12, model.d12, model.d22};
        for (int e = 0; e < 4; ++e) grid[e].push_back(constants[e]);

        const PoleMatrices matrices = pole_matrices(poles.size(), grid, 2, 2);
        std::vector<Complex> eigenvalues;
        ASSERT_TRUE(hamiltonian_eigenvalues(poles, matrices, eigenvalues));
        std::vector<double> crossings;
        std::vector<uint64_t> counts;
        EXPECT_GT(passivity_bands(poles, matrices, eigenvalues, crossings, counts, two_pi), 0u);
        EXPECT_TRUE(std::is_sorted(crossings.begin(), crossings.end()));
        EXPECT_FALSE(check_passivity(poles, grid, 2, 2, two_pi));
        const auto bands = violations(crossings, counts);
        ASSERT_EQ(bands.size(), model.bands.size()) << &model - models;
        for (size_t b = 0; b < bands.size(); ++b) {
            EXPECT_NEAR(bands[b].first, model.bands[b].first, 1e-6 * model.bands[b].second);
            EXPECT_NEAR(bands[b].second, model.bands[b].second, 1e-6 * model.bands[b].second);
        }
    }
}

// A real model goes through its real realisation; the same model made
// complex by a negligible imaginary constant goes through the complex one.
TEST(PassivityTest, RealAndComplexRealisationsShareTheirEigenvalues) {
    const std::vector<Complex> poles{{-0.3, 2}, {-0.3, -2}, {-1.5, 0}, {-0.1, 0.7}, {-0.1, -0.7}};
    Grid grid = {{{0.4, 0.1}, {0.4, -0.1}, 0.3, {0.05, 0.02}, {0.05, -0.02}, 0.2},
                 {{0.1, 0.3}, {0.1, -0.3}, -0.2, {0.03, 0.0}, {0.03, -0.0}, 0.1},
                 {{0.2, -0.1}, {0.2, 0.1}, 0.1, {0.02, 0.01}, {0.02, -0.01}, -0.3},
                 {{0.3, 0.2}, {0.3, -0.2}, 0.5, {0.04, 0.03}, {0.04, -0.03}, 0.05}};
    std::vector<Complex> real_path, complex_path;
    ASSERT_TRUE(hamiltonian_eigenvalues(poles, pole_matrices(5, grid, 2, 2), real_path));
    grid[3][5] += Complex(0, 1e-300);
    ASSERT_TRUE(hamiltonian_eigenvalues(poles, pole_matrices(5, grid, 2, 2), complex_path));
    ASSERT_EQ(real_path.size(), 20u);
    ASSERT_EQ(complex_path.size(), 20u);
    // The same values; the order of a pair lambda, -conj(lambda) follows
    // rounding in their imaginary parts.
    auto nearest = [](const std::vector<Complex>& values, Complex z) {
        double best = std::numeric_limits<double>::infinity();
        for (Complex v : values) best = std::min(best, std::abs(v - z));
        return best;
    };
    for (size_t k = 0; k < real_path.size(); ++k) {
        EXPECT_LT(nearest(complex_path, real_path[k]), 1e-9) << k;
        EXPECT_LT(nearest(real_path, complex_path[k]), 1e-9) << k;
    }
    // Pairs: the lower pole of a pair listed first is matched as well.
    const std::vector<Complex> swapped{poles[1], poles[0], poles[2], poles[4], poles[3]};
    grid[3][5] = 0.05;
    Grid swapped_grid = grid;
    for (auto& cell : swapped_grid) {
        std::swap(cell[0], cell[1]);
        std::swap(cell[3], cell[4]);
    }
    std::vector<Complex> reordered;
    ASSERT_TRUE(hamiltonian_eigenvalues(swapped, pole_matrices(5, swapped_grid, 2, 2), reordered));
    for (size_t k = 0; k < real_path.size(); ++k) EXPECT_LT(nearest(reordered, real_path[k]), 1e-9) << k;
}

namespace {

// One-port models with h = 1e-9 (poles in GHz), cut from fits of sharp
// resonances: each keeps a conjugate pair of quality factor 1e5 whose peak
// (321, 1.06) the test once missed, beside a pole far above the band (its
// residue 0) or real poles with residues of 1e4 that cancel in the band and
// a constant term of -0.999999. `weak` divides the sharp pair's residues.
struct SharpModel {
    const char* name;
    std::vector<Complex> poles;
    std::vector<Complex> residues;  // then the constant term
    size_t sharp;                   // index of the sharp pole with Im > 0
};

std::vector<SharpModel> sharp_models() {
    const Complex sharp(-1.313667086078052e-05, 2.6273341757288446), r(-0.004162320586031276, -0.0006809426960707292);
    SharpModel far{"far pole",
                   {-115886812.62458321, -541.8675630671489, sharp, std::conj(sharp)},
                   {0.0, -3.936737668125959e-11, r, std::conj(r), 7.349004978219888e-14},
                   2};
    SharpModel cancelling{
        "cancelling",
        {-39715.56351527714,
         {-3.148735660560466, 4.093878066112309},
         {-3.148735660560466, -4.093878066112309},
         -3.9475768147772343,
         -2.414487551203639,
         -2.078441444115442,
         {-0.3811265423052108, 1.1544489401898994},
         {-0.3811265423052108, -1.1544489401898994},
         {-5.500203930378089e-06, 1.1000407867459134},
         {-5.500203930378089e-06, -1.1000407867459134},
         {-0.023461105530555804, 1.0946667792690181},
         {-0.023461105530555804, -1.0946667792690181}},
        {39458.240769216034,
         {0.4201350612972571, 0.21456596877302345},
         {0.4201350612972571, -0.21456596877302345},
         -10.643811323336385,
         26.603052203157052,
         -18.07774074738671,
         {-0.007530858576492479, -0.09967218965358395},
         {-0.007530858576492479, 0.09967218965358395},
         {-6.357847929233795e-07, 5.305424241674258e-07},
         {-6.357847929233795e-07, -5.305424241674258e-07},
         {-0.008907690317903312, 0.022085715327783702},
         {-0.008907690317903312, -0.022085715327783702},
         -0.999999},
        8};
    std::vector<SharpModel> models{far, cancelling};
    for (SharpModel model : {far, cancelling}) {
        // Weak: the pair's peak far below 1 (the rest of either model stays
        // below 1 too); and complex: its partner's residue halved.
        SharpModel weak = model;
        weak.name = "weak";
        weak.residues[model.sharp] /= model.sharp == 2 ? 700.0 : 4.0;
        weak.residues[model.sharp + 1] = std::conj(weak.residues[model.sharp]);
        models.push_back(weak);
        SharpModel complex = model;
        complex.name = "complex";
        complex.residues[model.sharp + 1] *= 0.5;
        models.push_back(complex);
    }
    return models;
}

}  // namespace

// The verdict against a dense sweep within 300 |Re p| of the sharp
// resonance, where the peak of each model stands (elsewhere their response is
// far smaller). The Hamiltonian of these models has entries of 1e8 and more
// beside bands of 1e-2 around the resonance, narrower than the rounding of
// its eigenvalues unless it is balanced; the peaks of the resonances decide
// anyway.
TEST(PassivityTest, SharpResonancesBesideLargeTermsAreJudgedByTheirPeaks) {
    for (const SharpModel& model : sharp_models()) {
        const Grid grid{model.residues};
        const PoleMatrices matrices = pole_matrices(model.poles.size(), grid, 1, 1);
        ResponseSampler sampler(model.poles, matrices, 1e-9);
        const Complex p = model.poles[model.sharp];
        double peak = 0;
        for (int k = -300000; k <= 300000; ++k)
            peak = std::max(peak, sampler.largest(-(p.imag() + 1e-3 * k * p.real()) / 1e-9));
        EXPECT_EQ(check_passivity(model.poles, grid, 1, 1, 1e-9), peak < 1) << model.name << " " << peak;
        EXPECT_GT(std::fabs(peak - 1), 0.02) << model.name;

        // The refined peak of the resonance is the sweep's, or a little above
        // it (between the sweep's points).
        std::vector<double> frequencies, values;
        ASSERT_TRUE(sampler.resonance_peaks(frequencies, values));
        ASSERT_EQ(values.size(), model.poles.size());
        EXPECT_GE(values[model.sharp], peak * (1 - 1e-12)) << model.name;
        EXPECT_LT(values[model.sharp], peak * (1 + 1e-6)) << model.name;
    }
}

// Around a resonance lifted by a constant term its peak leaves the centre;
// the refined peak is the largest value a fine sweep over the sampled span
// (128 |Re p| either side) finds, or a little above it, and stands where
// the sweep finds it.
TEST(ResponseSampler, ResonancePeaksMatchAFineSweep) {
    for (double d : {0.0, 0.3, -0.6}) {
        for (Complex residue : {Complex(0.01, 0.0), Complex(0.004, 0.007), Complex(-0.002, 0.009)}) {
            const std::vector<Complex> poles{{-0.01, 3.0}};
            const PoleMatrices matrices = pole_matrices(1, Grid{{residue, d}}, 1, 1);
            ResponseSampler sampler(poles, matrices, 2.0);
            std::vector<double> frequencies, values;
            ASSERT_TRUE(sampler.resonance_peaks(frequencies, values));
            ASSERT_EQ(values.size(), 1u);
            double peak = 0, at = 0;
            for (int k = -128000; k <= 128000; ++k) {
                const double f = (-3.0 + 0.01 * 1e-3 * k) / 2.0;
                const double value = sampler.largest(f);
                if (value > peak) peak = value, at = f;
            }
            EXPECT_GE(values[0], peak * (1 - 1e-12)) << d << " " << residue;
            EXPECT_LT(values[0], peak * (1 + 1e-6)) << d << " " << residue;
            EXPECT_NEAR(frequencies[0], at, 1e-3 * 0.01 / 2.0) << d << " " << residue;
        }
    }
    // A pole on the axis: its peak is infinite; a pole that is no number is
    // left out.
    const std::vector<Complex> poles{{0.0, 1.0}, {std::nan(""), 1.0}};
    const PoleMatrices matrices = pole_matrices(2, Grid{{0.1, 0.1, 0.0}}, 1, 1);
    ResponseSampler sampler(poles, matrices, 1.0);
    std::vector<double> frequencies, values;
    ASSERT_TRUE(sampler.resonance_peaks(frequencies, values));
    EXPECT_EQ(frequencies, std::vector<double>{-1.0});
    EXPECT_EQ(values, std::vector<double>{std::numeric_limits<double>::infinity()});
}
