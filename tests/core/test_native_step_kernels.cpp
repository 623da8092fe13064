// The table of built-in element kernels that time steppers bind by name: a
// kernel registers its row from its own file and is found by its exact name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "time/ElementKernelSupport.hpp"
#include "time/NativeStepKernels.hpp"

using namespace zelk;

namespace {

// Copies the first input to the first output and touches no other argument, so the lookup test can
// call it with null state pointers.
int64_t echo(const std::complex<double>* inputs, std::complex<double>* outputs, int64_t, bool, bool, void*, double*,
             std::complex<double>*) {
    outputs[0] = inputs[0];
    return 0;
}

// One key and a state of two values.
std::string echo_layout(const NativeStepLayout& layout) {
    // An empty string means that the layout fits. Keys are checked before the state, so a layout
    // wrong in both reports its key count.
    if (layout.keys != 1) return "Kernel 'test_echo' steps 1 key, not " + std::to_string(layout.keys) + ".";
    if (layout.state_length != 2 || layout.cstate_length != 0) return "Kernel 'test_echo' takes a state of 2 values.";
    return {};
}

// Being at namespace scope, the registrar's constructor runs during static initialization, so the
// row is in the table before the first test looks for it.
const NativeStepKernelRegistrar echo_row({"test_echo", echo, echo_layout});

}  // namespace

TEST(NativeStepKernels, FoundByExactName) {
    const NativeStepKernel* kernel = find_native_step_kernel("test_echo");
    ASSERT_TRUE(kernel);
    // Comparing function addresses proves that the row leads to this very kernel, not just to one
    // with the same name.
    EXPECT_EQ(kernel->step, &echo);
    EXPECT_FALSE(find_native_step_kernel("TEST_ECHO"));
    EXPECT_FALSE(find_native_step_kernel("test_ech"));
    EXPECT_FALSE(find_native_step_kernel(""));
    // The layouts give the key count first and the two state lengths last: one key with lengths 2
    // and 0 fits, two keys do not.
    EXPECT_EQ(kernel->layout_problem({1, nullptr, 2, 0}), "");
    EXPECT_EQ(kernel->layout_problem({2, nullptr, 2, 0}), "Kernel 'test_echo' steps 1 key, not 2.");
    std::complex<double> in{1, 2}, out;
    EXPECT_EQ(kernel->step(&in, &out, 0, true, false, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(out, in);
}

TEST(NativeStepKernels, BuiltInRowsInLookupOrder) {
    const std::vector<std::string> expected = {
        "differential", "integral", "expression", "cw_laser", "optical_noise", "optical_amplifier",
        "electrical_amplifier", "phase_mod", "amplitude_mod", "mzm", "terminated_mod", "photodiode",
        "avalanche_photodiode", "filter", "analytic_waveguide", "polarization_mode_dispersion", "ring",
        "semiconductor_amplifier", "electro_absorption_mod", "optical_pulse", "waveform", "dm_laser"};
    const std::vector<NativeStepKernel>& table = native_step_kernels();
    // The table may be longer than the list, since registrars such as echo_row add rows of their
    // own. The loop fixes the position of the listed rows only.
    ASSERT_GE(table.size(), expected.size());
    for (size_t row = 0; row < expected.size(); ++row) {
        EXPECT_EQ(table[row].name, expected[row]) << row;
        // A row without a layout check would leave a stepper nothing to call before it binds the
        // kernel.
        EXPECT_TRUE(table[row].layout_problem) << row;
    }
}

TEST(NativeStepKernels, GaussianDrawsReplayFromTheirTwoWords) {
    double words[2] = {0.0, 0.0};
    const double saved[2] = {words[0], words[1]};
    const double first = element::gaussian_sample(words);
    uint64_t counter;
    // The second word keeps an integer counter in the bits of a double, so the bits are copied; a
    // numeric conversion would give another value. The counter starts at 0 and one draw moves it
    // to 2.
    std::memcpy(&counter, &words[1], sizeof counter);
    EXPECT_EQ(counter, 2u);
    // Restoring both words to their values before the first draw must repeat that draw exactly,
    // while the advanced words go on to a different one.
    double copy[2] = {saved[0], saved[1]};
    EXPECT_EQ(element::gaussian_sample(copy), first);
    EXPECT_NE(element::gaussian_sample(words), first);
}

TEST(NativeStepKernels, TablePositionClampsUnlessExtrapolating) {
    const double t[] = {0.0, 1.0, 3.0};
    struct Case {
        double x;
        bool extrapolate;
        size_t k;
        double f;
    };
    // Here k is the interval and f the fraction of its length, so x = t[k] + f * (t[k+1] - t[k]).
    // For x = 2, k is 1 and f is (2 - 1) / 2 = 0.5. For x = 5, f is (5 - 1) / 2 = 2 when
    // extrapolating and is held at 1 otherwise. An inner knot opens the interval to its right, but
    // the last knot stays in the last interval, so t[k+1] exists.
    for (const Case& c : {Case{-1, false, 0, 0.0}, Case{-1, true, 0, -1.0}, Case{0.5, false, 0, 0.5},
                          Case{1.0, false, 1, 0.0}, Case{2.0, false, 1, 0.5}, Case{3.0, false, 1, 1.0},
                          Case{5.0, false, 1, 1.0}, Case{5.0, true, 1, 2.0}}) {
        const element::TablePosition p = element::table_position(t, 3, c.extrapolate, c.x);
        EXPECT_EQ(p.k, c.k) << c.x;
        EXPECT_DOUBLE_EQ(p.f, c.f) << c.x;
    }
}

// The kernels' inline rounding gives llround's answer: halves away from
// zero, the largest double below one half, values past 2^52, and values
// beyond the 64-bit range.
TEST(ElementKernelRounding, AgreesWithLlround) {
    // These values defeat the shortcut of adding one half and rounding down: 0.49999999999999994 +
    // 0.5 rounds up to 1.0 in double arithmetic although the answer is 0, and 2^52 + 1 plus one
    // half lands on 2^52 + 2.
    const double values[] = {0.0,  -0.0, 0.5,  -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                             4503599627370497.0, -4503599627370497.0, 9007199254740993.0, 1e18, -1e18, 9.2e18,
                             -9.2e18, 2.999999999999999, 1e15 + 0.5};
    for (double value : values)
        EXPECT_EQ(element::rounded(value), static_cast<int64_t>(std::llround(value))) << value;
}
