/*
 * Asks the processor about each feature on the first call and keeps the answer in a function-local
 * static, which C++ initializes once even under concurrent calls; builds for targets other than
 * x86-64 answer false.
 */
#include "geometry/CpuFeatures.hpp"

namespace zelk {

bool cpu_has_avx2() {
#if defined(__x86_64__)
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return present;
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__)
    static const bool present = [] {
        __builtin_cpu_init();
        // Both are tested because AVX-512 F does not imply DQ.
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
    }();
    return present;
#else
    return false;
#endif
}

bool cpu_has_fast_bit_gather() {
#if defined(__x86_64__)
    static const bool present = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("bmi2") == 0) return false;
        return __builtin_cpu_is("intel") != 0 || __builtin_cpu_is("znver3") != 0;
    }();
    return present;
#else
    return false;
#endif
}

}  // namespace zelk
