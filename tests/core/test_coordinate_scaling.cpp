// Exact file-to-database scaling and the range checks of layout import.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "layout/BuilderSupport.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/Rational.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

// The two ends of int64_t. Passed as the minimum and maximum they leave the full range open, so in
// those cases only overflow can put a result out of range.
constexpr int64_t big = std::numeric_limits<int64_t>::max();
constexpr int64_t small = std::numeric_limits<int64_t>::min();

// The shift is done on a cpp_int, so n may be 130 or 200; the same shift on a built-in integer
// would be undefined.
cpp_int power_of_two(unsigned n) { return cpp_int(1) << n; }

// Takes the two parts as they are, including a zero or negative denominator, because the cases
// below need such ratios to reach the scaling functions.
Rational ratio(const cpp_int& n, const cpp_int& d) { return Rational{n, d}; }

// One row of the rounding table: expected is value * numerator / denominator, rounded to a whole
// number. The ratio is held in cpp_int so that rows can go past 128 bits.
struct ScaleCase {
    const char* name;
    int64_t value;
    cpp_int numerator;
    cpp_int denominator;
    int64_t expected;
};

class ScaleIntegerRounding : public ::testing::TestWithParam<ScaleCase> {};

}  // namespace

// An exact half moves to the neighbour farther from zero: 3 * 1/2 = 1.5 gives 2 and -1.5 gives -2.
// No row expects 12345, so a call that returned true without writing out would fail here.
TEST_P(ScaleIntegerRounding, RoundsHalvesAwayFromZero) {
    const ScaleCase& c = GetParam();
    ErrorHandler errors;
    int64_t out = 12345;
    ASSERT_TRUE(scale_integer(c.value, ratio(c.numerator, c.denominator), small, big, out, errors, "ctx"))
        << errors.message;
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(errors.level, ErrorHandler::none);
}

