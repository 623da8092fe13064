#pragma once

namespace zelk {

// Whether the processor running us has the instructions the wide loops are
// built for; asked once, so cheap to call per block.
bool cpu_has_avx2();
// AVX-512 F and DQ.
bool cpu_has_avx512();

}  // namespace zelk
