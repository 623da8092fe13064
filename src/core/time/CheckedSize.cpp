/*
 * Tests whether a buffer fits in physical memory, multiplying count and element size in 128 bits
 * because the product can exceed 64.
 */
#include "time/CheckedSize.hpp"

#include <unistd.h>

namespace zelk {

bool fits_in_memory(uint64_t count, size_t element_size) noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // Without page figures only the ptrdiff_t limit applies, as in checked_count.
    if (pages <= 0 || page_size <= 0) return count <= std::numeric_limits<ptrdiff_t>::max() / element_size;
    const unsigned __int128 needed = static_cast<unsigned __int128>(count) * element_size;
    return needed <= static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_size);
}

}  // namespace zelk