// The wide rows sit where a loss of low digits would show. (2^129 + 1) / 2^130 is barely above one
// half and must give 1, while 3 * (2^126 + 1) / (2^127 + 2) is exactly 3/2 and must give 2. The
// names become test names, so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaleIntegerRounding,
    ::testing::Values(ScaleCase{"HalfUp", 3, 1, 2, 2}, ScaleCase{"HalfDown", -3, 1, 2, -2},
                      ScaleCase{"SevenHalves", 7, 1, 2, 4}, ScaleCase{"MinusSevenHalves", -7, 1, 2, -4},
                      ScaleCase{"TwoThirds", 2, 1, 3, 1}, ScaleCase{"MinusTwoThirds", -2, 1, 3, -1},
                      ScaleCase{"FiveThirds", 5, 1, 3, 2}, ScaleCase{"MinusOneTwoThirds", -1, 2, 3, -1},
                      ScaleCase{"OneThirdDown", 1, 1, 3, 0}, ScaleCase{"ZeroValue", 0, 7, 3, 0},
                      ScaleCase{"NegativeDenominator", 3, 1, -2, -2},
                      ScaleCase{"Whole", -123456789, 100, 1, -12345678900},
                      // Beyond 128 bits the exact route must round the same way.
                      ScaleCase{"WideJustAboveOne", -3, power_of_two(130) + 1, power_of_two(130), -3},
                      ScaleCase{"WideJustAboveHalf", 1, power_of_two(129) + 1, power_of_two(130), 1},
                      ScaleCase{"WideJustAboveHalfNegative", -1, power_of_two(129) + 1, power_of_two(130), -1},
                      ScaleCase{"WideProduct", int64_t{1} << 62, 3 * power_of_two(100), power_of_two(101),
                                3 * (int64_t{1} << 61)},
                      ScaleCase{"WideProductHalf", 3, power_of_two(126) + 1, power_of_two(127) + 2, 2}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

TEST(ScaleInteger, ReportsAtByteZeroUnderTheContext) {
    struct Case {
        int64_t value;
        Rational scale;
        int64_t min, max;
        const char* message;
    };
    // The cases pass the range by overflow (big * 2), by one unit (small against small + 1), or on
    // the inner side of a range that excludes zero: 3 is below 5..10, and -3 is above -10..-5. In
    // the last row -20 * 1/2 = -10 misses -9 by one.
    const Case cases[] = {
        // The range is checked before the denominator.
        {1, ratio(1, 0), 5, 4, "GDSII path width at byte 0: invalid output range"},
        {1, ratio(1, 0), small, big, "GDSII path width at byte 0: zero denominator"},
        {big, ratio(2, 1), small, big, "GDSII path width at byte 0: scaled value is outside the output range"},
        {small, ratio(1, 1), small + 1, big,
         "GDSII path width at byte 0: scaled value is outside the output range"},
        {3, ratio(power_of_two(200), 1), small, big,
         "GDSII path width at byte 0: scaled value is outside the output range"},
        {0, ratio(5, 1), 1, 10, "GDSII path width at byte 0: scaled value is outside the output range"},
        {-1, ratio(1, 1), 0, 10, "GDSII path width at byte 0: scaled value is outside the output range"},
        // Both bounds count on either side of zero.
        {3, ratio(1, 1), 5, 10, "GDSII path width at byte 0: scaled value is outside the output range"},
        {-3, ratio(1, 1), -10, -5, "GDSII path width at byte 0: scaled value is outside the output range"},
        {-20, ratio(1, 2), -9, 9, "GDSII path width at byte 0: scaled value is outside the output range"},
    };
    for (const Case& c : cases) {
        ErrorHandler errors;
        // A failed call must leave the output alone, so 77 has to survive it. The error handler is
        // new for each case, which keeps an earlier message from satisfying a later check.
        int64_t out = 77;
        EXPECT_FALSE(scale_integer(c.value, c.scale, c.min, c.max, out, errors, "GDSII path width"));
        EXPECT_EQ(errors.level, ErrorHandler::error_level);
        EXPECT_EQ(errors.message, c.message);
        EXPECT_EQ(out, 77);
    }
}

TEST(ScaleInteger, AcceptsTheEndsOfTheRange) {
    ErrorHandler errors;
    int64_t out = 0;
    EXPECT_TRUE(scale_integer(small, ratio(1, 1), small, big, out, errors, "ctx"));
    EXPECT_EQ(out, small);
    EXPECT_TRUE(scale_integer(big, ratio(1, 1), small, big, out, errors, "ctx"));
    EXPECT_EQ(out, big);
    // -2^62 * 2 is exactly the lowest value.
    EXPECT_TRUE(scale_integer(-(int64_t{1} << 62), ratio(2, 1), small, big, out, errors, "ctx"));
    EXPECT_EQ(out, small);
    // A range of a single value is valid; only a minimum above the maximum is refused.
    EXPECT_TRUE(scale_integer(5, ratio(2, 1), 10, 10, out, errors, "ctx"));
    EXPECT_EQ(out, 10);
    EXPECT_FALSE(errors.has_error());
}

// The value and the scale are multiplied as fractions before the one rounding. 10/3 scaled by 3 is
// exactly 10, whereas rounding 10/3 first would give 3 * 3 = 9. Halves go away from zero here too:
// -5/2 gives -3.
TEST(ScaleRational, RoundsOnceAfterScaling) {
    ErrorHandler errors;
    int64_t out = 0;
    EXPECT_TRUE(scale_rational(10, 3, ratio(1, 1), out, errors, "ctx"));
    EXPECT_EQ(out, 3);
    EXPECT_TRUE(scale_rational(10, 3, ratio(3, 1), out, errors, "ctx"));
    EXPECT_EQ(out, 10);
    EXPECT_TRUE(scale_rational(-5, 2, ratio(1, 1), out, errors, "ctx"));
    EXPECT_EQ(out, -3);
    // 1/3 file unit at 3/2 is exactly one half.
    EXPECT_TRUE(scale_rational(1, 3, ratio(3, 2), out, errors, "ctx"));
    EXPECT_EQ(out, 1);
    EXPECT_FALSE(errors.has_error());
}

// A zero denominator gives the same message whether it is in the value or in the scale. All three
// calls share out, so the last check shows that none of them wrote to it.
TEST(ScaleRational, Failures) {
    int64_t out = 9;
    ErrorHandler a;
    EXPECT_FALSE(scale_rational(1, 0, ratio(1, 1), out, a, "GDSII AREF origin"));
    EXPECT_EQ(a.message, "GDSII AREF origin: invalid denominator");
    ErrorHandler b;
    EXPECT_FALSE(scale_rational(1, 1, ratio(1, 0), out, b, "GDSII AREF origin"));
    EXPECT_EQ(b.message, "GDSII AREF origin: invalid denominator");
    ErrorHandler c;
    // The sum is formed in cpp_int, since big + 1 would overflow int64_t before the call was made.
    EXPECT_FALSE(scale_rational(cpp_int(big) + 1, 1, ratio(1, 1), out, c, "GDSII AREF origin"));
    EXPECT_EQ(c.message, "GDSII AREF origin: scaled value is outside the coordinate range");
    EXPECT_EQ(out, 9);
}

// The cases agree with a span of count minus one steps. Three steps of 2^62 span 2 * 2^62 = 2^63,
// one too many, while the same count at -2^62 ends on the lowest value and fits. A count of one
// fits with any step, and a count of zero is accepted even with the largest steps.
TEST(LatticeSpan, FitsOnlyWhenBothSpansAreRepresentable) {
    constexpr int64_t q = int64_t{1} << 62;
    EXPECT_TRUE(lattice_span_fits(1, 1, big, small));
    EXPECT_FALSE(lattice_span_fits(3, 1, q, 0));
    EXPECT_TRUE(lattice_span_fits(2, 2, q, -q));
    EXPECT_TRUE(lattice_span_fits(3, 1, -q, 0));  // exactly -2^63
    EXPECT_FALSE(lattice_span_fits(1, 3, 0, q));
    EXPECT_TRUE(lattice_span_fits(0, 0, big, big));
}

TEST(BuilderSupport, CircleBoundsCheck) {
    struct Case {
        int64_t x, y, r;
        bool fits;
    };
    // The lower end has room for one more than the upper: -1 - big is exactly the lowest value and
    // fits, 1 + big does not. A negative radius counts by its size, so big - 3 with -5 fails just
    // as it does with 5.
    const Case cases[] = {
        {0, 0, big, true},   {1, 0, big, false},  {-1, 0, big, true}, {-2, 0, big, false},
        {0, 1, big, false},  {0, -2, big, false}, {5, 5, -5, true},   {big - 3, 0, 5, false},
        {big - 3, 0, -5, false}, {small + 5, 7, 5, true},
    };
    for (const Case& c : cases) {
        ErrorHandler errors;
        EXPECT_EQ(checked_range_fits(c.x, c.y, c.r, errors), c.fits) << c.x << ' ' << c.y << ' ' << c.r;
        EXPECT_EQ(errors.message, c.fits ? "" : "layout circle bounds exceed the coordinate range");
    }
}

// Only a difference above zero that fits int64_t is accepted: 0 - (-big) = big passes, equal
// values and big - (-1) do not. The output is set back to 42 before the refusals, so the final
// check covers all four of them.
TEST(BuilderSupport, PositiveDifference) {
    int64_t out = 42;
    EXPECT_TRUE(checked_positive_difference(5, 3, out));
    EXPECT_EQ(out, 2);
    EXPECT_TRUE(checked_positive_difference(0, -big, out));
    EXPECT_EQ(out, big);
    out = 42;
    EXPECT_FALSE(checked_positive_difference(3, 3, out));
    EXPECT_FALSE(checked_positive_difference(3, 5, out));
    EXPECT_FALSE(checked_positive_difference(big, -1, out));
    EXPECT_FALSE(checked_positive_difference(big, small, out));
    EXPECT_EQ(out, 42);
}
