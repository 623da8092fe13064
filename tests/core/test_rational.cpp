/*
 * Checks exact fractions from their reduction to lowest terms, through the unit scales of GDSII
 * and OASIS files, to their rounding into doubles. Most inputs pass through one helper that builds
 * a reduced fraction, so the later tests rely on the reduction that the first ones check. Fixed
 * tables cover the edges of rounding, and two seeded random loops compare the conversion with IEEE
 * division and with doubles taken apart into exact fractions. The seeds are constant, so a failure
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "layout/GdsRecord.hpp"
#include "layout/Rational.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

// The shift is done on a cpp_int, so exponents far beyond 64, such as the 1200 used below, do not
// overflow.
cpp_int pow2(unsigned n) { return cpp_int(1) << n; }

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failed reduction the caller therefore still gets r.
Rational exact(const cpp_int& num, const cpp_int& den) {
    Rational r;
    ErrorHandler error;
    EXPECT_TRUE(make_rational(num, den, r, error, "test"));
    return r;
}

// ---------------------------------------------------------------------------
// make_rational

struct ReduceCase {
    cpp_int num, den, want_num, want_den;
};

class MakeRationalReduces : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(MakeRationalReduces, ToLowestTermsWithAPositiveDenominator) {
    const ReduceCase& c = GetParam();
    Rational r;
    r.numerator = 99;  // overwritten
    ErrorHandler error;
    ASSERT_TRUE(make_rational(c.num, c.den, r, error, "ctx"));
    EXPECT_EQ(r.numerator, c.want_num);
    EXPECT_EQ(r.denominator, c.want_den);
    EXPECT_EQ(error.level, 0);
}

// For 6/-4 the common factor 2 is divided out and the sign moves to the numerator, giving -3/2.
// Zero always becomes 0/1. In the large case 3·2^200 over 9·2^100 loses the factor 3·2^100 and
// leaves 2^100/3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeRationalReduces,
    ::testing::Values(ReduceCase{6, -4, -3, 2}, ReduceCase{0, -5, 0, 1}, ReduceCase{-6, -4, 3, 2},
                      ReduceCase{-7, 1, -7, 1}, ReduceCase{12, 12, 1, 1},
                      // common factor beyond one limb
                      ReduceCase{pow2(200) * 3, pow2(100) * 9, pow2(100), 3},
                      ReduceCase{(pow2(127) - 1) * 5, (pow2(127) - 1) * -15, -1, 3},
                      // coprime multi-limb values stay as they are
                      ReduceCase{pow2(130) + 1, pow2(131), pow2(130) + 1, pow2(131)}));

TEST(MakeRational, ZeroDenominatorIsRefusedAndLeavesTheResult) {
    Rational r = exact(5, 7);
    ErrorHandler error;
    EXPECT_FALSE(make_rational(5, 0, r, error, "GDSII unit scale"));
    EXPECT_EQ(error.message, "GDSII unit scale at byte 0: zero denominator");
    // A refused call must not touch its output, so the earlier 5/7 is still there.
    EXPECT_EQ(r, exact(5, 7));
}

// ---------------------------------------------------------------------------
// Unit scales

TEST(UnitScales, GdsiiScaleCountsDatabaseUnitsPerFileUnit) {
    ErrorHandler error;
    Rational scale;
    // The scale is the file unit in metres times 10^11: 10^-9 gives 100 and 10^-11 gives 1.
    ASSERT_TRUE(gdsii_unit_scale(exact(1, 1000000000), scale, error));
    EXPECT_EQ(scale, exact(100, 1));
    ASSERT_TRUE(gdsii_unit_scale(exact(1, 100000000000ll), scale, error));
    EXPECT_EQ(scale, exact(1, 1));

    // The GDSII real nearest to 1e-9 is not 1e-9: its scale is close to, but
    // not, 100.
    Rational metres;
    ASSERT_TRUE(gds_real_to_ratio(0x3944B82FA09B5A53ull, metres, error));
    ASSERT_TRUE(gdsii_unit_scale(metres, scale, error));
    EXPECT_NE(scale, exact(100, 1));
    EXPECT_NEAR(rational_to_double(scale), 100.0, 1e-12);

    // The zero is set by hand, because make_rational would never produce such a fraction.
    Rational bad;
    bad.denominator = 0;
    EXPECT_FALSE(gdsii_unit_scale(bad, scale, error));
    EXPECT_EQ(error.message, "GDSII unit scale at byte 0: zero denominator");
}

TEST(UnitScales, OasisScaleInvertsTheUnit) {
    ErrorHandler error;
    Rational scale;
    // An OASIS unit counts grid steps per micron, so it divides: 100000/1000 is 100, and 100000
    // divided by 2/3 is 150000.
    ASSERT_TRUE(oasis_unit_scale(exact(1000, 1), scale, error));
    EXPECT_EQ(scale, exact(100, 1));
    ASSERT_TRUE(oasis_unit_scale(exact(3, 1), scale, error));
    EXPECT_EQ(scale, exact(100000, 3));
    ASSERT_TRUE(oasis_unit_scale(exact(100000, 1), scale, error));
    EXPECT_EQ(scale, exact(1, 1));
    ASSERT_TRUE(oasis_unit_scale(exact(2, 3), scale, error));
    EXPECT_EQ(scale, exact(150000, 1));
    // Inversion turns the unit's numerator into the denominator, which is why a default Rational
    // ends in this message.
    EXPECT_FALSE(oasis_unit_scale(Rational{}, scale, error));
    EXPECT_EQ(error.message, "OASIS source-to-Zelk scale at byte 0: zero denominator");
}

// ---------------------------------------------------------------------------
// Conversion to double

struct DoubleCase {
    cpp_int num, den;
    double want;
};

class RationalToDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(RationalToDouble, IsTheNearestDoubleWithTiesToEven) {
    const DoubleCase& c = GetParam();
    const double got = rational_to_double(exact(c.num, c.den));
    EXPECT_EQ(got, c.want) << c.num << "/" << c.den;
    // Needed besides the comparison above, because -0.0 equals 0.0. The case -1/2^1200 underflows
    // to zero and must keep its minus sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
}

const double min_sub = std::numeric_limits<double>::denorm_min();

// 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the even significand wins.
// Likewise 2^1024 - 2^970 is halfway between DBL_MAX and 2^1024, so its negative rounds to minus
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, RationalToDouble,
    ::testing::Values(DoubleCase{0, 1, 0.0}, DoubleCase{1, 3, 1.0 / 3.0}, DoubleCase{-1, 10, -0.1},
                      DoubleCase{pow2(53) + 1, 1, 9007199254740992.0},  // tie, down to even
                      DoubleCase{pow2(53) + 3, 1, 9007199254740996.0},  // tie, up to even
                      DoubleCase{pow2(54) + 3, 1, 18014398509481988.0},  // above the tie
                      DoubleCase{(pow2(53) - 1) * pow2(971), 1, DBL_MAX},
                      DoubleCase{pow2(1024), 1, std::numeric_limits<double>::infinity()},
                      DoubleCase{-(pow2(1024) - pow2(970)), 1, -std::numeric_limits<double>::infinity()},
                      DoubleCase{1, pow2(1022), DBL_MIN}, DoubleCase{1, pow2(1074), min_sub},
                      DoubleCase{1, pow2(1075), 0.0},                // half the smallest: ties to zero
                      DoubleCase{3, pow2(1076), min_sub},            // three quarters: up
                      DoubleCase{3, pow2(1075), 2 * min_sub},        // one and a half: tie to even
                      DoubleCase{-1, pow2(1200), -0.0},
                      DoubleCase{pow2(52) + 1, pow2(1074), std::ldexp(double((1ull << 52) + 1), -1074)}));

TEST(RationalToDouble, AgreesWithCorrectlyRoundedDivision) {
    // IEEE division of exactly representable operands is correctly rounded,
    // so it is a reference for small numerators and denominators.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // The shift leaves 53 bits, so p runs from -2^52 to 2^52 - 1 and converts to double
        // without loss.
        const int64_t p = static_cast<int64_t>(random() >> 11) - (int64_t{1} << 52);
        // The varying shift spreads q over many magnitudes. Adding 1 keeps it from being zero, and
        // at most 2^53 it is still exact as a double.
        const int64_t q = static_cast<int64_t>(random() >> (11 + random() % 40)) + 1;
        EXPECT_EQ(rational_to_double(exact(p, q)), static_cast<double>(p) / static_cast<double>(q)) << p << "/" << q;
    }
}

TEST(RationalToDouble, RecoversEveryDoubleFromItsExactValue) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) {
        // Clears the exponent field and keeps the random sign and fraction. The remainder by 2047
        // then stops at 2046, since 2047 encodes infinities and NaN.
        uint64_t bits = random() & ~(uint64_t{0x7FF} << 52);
        bits |= (random() % 2047) << 52;  // any finite exponent, subnormals included
        double x;
        std::memcpy(&x, &bits, sizeof x);
        int e = 0;
        const double f = std::frexp(std::fabs(x), &e);
        // frexp gives |x| = f·2^e with f at least 0.5 and below 1, so f·2^53 is a whole number.
        // For 1.5, f is 0.75 and e is 1: the numerator is 0.75·2^53 and the denominator 2^52.
        cpp_int num = static_cast<uint64_t>(std::ldexp(f, 53));
        cpp_int den = 1;
        // The value is num·2^(e - 53). The power goes to whichever side keeps the shift count from
        // being negative.
        if (e < 53) {
            den <<= static_cast<unsigned>(53 - e);
        } else {
            num <<= static_cast<unsigned>(e - 53);
        }
        if (x < 0) num = -num;
        if (x == 0) continue;
        EXPECT_EQ(rational_to_double(exact(num, den)), x);
    }
}

}  // namespace
