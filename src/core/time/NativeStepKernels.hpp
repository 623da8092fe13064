#pragma once
// The built-in element kernels: compiled step functions in the native step
// calling convention that time steppers bind by name. Each kernel registers
// its row from its own file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "time/NativeStep.hpp"

namespace zelk {

struct NativeStepKernel {
    const char* name = nullptr;
    NativeStepFunction step = nullptr;
    // Why the kernel cannot step `keys` keys with state arrays of these
    // lengths (its parameters live in them); empty when it can. Null: any
    // layout is taken.
    std::string (*layout_problem)(size_t keys, size_t state_length, size_t cstate_length) = nullptr;
};

// The registered kernels, in registration order.
const std::vector<NativeStepKernel>& native_step_kernels();
// The kernel of exactly this name; null when there is none.
const NativeStepKernel* find_native_step_kernel(std::string_view name);

struct NativeStepKernelRegistrar {
    explicit NativeStepKernelRegistrar(const NativeStepKernel& kernel);
};

}  // namespace zelk
