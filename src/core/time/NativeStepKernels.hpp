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

// What a binding hands a kernel: the key count, the state arrays (the
// kernel's parameters and counts live in them) and the kind of context.
enum class NativeContextKind { none, address, expression, time_domain_model };

struct NativeStepLayout {
    size_t keys = 0;
    const double* state = nullptr;
    size_t state_length = 0;
    size_t cstate_length = 0;
    NativeContextKind context_kind = NativeContextKind::none;
    const void* context = nullptr;
};

struct NativeStepKernel {
    const char* name = nullptr;
    NativeStepFunction step = nullptr;
    // Why the kernel cannot step this layout; empty when it can. Null: any
    // layout is taken.
    std::string (*layout_problem)(const NativeStepLayout& layout) = nullptr;
    // Position in the lookup order; rows are kept sorted by it.
    int row = 1000;
};

// The registered kernels, in row order (equal rows in registration order).
const std::vector<NativeStepKernel>& native_step_kernels();
// The kernel of exactly this name; null when there is none.
const NativeStepKernel* find_native_step_kernel(std::string_view name);

struct NativeStepKernelRegistrar {
    explicit NativeStepKernelRegistrar(const NativeStepKernel& kernel);
};

}  // namespace zelk
