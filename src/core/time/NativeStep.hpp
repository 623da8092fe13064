#pragma once
#include <complex>
#include <cstdint>

namespace zelk {

// The native step calling convention (System V on x86-64): one sample of an
// element. `outputs` must be overwritten entirely; state may change only
// when `update_state` is true; the result is 0 on success, any other value a
// failure code.
using NativeStepFunction = int64_t (*)(const std::complex<double>* inputs, std::complex<double>* outputs,
                                       int64_t time_index, bool update_state, bool shutdown, void* context,
                                       double* state, std::complex<double>* cstate);

// The native series calling convention: `count` samples at once, sample-major
// (key k of sample j at j * keys + k), always committing state. On failure
// the function sets `failed_offset` to the sample within the block.
using NativeSeriesFunction = int64_t (*)(const std::complex<double>* inputs, std::complex<double>* outputs,
                                         int64_t count, int64_t time_index, bool shutdown, void* context,
                                         double* state, std::complex<double>* cstate, int64_t* failed_offset);

// What a bound native entry passes on every call; the bindings keep the
// objects that own the context and the state arrays alive beside it.
struct NativeStepCall {
    NativeStepFunction function = nullptr;
    void* context = nullptr;
    double* state = nullptr;
    std::complex<double>* cstate = nullptr;

    explicit operator bool() const noexcept { return function != nullptr; }
    int64_t operator()(const std::complex<double>* inputs, std::complex<double>* outputs, int64_t time_index,
                       bool update_state, bool shutdown) const {
        return function(inputs, outputs, time_index, update_state, shutdown, context, state, cstate);
    }
};

struct NativeSeriesCall {
    NativeSeriesFunction function = nullptr;
    void* context = nullptr;
    double* state = nullptr;
    std::complex<double>* cstate = nullptr;

    explicit operator bool() const noexcept { return function != nullptr; }
};

}  // namespace zelk
