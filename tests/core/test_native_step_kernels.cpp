// The table of built-in element kernels that time steppers bind by name: a
// kernel registers its row from its own file and is found by its exact name.
#include <gtest/gtest.h>

#include <string>

#include "time/NativeStepKernels.hpp"

using namespace zelk;

namespace {

int64_t echo(const std::complex<double>* inputs, std::complex<double>* outputs, int64_t, bool, bool, void*, double*,
             std::complex<double>*) {
    outputs[0] = inputs[0];
    return 0;
}

// One key and a state of two values.
std::string echo_layout(const NativeStepLayout& layout) {
    if (layout.keys != 1) return "Kernel 'test_echo' steps 1 key, not " + std::to_string(layout.keys) + ".";
    if (layout.state_length != 2 || layout.cstate_length != 0) return "Kernel 'test_echo' takes a state of 2 values.";
    return {};
}

const NativeStepKernelRegistrar echo_row({"test_echo", echo, echo_layout});

}  // namespace

TEST(NativeStepKernels, FoundByExactName) {
    const NativeStepKernel* kernel = find_native_step_kernel("test_echo");
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->step, &echo);
    EXPECT_FALSE(find_native_step_kernel("TEST_ECHO"));
    EXPECT_FALSE(find_native_step_kernel("test_ech"));
    EXPECT_FALSE(find_native_step_kernel(""));
    EXPECT_EQ(kernel->layout_problem({1, nullptr, 2, 0}), "");
    EXPECT_EQ(kernel->layout_problem({2, nullptr, 2, 0}), "Kernel 'test_echo' steps 1 key, not 2.");
    std::complex<double> in{1, 2}, out;
    EXPECT_EQ(kernel->step(&in, &out, 0, true, false, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(out, in);
}
