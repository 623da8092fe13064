/*
 * Keeps one table of kernels for the whole process: registrars insert rows sorted by row number,
 * and a name lookup scans them in that order and takes the first match.
 */
#include "time/NativeStepKernels.hpp"

namespace zelk {

namespace {

// The local static is built on first use, so registrars may run in whatever order files
// initialize.
std::vector<NativeStepKernel>& kernel_table() {
    static std::vector<NativeStepKernel> table;
    return table;
}

}  // namespace

const std::vector<NativeStepKernel>& native_step_kernels() { return kernel_table(); }

const NativeStepKernel* find_native_step_kernel(std::string_view name) {
    for (const NativeStepKernel& kernel : kernel_table())
        if (name == kernel.name) return &kernel;
    return nullptr;
}

NativeStepKernelRegistrar::NativeStepKernelRegistrar(const NativeStepKernel& kernel) {
    std::vector<NativeStepKernel>& table = kernel_table();
    auto position = table.begin();
    while (position != table.end() && position->row <= kernel.row) ++position;
    table.insert(position, kernel);
}

}  // namespace zelk
