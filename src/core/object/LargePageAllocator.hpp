#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace zelk {

// Allocator for large arrays probed at random (hash indexes): blocks of 2 MiB
// or more are aligned to 2 MiB and offered to the kernel for large pages, so
// that a probe does not also wait on a page-table walk. Smaller blocks come
// from the standard allocator. Large blocks are mapped on their own: freed,
// they go back to the system, not to the heap, where small allocations would
// each take a whole large page.
template <typename T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr size_t page = size_t{1} << 21;

    LargePageAllocator() noexcept = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

    T* allocate(size_t count) {
        if (count > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>{}))
            throw std::bad_array_new_length();
        const size_t bytes = count * sizeof(T);
        if (bytes < page) return std::allocator<T>{}.allocate(count);
        const size_t rounded = (bytes + page - 1) & ~(page - 1);
        // A page more than asked, then the ends cut off to the alignment.
        void* mapped = ::mmap(nullptr, rounded + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t block = (start + page - 1) & ~uintptr_t(page - 1);
        if (block > start) ::munmap(mapped, block - start);
        if (block + rounded < start + rounded + page)
            ::munmap(reinterpret_cast<void*>(block + rounded), start + page - block);
        // Advice only: without large pages the block works as it is.
        ::madvise(reinterpret_cast<void*>(block), rounded, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(block);
    }

    void deallocate(T* block, size_t count) noexcept {
        if (count * sizeof(T) < page) {
            std::allocator<T>{}.deallocate(block, count);
            return;
        }
        ::munmap(block, (count * sizeof(T) + page - 1) & ~(page - 1));
    }

    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
struct LargePageArrayDeleter {
    size_t count = 0;
    void operator()(T* block) const noexcept { LargePageAllocator<T>{}.deallocate(block, count); }
};

template <typename T>
using LargePageArray = std::unique_ptr<T[], LargePageArrayDeleter<T>>;

// An array of `count` elements left unwritten, for arrays that are filled
// at once (a large one then costs a few page faults instead of thousands).
template <typename T>
LargePageArray<T> make_large_page_array(size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    return LargePageArray<T>(LargePageAllocator<T>{}.allocate(count), LargePageArrayDeleter<T>{count});
}

}  // namespace zelk
