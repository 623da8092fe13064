#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <vector>

#include "circuit/PoleResidueFit.hpp"

using namespace zelk;

namespace {

using cd = std::complex<double>;
constexpr double pi = 3.141592653589793;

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
        const cd s(0.0, -h * x);
        cd v = constant;
        for (size_t n = 0; n < poles.size(); ++n) v += residues[n] / (s - poles[n]);
        out.push_back(v);
    }
    return out;
}

void expect_same_poles(ComplexVector fitted, const ComplexVector& expected, double tolerance) {
    ASSERT_EQ(fitted.size(), expected.size());
    for (const cd& p : expected) {
        auto nearest = std::min_element(fitted.begin(), fitted.end(),
                                        [&](cd a, cd b) { return std::abs(a - p) < std::abs(b - p); });
        EXPECT_LT(std::abs(*nearest - p), tolerance) << "pole " << p << " fitted as " << *nearest;
        fitted.erase(nearest);
    }
}

}  // namespace

TEST(PoleResidueFit, ReportsPoleCountLengthsAndNonFiniteData) {
    SMatrix data;
    data.frequencies = {1e9, 2e9, 3e9, 4e9};
    data.elements[{"P0@0", "P1@0"}] = {1.0, 0.5, 0.25, 0.125};
    PoleResidueMatrix result;
    const ComplexVector three(3, cd(-1e8, -1e10));
    ErrorHandler error;
    EXPECT_EQ(pole_residue_fit(false, false, true, data, three, 10, 0.0, 3, {}, result, error), -1.0);
    EXPECT_EQ(error.message, "The number of poles (3) must be at most 2 for 4 frequencies.");
    ErrorHandler feedthrough;
    pole_residue_fit(false, true, true, data, {{-1e8, -1e10}, {-1e8, -2e10}}, 10, 0.0, 3, {}, result, feedthrough);
    EXPECT_EQ(feedthrough.message, "The number of poles (2) must be at most 1 for 4 frequencies.");
    ErrorHandler single;
    SMatrix one;
    one.frequencies = {1e9};
    one.elements[{"A", "B"}] = {1.0};
    pole_residue_fit(true, false, true, one, {}, 10, 0.0, 3, {}, result, single);
    EXPECT_EQ(single.message, "The number of poles (0) must be at most 0 for 1 frequencies.");

    SMatrix short_element = data;
    short_element.elements[{"P1@0", "P1@0"}] = {1.0, 2.0, 3.0};
    ErrorHandler length;
    pole_residue_fit(true, false, true, short_element, {}, 10, 0.0, 3, {}, result, length);
    EXPECT_EQ(length.message, "Number of values for S[('P1@0', 'P1@0')] (3) does not match number of frequencies (4).");

    SMatrix nan_element = data;
    nan_element.elements[{"P0@0", "P1@0"}][2] = cd(std::nan(""), 0.0);
    ErrorHandler nan;
    pole_residue_fit(true, false, true, nan_element, {}, 10, 0.0, 3, {}, result, nan);
    EXPECT_EQ(nan.message, "Values of S[('P0@0', 'P1@0')] must be finite.");
    EXPECT_TRUE(result.poles.empty());
    EXPECT_TRUE(result.residues.empty());
    EXPECT_EQ(result.frequency_scaling, PoleResidueMatrix::default_frequency_scaling);
}

TEST(PoleResidueFit, DelaysRemovedAndCopied) {
    SMatrix data;
    data.frequencies = linspace(1e9, 5e9, 30);
    const double delay = 2e-10;
    const ComplexVector poles{{-0.2, 2.0}, {-0.2, -2.0}};
    const ComplexVector clean = rational(data.frequencies, 1e-9, poles, {{0.5, 0.1}, {0.5, -0.1}}, 0.0);
    ComplexVector delayed = clean;
    for (size_t k = 0; k < clean.size(); ++k)
        delayed[k] *= std::exp(cd(0.0, 2 * pi * data.frequencies[k] * delay));
    data.elements[{"A", "B"}] = delayed;
    const std::map<SMatrixKey, double> delays{{{"A", "B"}, delay}, {{"X", "Y"}, 1e-9}};
    ComplexVector start(2);
    initial_poles(true, data.frequencies, 0, start, 1e-2);
    PoleResidueMatrix result;
    ErrorHandler error;
    const double rms = pole_residue_fit(true, false, true, data, start, 50, 0.0, 5, delays, result, error);
    EXPECT_TRUE(error.ok());
    EXPECT_LT(rms, 1e-10);
    EXPECT_EQ(result.delays, delays);
    EXPECT_DOUBLE_EQ(result.frequency_scaling, 1e-9);
    ASSERT_EQ(result.residues.size(), 1u);
    expect_same_poles(result.poles, poles, 1e-7);
    EXPECT_EQ(result.residues.begin()->second.back(), cd(0.0, 0.0));
}
