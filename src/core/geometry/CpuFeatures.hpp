#pragma once

namespace zelk {

// Whether the processor running us has the instructions the wide loops are
// built for; asked once, so cheap to call per block.
bool cpu_has_avx2();
// AVX-512 F and DQ.
bool cpu_has_avx512();
// BMI2 where its bit gather (PEXT) takes a cycle or so: Intel's and AMD's
// from Zen 3 on (the earlier ones run it in microcode, hundreds of cycles).
bool cpu_has_fast_bit_gather();

}  // namespace zelk
