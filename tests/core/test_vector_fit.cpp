/*
 * Checks the vector fitting kernels in three layers: starting poles and normalisation, the linear
 * algebra of one pole-update step, and the complete fits. In the step tests a basis matrix B is
 * built from sample points and current poles, a solve_* call turns data H into sigma, and a
 * relocate_* call moves the poles to the zeros of sigma. Sigma holds one coefficient per pole
 * column followed by its constant, and the basis matrices keep their ones column in that same last
 * place. Complex and real formulations are tested separately, the real one needing poles in
 * conjugate pairs. Most expected values come from closed forms or from data generated with known
 * poles, so the helpers must follow the same sign and scaling conventions as the kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "circuit/VectorFitKernels.hpp"

using namespace zelk;

namespace {

using cd = std::complex<double>;
constexpr double pi = 3.141592653589793;

// Compares the parts separately, so the tolerance bounds each component rather than the modulus of
// the difference.
void expect_near(cd actual, cd expected, double tolerance) {
    EXPECT_NEAR(actual.real(), expected.real(), tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.imag(), expected.imag(), tolerance) << actual << " vs " << expected;
}

// Both ends are included, and n must be at least 2: with n = 1 the division by n - 1 gives NaN.
std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) out[i] = a + (b - a) * i / (n - 1);
    return out;
}

// Samples of sum_n r_n / (s - p_n) + d at s = -i h f.
ComplexVector rational(const std::vector<double>& f, double h, const ComplexVector& poles, const ComplexVector& residues,
                       cd constant) {
    ComplexVector out;
    for (double x : f) {
        // The minus sign and the absence of 2 pi match vf_sample_points, so the poles passed in
        // are in scaled units. With h = 1e-9, f = 2e9 gives s = -2i.
        const cd s(0.0, -h * x);
        cd v = constant;
        for (size_t n = 0; n < poles.size(); ++n) v += residues[n] / (s - poles[n]);
        out.push_back(v);
    }
    return out;
}

// Basis of the complex formulation at the given poles, ones last.
VfComplexMatrix complex_basis(const std::vector<cd>& s, const std::vector<cd>& poles) {
    VfComplexMatrix B(static_cast<Eigen::Index>(s.size()), static_cast<Eigen::Index>(poles.size()) + 1);
    for (size_t i = 0; i < s.size(); ++i) {
        for (size_t j = 0; j < poles.size(); ++j) B(i, j) = 1.0 / (s[i] - poles[j]);
        B(i, poles.size()) = 1.0;
    }
    return B;
}

// Same column layout as complex_basis, but each conjugate pair takes two combined columns, so that
// real coefficients are enough to describe it. The matrix is sized here before real_pole_basis
// fills in the pole columns.
VfComplexMatrix real_basis(const std::vector<cd>& s, const std::vector<cd>& poles) {
    VfComplexMatrix B(static_cast<Eigen::Index>(s.size()), static_cast<Eigen::Index>(poles.size()) + 1);
    B.col(B.cols() - 1).setOnes();
    real_pole_basis(s, poles, B);
    return B;
}

// Points on the negative imaginary axis from -0.5i in steps of 0.1. The poles used with them have
// nonzero real parts, so no s - p vanishes.
std::vector<cd> points(int n) {
    std::vector<cd> s;
    for (int i = 0; i < n; ++i) s.emplace_back(0.0, -0.5 - 0.1 * i);
    return s;
}

// Matches every expected pole to a distinct fitted one.
void expect_same_poles(ComplexVector fitted, const ComplexVector& expected, double tolerance) {
    // The fit may return its poles in another order, hence the matching by distance. The size
    // check comes first because it keeps min_element from running on an empty list, whose end
    // iterator must not be dereferenced. On a mismatch it leaves this helper only, and the calling
    // test goes on.
    ASSERT_EQ(fitted.size(), expected.size());
    for (const cd& p : expected) {
        auto nearest = std::min_element(fitted.begin(), fitted.end(),
                                        [&](cd a, cd b) { return std::abs(a - p) < std::abs(b - p); });
        EXPECT_LT(std::abs(*nearest - p), tolerance) << "pole " << p << " fitted as " << *nearest;
        // Removing the match stops one fitted pole from satisfying two expected ones. The list is
        // taken by value, so the caller's result is untouched.
        fitted.erase(nearest);
    }
}

}  // namespace

// --- Starting poles

TEST(InitialPoleGuess, RealFormWorkedExample) {
    std::vector<cd> poles(5);
    // Five poles with one real pole leave two pairs, placed at the band ends 1 and 4. Frequency 4
    // gives the imaginary parts -8 pi and 8 pi and the real part -0.01 * 8 pi = -0.08 pi. The real
    // pole sits at -2 pi times the mid-band 2.5, which is -5 pi.
    initial_pole_guess<true>({1.0, 2.0, 4.0}, true, 1, poles, 0.01);
    const std::vector<cd> expected{{-0.02 * pi, -2 * pi}, {-0.02 * pi, 2 * pi}, {-0.08 * pi, -8 * pi},
                                   {-0.08 * pi, 8 * pi},  {-5 * pi, 0.0}};
    for (size_t i = 0; i < 5; ++i) expect_near(poles[i], expected[i], 1e-12);
}

TEST(InitialPoleGuess, EmptyListReadsNothing) {
    std::vector<cd> poles;
    initial_pole_guess<false>({}, false, 0, poles, 0.1);
    initial_pole_guess<true>({}, true, 0, poles, 0.1);
    EXPECT_TRUE(poles.empty());
}

TEST(InitialPoleGuess, ComplexForm) {
    std::vector<cd> one(1);
    initial_pole_guess<false>({1.0, 3.0}, false, 0, one, 0.1);
    expect_near(one[0], {-0.1 * 4 * pi, 4 * pi}, 1e-12);  // mid-band, positive imaginary part

    std::vector<cd> three(3);
    // The frequencies are unsorted on purpose: only their range counts, and the grid comes out
    // ascending as 1, 2, 3. With several poles the imaginary part is -2 pi f, the opposite sign to
    // the single pole above.
    initial_pole_guess<false>({3.0, 1.0, 2.0}, false, 0, three, 0.1);
    for (int k = 0; k < 3; ++k) expect_near(three[k], {-0.1 * 2 * pi * (k + 1), -2 * pi * (k + 1)}, 1e-12);

    // Below zero frequency the grid is negative: positive imaginary parts,
    // and a single pole on the right half-plane.
    std::vector<cd> below(2);
    initial_pole_guess<false>({-3.0, -1.0}, false, 0, below, 0.1);
    expect_near(below[0], {-0.6 * pi, 6 * pi}, 1e-12);
    expect_near(below[1], {-0.2 * pi, 2 * pi}, 1e-12);
    // The mid-band is now -2, so the single-pole rule (-0.1 * 2 pi f, 2 pi f) gives 0.4 pi and -4
    // pi.
    initial_pole_guess<false>({-3.0, -1.0}, false, 0, one, 0.1);
    expect_near(one[0], {0.4 * pi, -4 * pi}, 1e-12);

    std::vector<cd> same(2);
    // A NaN among the frequencies must not reach the band limits, and a band of zero width puts
    // both poles at the same place. The last argument scales the real part, so 0.0 leaves the
    // poles on the imaginary axis.
    initial_pole_guess<false>({5.0, 5.0, std::nan("")}, false, 0, same, 0.0);
    expect_near(same[0], {0.0, -10 * pi}, 1e-12);
    expect_near(same[1], {0.0, -10 * pi}, 1e-12);
}

TEST(InitialPoleGuess, RealFormFewPolesAndZeroFrequency) {
    std::vector<cd> one(1);
    initial_pole_guess<true>({1.0, 3.0}, true, 1, one, 0.1);
    expect_near(one[0], {-4 * pi, 0.0}, 1e-12);

    // One pair at the arithmetic mid-band, then the real pole.
    std::vector<cd> three(3);
    // A lone pair lists its positive imaginary part first, whereas several pairs, as in the worked
    // example, start with the negative one.
    initial_pole_guess<true>({1.0, 3.0}, true, 1, three, 0.1);
    expect_near(three[0], {-0.4 * pi, 4 * pi}, 1e-12);
    expect_near(three[1], {-0.4 * pi, -4 * pi}, 1e-12);
    expect_near(three[2], {-4 * pi, 0.0}, 1e-12);

    // A zero frequency lowers the band to a tenth of the smallest magnitude;
    // negative frequencies fold onto their magnitudes.
    std::vector<cd> four(4);
    // The smallest nonzero magnitude is 10, so the band runs from 1 to 1000 and the two pairs land
    // on its ends, at 2 pi and 2000 pi.
    initial_pole_guess<true>({0.0, -10.0, 1000.0}, true, 0, four, 0.0);
    expect_near(four[0], {0.0, -2 * pi}, 1e-9);
    expect_near(four[1], {0.0, 2 * pi}, 1e-9);
    expect_near(four[2], {0.0, -2000 * pi}, 1e-9);

    // Every frequency 0: no band, poles at 0 rather than non-finite values.
    initial_pole_guess<true>({0.0, 0.0, 0.0}, true, 0, four, 0.1);
    for (const cd& p : four) EXPECT_EQ(p, cd(0.0, 0.0));
}

// --- Normalisation

TEST(VectorFitNormalisation, ScalingSamplePointsAndPoles) {
    EXPECT_DOUBLE_EQ(vf_frequency_scaling({0.0, 1e9, 2e9}), 1e-9);
    // The scaling is the inverse of the smallest nonzero magnitude. This list tells it apart from
    // an average, since the mean magnitude here is 4e9 / 3. When no nonzero frequency exists, the
    // result stays finite and positive, as the next check shows.
    EXPECT_DOUBLE_EQ(vf_frequency_scaling({-2e9, -1e9, 1e9}), 1e-9);
    EXPECT_DOUBLE_EQ(vf_frequency_scaling({0.0, 0.0}), 1.0 / std::numeric_limits<double>::max());
    std::vector<cd> s;
    vf_sample_points({-2e9, -1e9, 1e9}, 1e-9, s);
    EXPECT_EQ(s, (std::vector<cd>{{0.0, 2.0}, {0.0, 1.0}, {0.0, -1.0}}));

    std::vector<cd> scaled;
    // Poles are multiplied by the scaling and divided by 2 pi, which brings them into the units of
    // the sample points. A real part smaller than 1e-10 in magnitude after scaling becomes -1e-10,
    // keeping the pole off the imaginary axis where the samples lie.
    vf_scale_poles({-2 * pi * 1e9 * cd(1e-3, 1.0), {0.0, 5.0}, {2 * pi * 5e-2, 1.0}}, 1e-9, scaled);
    expect_near(scaled[0], {-1e-3, -1.0}, 1e-15);
    EXPECT_EQ(scaled[1].real(), -1e-10);
    EXPECT_EQ(scaled[2].real(), -1e-10);  // 5e-11 after scaling, whatever its sign
}

// --- Complex formulation

TEST(ComplexSigma, PartialFractionAtCurrentPoleGivesUnitSigma) {
    const std::vector<cd> s = points(6);
    const cd a(-0.2, -0.8);
    VfComplexMatrix B = complex_basis(s, {a});
    VfComplexMatrix H(6, 1);
    // The data is a multiple of the single basis column, so the current pole already fits it
    // exactly. Sigma then needs no pole term and reduces to the constant 1.
    for (int i = 0; i < 6; ++i) H(i, 0) = cd(0.3, -1.1) / (s[i] - a);
    VfComplexVector sigma(7);  // size on entry does not matter
    solve_complex_sigma_relaxed<false>(H, B, sigma, H.norm());
    ASSERT_EQ(sigma.size(), 2);
    EXPECT_LT(std::abs(sigma[0]), 1e-12);
    expect_near(sigma[1], 1.0, 1e-12);

    std::vector<cd> poles{a};
    // With a zero coefficient the zero of sigma coincides with the pole, so an exact pole is a
    // fixed point of the iteration.
    relocate_complex_poles<false>(sigma, poles);
    expect_near(poles[0], a, 1e-12);

    // With feedthrough and a constant added, sigma stays 1 as well.
    H.array() += cd(0.5, 0.25);
    solve_complex_sigma_relaxed<true>(H, B, sigma, H.norm());
    EXPECT_LT(std::abs(sigma[0]), 1e-12);
    expect_near(sigma[1], 1.0, 1e-12);
}

TEST(ComplexSigma, FixedSolveIsLinearInTheConstant) {
    const std::vector<cd> s = points(9);
    VfComplexMatrix B = complex_basis(s, {{-0.1, -0.6}, {-0.3, -1.0}});
    VfComplexMatrix H(9, 2);
    for (int i = 0; i < 9; ++i) {
        // These poles differ from the basis poles and the 0.1 * i ramp is not a rational term of
        // the basis, so sigma gets nonzero coefficients to compare.
        H(i, 0) = 1.0 / (s[i] - cd(-0.2, -0.7)) + 0.1 * i;
        H(i, 1) = cd(0.5, 0.5) / (s[i] - cd(-0.05, -1.3));
    }
    for (bool feedthrough : {false, true}) {
        VfComplexVector one(3), tiny(3);
        // For the fixed solve the last entry is an input, the prescribed constant of sigma, and
        // the entries before it are results. Only the last one is therefore set.
        one[2] = 1.0;
        tiny[2] = 1e-18;
        if (feedthrough) {
            solve_complex_sigma_fixed<true>(H, B, one);
            solve_complex_sigma_fixed<true>(H, B, tiny);
        } else {
            solve_complex_sigma_fixed<false>(H, B, one);
            solve_complex_sigma_fixed<false>(H, B, tiny);
        }
        EXPECT_EQ(tiny[2], cd(1e-18));
        for (int j = 0; j < 2; ++j) {
            // Rules out a comparison of two zero vectors, which would satisfy linearity without
            // testing it. The constant 1e-18 would expose any absolute threshold or clamp inside
            // the solve.
            EXPECT_GT(std::abs(one[j]), 1e-6);
            expect_near(tiny[j] / 1e-18, one[j], 1e-9 * std::abs(one[j]));
        }
    }
}

TEST(ComplexRelocation, ZerosOfSigmaWithRealPartGuard) {
    std::vector<cd> one{{-1.0, 2.0}};
    VfComplexVector sigma(2);
    // For c / (s - p) + d the zero is p - c / d, here (-1 + 2i) - (0.25 + 0.25i) = -1.25 + 1.75i.
    sigma << cd(0.5, 0.5), cd(2.0, 0.0);
    relocate_complex_poles<false>(sigma, one);
    expect_near(one[0], cd(-1.0, 2.0) - cd(0.5, 0.5) / 2.0, 1e-14);

    // Constant sigma: the same poles, sorted by modulus, real parts guarded.
    std::vector<cd> poles{{3.0, 2.0}, {0.0, 0.5}, {4e-11, 1.0}, {-4e-11, 1.5}};
    VfComplexVector constant = VfComplexVector::Zero(5);
    constant[4] = 1.0;
    std::vector<cd> kept = poles, stable = poles;
    // The guard lifts tiny real parts to magnitude 1e-10 and keeps their sign, with zero counted
    // as negative: 4e-11 becomes 1e-10 and 0 becomes -1e-10. The true variant also mirrors poles
    // from the right half-plane, so 3 + 2i becomes -3 + 2i.
    relocate_complex_poles<false>(constant, kept);
    relocate_complex_poles<true>(constant, stable);
    EXPECT_EQ(kept, (std::vector<cd>{{-1e-10, 0.5}, {1e-10, 1.0}, {-1e-10, 1.5}, {3.0, 2.0}}));
    EXPECT_EQ(stable, (std::vector<cd>{{-1e-10, 0.5}, {-1e-10, 1.0}, {-1e-10, 1.5}, {-3.0, 2.0}}));
}

// --- Real formulation

TEST(RealBasis, PairColumnsAndResidueSolve) {
    const std::vector<cd> s = points(8);
    const cd a(-0.1, 0.9), b(-0.4, 0.0);
    const VfComplexMatrix B1 = real_basis(s, {a, std::conj(a), b});
    const VfComplexMatrix B2 = real_basis(s, {std::conj(a), a, b});
    // Column order and signs must depend on the pair, not on which member is listed first. The
    // columns are defined by the member with positive imaginary part.
    EXPECT_EQ((B1 - B2).norm(), 0.0);
    for (int i = 0; i < 8; ++i) {
        expect_near(B1(i, 0), 1.0 / (s[i] - a) + 1.0 / (s[i] - std::conj(a)), 1e-13);
        expect_near(B1(i, 1), cd(0, 1) / (s[i] - a) - cd(0, 1) / (s[i] - std::conj(a)), 1e-13);
        expect_near(B1(i, 2), 1.0 / (s[i] - b), 1e-13);
    }

    // Residues r and conj(r) on the pair come back as (Re r, Im r).
    VfComplexMatrix H(8, 1);
    const cd r(0.3, -0.7);
    // For r = x + iy the two pair terms add up to x times column 0 plus y times column 1, which is
    // why the solve returns 0.3 and -0.7 as real numbers.
    for (int i = 0; i < 8; ++i) H(i, 0) = r / (s[i] - a) + std::conj(r) / (s[i] - std::conj(a)) + 2.0 / (s[i] - b);
    VfComplexMatrix garbage = B1;
    garbage.col(3).setConstant(cd(1e6, 1e6));  // never read without feedthrough
    VfRealMatrix R;
    solve_real_residues<false>(H, garbage, R);
    ASSERT_EQ(R.rows(), 3);
    EXPECT_NEAR(R(0, 0), 0.3, 1e-12);
    EXPECT_NEAR(R(1, 0), -0.7, 1e-12);
    EXPECT_NEAR(R(2, 0), 2.0, 1e-12);

    // No poles with feedthrough: the mean of the real parts.
    VfComplexMatrix ones(3, 1);
    ones.setOnes();
    VfComplexMatrix data(3, 1);
    // A real unknown can only match the real parts, so least squares gives (1 + 2 + 6) / 3 = 3 and
    // the imaginary parts have no influence.
    data << cd(1.0, 5.0), cd(2.0, -7.0), cd(6.0, 1.0);
    solve_real_residues<true>(data, ones, R);
    ASSERT_EQ(R.rows(), 1);
    EXPECT_NEAR(R(0, 0), 3.0, 1e-14);
}

TEST(RealSigma, ExactBasisCombinationGivesUnitSigma) {
    const std::vector<cd> s = points(10);
    const VfComplexMatrix B = real_basis(s, {{-0.2, 0.7}, {-0.2, -0.7}, {-0.5, 0.0}});
    VfComplexMatrix H(10, 2);
    // The weights must be real, because the real formulation solves for real coefficients. Both
    // columns then fit the current poles exactly, and sigma is again the constant 1.
    H.col(0) = 0.4 * B.col(0) - 1.5 * B.col(1) + 0.7 * B.col(2);
    H.col(1) = -2.0 * B.col(2) + 0.1 * B.col(0);
    VfRealVector sigma;
    solve_sigma_relaxed<false>(H, B, sigma, H.norm());
    ASSERT_EQ(sigma.size(), 4);
    EXPECT_LT(sigma.head(3).norm(), 1e-12);
    EXPECT_NEAR(sigma[3], 1.0, 1e-12);

    // A real constant on top, fitted as feedthrough.
    VfComplexMatrix shifted = H.array() + cd(0.25, 0.0);
    solve_sigma_relaxed<true>(shifted, B, sigma, shifted.norm());
    EXPECT_LT(sigma.head(3).norm(), 1e-12);
    EXPECT_NEAR(sigma[3], 1.0, 1e-12);

    // Scaling the data (and its norm) changes nothing.
    VfComplexMatrix noisy = H;
    // The disturbance moves the data off the basis, so sigma is no longer trivial and the
    // comparison below has something to detect. The factor -1e3 covers a change of sign as well as
    // of size.
    for (int i = 0; i < 10; ++i) noisy(i, 0) += cd(0.01 * i, -0.02 * i * i);
    VfRealVector base, scaled;
    solve_sigma_relaxed<false>(noisy, B, base, noisy.norm());
    const VfComplexMatrix big = -1e3 * noisy;
    solve_sigma_relaxed<false>(big, B, scaled, big.norm());
    EXPECT_LT((base - scaled).norm(), 1e-10 * base.norm());
}

TEST(RealSigma, FixedSolveIsLinearInTheConstant) {
    const std::vector<cd> s = points(10);
    const VfComplexMatrix B = real_basis(s, {{-0.2, 0.7}, {-0.2, -0.7}});
    VfComplexMatrix H(10, 1);
    for (int i = 0; i < 10; ++i) H(i, 0) = 1.0 / (s[i] - cd(-0.3, 0.4)) + cd(0.05 * i, 0.0);
    VfRealVector one(3), tiny(3), negative(3);
    // The 9s are filler that the solve has to overwrite. If they leaked into the result, the
    // scaled and negated solutions would no longer agree.
    one << 9, 9, 1.0;
    tiny << 9, 9, 1e-18;
    negative << 9, 9, -1.0;
    solve_sigma_fixed<true>(H, B, one);
    solve_sigma_fixed<true>(H, B, tiny);
    solve_sigma_fixed<true>(H, B, negative);
    EXPECT_EQ(tiny[2], 1e-18);
    EXPECT_GT(one.head(2).norm(), 1e-6);
    EXPECT_LT((tiny.head(2) / 1e-18 - one.head(2)).norm(), 1e-9 * one.head(2).norm());
    EXPECT_LT((negative.head(2) + one.head(2)).norm(), 1e-12 * one.head(2).norm());
}

TEST(RealRelocation, CompanionMatrixAndGuards) {
    std::vector<cd> one{{-1.0, 0.0}};
    VfRealVector sigma(2);
    // The new pole is -1 - 0.5 / 1 = -1.5.
    sigma << 0.5, 1.0;
    relocate_real_poles<false>(sigma, one);
    expect_near(one[0], {-1.5, 0.0}, 1e-14);

    std::vector<cd> reals{{0.0, 0.0}, {5e-11, 0.0}, {-5e-11, 0.0}, {3.0, 0.0}};
    VfRealVector constant = VfRealVector::Zero(5);
    constant[4] = 1.0;
    std::vector<cd> kept = reals;
    relocate_real_poles<false>(constant, kept);
    std::vector<double> parts;
    for (const cd& p : kept) parts.push_back(p.real());
    // Sorted because only the set of real parts matters here, not the order in which the
    // eigenvalues arrive.
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<double>{-1e-10, -1e-10, 1e-10, 3.0}));

    std::vector<cd> stable{{0.0, 0.0}, {5e-11, 0.0}, {-2.0, 0.0}, {3.0, 0.0}};
    // Here the guard and the mirroring combine: 5e-11 ends at -1e-10 and 3 at -3, while -2 is
    // already on the left and stays.
    relocate_real_poles<true>(constant, stable);
    parts.clear();
    for (const cd& p : stable) parts.push_back(p.real());
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<double>{-3.0, -2.0, -1e-10, -1e-10}));

    // A pair listed conjugate first comes back with the positive member first.
    std::vector<cd> pair{{-0.5, -2.0}, {-0.5, 2.0}};
    VfRealVector pair_sigma = VfRealVector::Zero(3);
    pair_sigma[2] = 1.0;
    relocate_real_poles<false>(pair_sigma, pair);
    expect_near(pair[0], {-0.5, 2.0}, 1e-14);
    expect_near(pair[1], {-0.5, -2.0}, 1e-14);
}

// --- Drivers

TEST(VectorFitDrivers, PoleCountLimitsAndBadSamples) {
    const std::vector<double> f4{1, 2, 3, 4}, f3{1, 2, 3};
    const std::vector<ComplexVector> s4{{1, 2, 3, 4}}, s3{{1, 2, 3}};
    const ComplexVector two{{-1, -10}, {-1, 10}}, three{{-1, -10}, {-1, 10}, {-5, 0}};
    // An rms error of -1 marks a refused fit, which no real error can equal. Two poles on four
    // samples are accepted by the complex fit, but feedthrough adds an unknown and tips it over
    // the limit, as does dropping to three samples. The extra parentheses are needed because the
    // macro would otherwise split its arguments at the comma between the template arguments.
    EXPECT_GE((vector_fit_complex<false, true>(f4, s4, two, 5, 3, 0.0).rms_error), 0.0);
    EXPECT_EQ((vector_fit_complex<true, true>(f4, s4, two, 5, 3, 0.0).rms_error), -1.0);
    EXPECT_EQ((vector_fit_complex<false, false>(f3, s3, two, 5, 3, 0.0).rms_error), -1.0);
    // The real fit has no half-band limit, only P + 1 < F.
    const std::vector<double> f5{1, 2, 3, 4, 5};
    const std::vector<ComplexVector> s5{{1, 2, 3, 4, 5}};
    // Three poles on five samples satisfy 3 + 1 < 5, so the real fit runs where the complex one
    // refuses. With two poles on three samples, 2 + 1 < 3 fails and the real fit refuses too.
    EXPECT_GE((vector_fit_real<false, true>(f5, s5, three, 5, 3, 0.0).rms_error), 0.0);
    EXPECT_EQ((vector_fit_complex<false, true>(f5, s5, three, 5, 3, 0.0).rms_error), -1.0);
    const VectorFitResult refused = vector_fit_real<false, true>(f3, s3, two, 5, 3, 0.0);
    EXPECT_EQ(refused.rms_error, -1.0);
    EXPECT_TRUE(refused.poles.empty());
    EXPECT_TRUE(refused.residues.empty());

    // Wrong sample length, no elements, an unpaired pole for the real fit.
    EXPECT_EQ((vector_fit_real<false, true>(f4, {{1, 2, 3}}, {}, 5, 3, 0.0).rms_error), -1.0);
    EXPECT_EQ((vector_fit_complex<false, true>(f4, {}, {}, 5, 3, 0.0).rms_error), -1.0);
    EXPECT_EQ((vector_fit_real<false, true>(f4, s4, {{-1, 10}, {-1, 11}}, 5, 3, 0.0).rms_error), -1.0);
}

TEST(VectorFitDrivers, NoPolesFitsConstantsOnly) {
    const std::vector<double> f{1, 2, 3};
    const std::vector<ComplexVector> samples{{{1, 1}, {2, -1}, {3, 3}}, {{0, 2}, {0, 2}, {0, 2}}};
    // Sum of the squared real and imaginary parts of all six samples. Without poles or feedthrough
    // the model is zero, so the whole data is the error.
    const double norm = std::sqrt(1 + 1 + 4 + 1 + 9 + 9 + 4 + 4 + 4);
    for (const VectorFitResult& r : {vector_fit_complex<false, true>(f, samples, {}, 5, 3, 0.0),
                                     vector_fit_real<false, false>(f, samples, {}, 5, 3, 0.0)}) {
        EXPECT_TRUE(r.poles.empty());
        // Each element's residue list ends with the constant, so it has one entry even without
        // poles, and that entry is zero when feedthrough is off.
        EXPECT_EQ(r.residues, (std::vector<ComplexVector>{{0.0}, {0.0}}));
        EXPECT_NEAR(r.rms_error, norm / std::sqrt(6.0), 1e-14);
    }
    // Complex feedthrough: the mean of the samples; real: of their real parts.
    const VectorFitResult c = vector_fit_complex<true, true>(f, samples, {}, 5, 3, 0.0);
    expect_near(c.residues[0][0], {2.0, 1.0}, 1e-14);
    expect_near(c.residues[1][0], {0.0, 2.0}, 1e-14);
    // Only the first element leaves a remainder after its mean 2 + i is removed: the squared
    // distances are 1, 4 and 5, averaged over six samples.
    EXPECT_NEAR(c.rms_error, std::sqrt(10.0 / 6.0), 1e-14);
    const VectorFitResult r = vector_fit_real<true, true>(f, samples, {}, 5, 3, 0.0);
    EXPECT_EQ(r.residues[0][0], cd(2.0, 0.0));
    EXPECT_EQ(r.residues[1][0], cd(0.0, 0.0));
}

TEST(VectorFitDrivers, ZeroIterationsKeepScaledStartingPoles) {
    const std::vector<double> f = linspace(1e9, 2e9, 12);
    const std::vector<ComplexVector> samples{rational(f, 1e-9, {{-0.1, -1.5}}, {{1.0, 0.5}}, 0.0)};
    const cd start = 2 * pi * 1e9 * cd(-1e-3, 1.0);
    // The data has a different pole, so the starting pair survives only because no iteration runs.
    // It comes back scaled and reordered with the positive imaginary part first, although it is
    // passed conjugate first.
    const VectorFitResult real = vector_fit_real<false, false>(f, samples, {std::conj(start), start}, 0, 3, 0.0);
    ASSERT_EQ(real.poles.size(), 2u);
    expect_near(real.poles[0], {-1e-3, 1.0}, 1e-14);
    expect_near(real.poles[1], {-1e-3, -1.0}, 1e-14);
    EXPECT_EQ(real.residues[0][1], std::conj(real.residues[0][0]));
    EXPECT_EQ(real.residues[0][2], cd(0.0, 0.0));
    EXPECT_DOUBLE_EQ(real.frequency_scaling, 1e-9);

    // Here the fifth argument is zero instead of the fourth, and that also leaves the starting
    // pole in place. Its zero real part becomes -1e-10, and -2e9 scales to -2 / (2 pi).
    const VectorFitResult complex = vector_fit_complex<false, false>(f, samples, {{0.0, -2e9}}, 5, 0, 0.0);
    expect_near(complex.poles[0], {-1e-10, -2.0 / (2 * pi)}, 1e-14);
}

TEST(VectorFitDrivers, ExactRationalDataRecovered) {
    const std::vector<double> f = linspace(-3e9, 3e9, 61);
    // The grid step is 1e8, so h is about 1e-8 and the scaled points span -30i to 30i, which
    // encloses the imaginary parts of all three poles.
    const double h = vf_frequency_scaling(f);
    const ComplexVector poles{{-0.3, -10.0}, {-0.8, 25.0}, {-0.5, -20.0}};
    // Both elements share one set of poles and differ only in residues and constant, matching the
    // single pole list that the fit returns for all of them.
    const std::vector<ComplexVector> samples{rational(f, h, poles, {{1, 2}, {-3, 1}, {0.5, 0}}, {0.2, -0.1}),
                                             rational(f, h, poles, {{0, 1}, {2, 2}, {-1, 1}}, {0.0, 0.3})};
    ComplexVector start(3);
    initial_pole_guess<false>(f, false, 0, start, 1e-2);
    const VectorFitResult fit = vector_fit_complex<true, true>(f, samples, start, 100, 5, 0.0);
    EXPECT_LT(fit.rms_error, 1e-10);
    expect_same_poles(fit.poles, poles, 1e-7);

    const std::vector<double> g = linspace(1e9, 8e9, 50);
    const ComplexVector real_poles{{-0.4, 2.0}, {-0.4, -2.0}, {-0.1, 5.0}, {-0.1, -5.0}, {-1.5, 0.0}};
    const ComplexVector r{{0.2, 1.0}, {0.2, -1.0}, {1.0, -0.5}, {1.0, 0.5}, {0.7, 0.0}};
    const std::vector<ComplexVector> real_samples{rational(g, 1e-9, real_poles, r, 0.4)};
    ComplexVector real_start(5);
    initial_pole_guess<true>(g, true, 1, real_start, 1e-2);
    const VectorFitResult real = vector_fit_real<true, false>(g, real_samples, real_start, 100, 5, 0.0);
    EXPECT_LT(real.rms_error, 1e-10);
    expect_same_poles(real.poles, real_poles, 1e-7);
    for (size_t n = 0; n < 5; ++n) {
        // The order of the fitted poles is not assumed, so each residue is compared with that of
        // the nearest true pole.
        const size_t m = std::min_element(real_poles.begin(), real_poles.end(),
                                          [&](cd a, cd b) {
                                              return std::abs(a - real.poles[n]) < std::abs(b - real.poles[n]);
                                          }) -
                         real_poles.begin();
        expect_near(real.residues[0][n], r[m], 1e-7);
    }
    // The constant follows the five pole residues. It is solved as a real number, so its imaginary
    // part is exactly zero.
    EXPECT_NEAR(real.residues[0][5].real(), 0.4, 1e-9);
    EXPECT_EQ(real.residues[0][5].imag(), 0.0);
}
