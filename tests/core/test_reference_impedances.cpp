// Port names of port-mode labels and the per-name reference impedances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "circuit/ReferenceImpedances.hpp"

using namespace zelk;

// A label splits at its last @ when a mode number follows, so x@y@0 is port x@y.
// 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, so that label stays whole.
// p@1 adds nothing, since p@007 has already given p.
TEST(UniquePortNames, FirstAppearanceOrderOnePerPort) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(unique_port_names({"a@0", "a@1", "b@0"}), (Names{"a", "b"}));
    EXPECT_EQ(unique_port_names({"b@0", "a@0"}), (Names{"b", "a"}));
    // Labels that do not split are names of their own; "p@007" is mode 7 of p.
    EXPECT_EQ(unique_port_names({"A", "x@y@0", "p@q", "p@", "p@-1", "p@007", "p@18446744073709551616", "p@1"}),
              (Names{"A", "x@y", "p@q", "p@", "p@-1", "p", "p@18446744073709551616"}));
    EXPECT_TRUE(unique_port_names({}).empty());
}

TEST(ReferenceImpedances, TakesEveryNameInListOrder) {
    ErrorHandler error;
    // Old contents must be replaced, not appended to: three values go in, two come out.
    std::vector<std::complex<double>> result{{1, 1}, {2, 2}, {3, 3}};
    // d has a negative real part, which is no error as long as d is not asked for.
    const ImpedanceMap map{{"a", 50}, {"b", {25, 10}}, {"c", 1}, {"d", {-5, 0}}};
    ASSERT_TRUE(reference_impedances({"b", "a"}, map, result, error));
    EXPECT_EQ(result, (std::vector<std::complex<double>>{{25, 10}, 50}));
    EXPECT_TRUE(error.ok());

    ASSERT_TRUE(reference_impedances({}, map, result, error));
    EXPECT_TRUE(result.empty());
}

TEST(ReferenceImpedances, FirstFailingNameIsReported) {
    // Names are checked in list order, a before b, and the first failure decides: with a at -50
    // and b absent, the message is about a.
    struct Case {
        ImpedanceMap map;
        const char* message;
    } cases[] = {
        {{{"a", 50}}, "Missing impedance for terminal 'b'."},
        {{{"a", 0}, {"b", 50}}, "Reference impedance for terminal 'a' must have a positive real part."},
        {{{"a", -50}}, "Reference impedance for terminal 'a' must have a positive real part."},
        {{{"a", {0, 50}}}, "Reference impedance for terminal 'a' must have a positive real part."},
        {{{"a", 50}, {"b", {-1, 3}}}, "Reference impedance for terminal 'b' must have a positive real part."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        std::vector<std::complex<double>> result;
        EXPECT_FALSE(reference_impedances({"a", "b"}, c.map, result, error));
        EXPECT_TRUE(error.has_error());
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(ReferenceImpedances, NanRealPartIsLeftToTheConversion) {
    ErrorHandler error;
    std::vector<std::complex<double>> result;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with every number, so a test for real <= 0 lets it through; success is
    // therefore no proof of a positive real part.
    ASSERT_TRUE(reference_impedances({"a"}, {{"a", {nan, 0}}}, result, error));
    EXPECT_TRUE(std::isnan(result[0].real()));
}
