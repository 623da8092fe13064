#include "path/SectionPool.hpp"

#include <cstdint>
#include <new>

namespace zelk {

void* SectionPool::allocate(size_t bytes, size_t alignment) {
    // Blocks come from new[], aligned for any fundamental type.
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) throw std::bad_alloc();
    const size_t pad = (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
    if (left_ < pad || left_ - pad < bytes) {
        // An object larger than a quarter block gets a block of its own.
        if (bytes > block_bytes / 4) {
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
            return blocks_.back().get();
        }
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block_bytes));
        next_ = blocks_.back().get();
        left_ = block_bytes;
        return allocate(bytes, alignment);
    }
    std::byte* result = next_ + pad;
    next_ = result + bytes;
    left_ -= pad + bytes;
    return result;
}

}  // namespace zelk
