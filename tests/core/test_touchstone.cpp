// Touchstone reading: reference impedances other than 50 ohms.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "circuit/Touchstone.hpp"

using namespace zelk;

namespace {

using Complex = std::complex<double>;

// A series impedance between two ports referred to z1 and z2 ohms, from the
// port voltages and currents it allows: row-major S11, S12, S21, S22.
std::vector<Complex> series_impedance(Complex series, double z1, double z2) {
    // Example with 50 ohms everywhere: total is 150, S11 and S22 are 50 / 150 = 1/3 and the
    // through terms are 100 / 150 = 2/3. The root of z1 * z2 keeps S12 equal to S21 for unequal
    // references, while S11 and S22 then differ.
    const Complex total = series + z1 + z2;
    const Complex through = 2 * std::sqrt(z1 * z2) / total;
    return {(series + z2 - z1) / total, through, through, (series + z1 - z2) / total};
}

struct ReadResult {
    std::vector<Complex> values;
    std::vector<double> frequencies;
    size_t ports = 0;
    ErrorHandler error;
};

ReadResult read_text(const std::string& text) {
    // ctest runs each test in its own process, side by side: one file per process.
    const auto path = std::filesystem::temp_directory_path() /
                      ("touchstone_reference_check_" + std::to_string(::getpid()) + ".s2p");
    { std::ofstream(path) << text; }
    // The block above has closed the stream, so the whole text is in the file before the parser
    // opens it.
    ReadResult result;
    parse_touchstone(path.c_str(), result.values, result.frequencies, result.ports, result.error);
    std::filesystem::remove(path);
    return result;
}

std::string number(double value) {
    char text[32];
    // Seventeen significant digits are enough for any double to be read back to the same value.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Version 2 data of the series impedance at the references z1 and z2.
std::string series_file(Complex series, double z1, double z2, const std::string& references) {
    // The references text is put straight after "RI", so it has to finish the option line itself:
    // it starts with a space or a line break and ends with a line break.
    std::string text = "[Version] 2.0\n# Hz S RI" + references + "[Number of Ports] 2\n" +
                       "[Two-Port Data Order] 12_21\n[Network Data]\n1";
    // The values go out in the order S11, S12, S21, S22, which is what the data order 12_21 in the
    // header announces.
    for (Complex value : series_impedance(series, z1, z2))
        text += " " + number(value.real()) + " " + number(value.imag());
    return text + "\n[End]\n";
}

}  // namespace

TEST(TouchstoneReader, ReferencesAreTakenTo50Ohms) {
    const Complex series(30, 20);
    const std::vector<Complex> expected = series_impedance(series, 50, 50);
    struct Case {
        double z1, z2;
        std::string references;
    };
    // The first two cases use the option line alone. In the third the [Reference] values 75 and 25
    // must win over R 10, and in the fourth the two values stand on separate lines.
    for (const Case& c : {Case{75, 75, " R 75\n"}, Case{10, 10, " R 10\n"}, Case{75, 25, " R 10\n[Reference] 75 25\n"},
                          Case{50, 1000, "\n[Reference] 50\n1000\n"}}) {
        ReadResult result = read_text(series_file(series, c.z1, c.z2, c.references));
        ASSERT_TRUE(result.error.ok()) << result.error.message;
        ASSERT_EQ(result.values.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_LT(std::abs(result.values[i] - expected[i]), 1e-14) << c.references << " entry " << i;
    }
}

TEST(TouchstoneReader, FiftyOhmDataAreTakenAsWritten) {
    const std::vector<Complex> written = series_impedance({30, 20}, 50, 50);
    // Three ways to say 50 ohms: the default when no R is given, the option line, and a
    // [Reference] with differently written numbers.
    for (const char* references : {"\n", " R 50\n", " R 50.0\n[Reference] 50 5e1\n"}) {
        ReadResult result = read_text(series_file({30, 20}, 50, 50, references));
        ASSERT_TRUE(result.error.ok()) << result.error.message;
        ASSERT_EQ(result.values.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            // Exact equality, since a change of reference from 50 to 50 ohms would already disturb
            // the last bits. The expected value passes through the same text as the file.
            EXPECT_EQ(result.values[i].real(), std::stod(number(written[i].real())));
            EXPECT_EQ(result.values[i].imag(), std::stod(number(written[i].imag())));
        }
    }
}
