#pragma once
#include <cstdint>

namespace zelk {

// Next state of a Fibonacci shift register of `bits` bits whose feedback is
// bit `tap1` XOR bit `tap2`; the feedback bit enters at bit 0 and is the
// output of the step. Bits of `state` above the register have no effect.
constexpr uint64_t shift_register_next(uint64_t state, unsigned bits, unsigned tap1, unsigned tap2) {
    const uint64_t feedback = ((state >> tap1) ^ (state >> tap2)) & 1u;
    return ((state << 1) | feedback) & ((uint64_t{1} << bits) - 1);
}

// The pseudo-random bit sequences x^7 + x^6 + 1, x^15 + x^14 + 1 and
// x^31 + x^28 + 1: every non-zero state runs through all 2^n - 1 of them.
constexpr uint64_t prbs7_next(uint64_t state) { return shift_register_next(state, 7, 6, 5); }
constexpr uint64_t prbs15_next(uint64_t state) { return shift_register_next(state, 15, 14, 13); }
constexpr uint64_t prbs31_next(uint64_t state) { return shift_register_next(state, 31, 30, 27); }

}  // namespace zelk
