#pragma once
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zelk {

// Storage of the sections and profiles a path's builders make, cut from
// blocks rather than taken from the heap one by one: long paths are built
// and dropped a section at a time, and on a fragmented heap those small
// allocations and frees cost more than the sections' geometry. Nothing is
// reused before the pool goes, which is when every object in it is gone; its
// blocks are then kept, up to a limit, for the pools made after it.
class SectionPool {
public:
    SectionPool() = default;
    SectionPool(const SectionPool&) = delete;
    SectionPool& operator=(const SectionPool&) = delete;
    ~SectionPool();

    void* allocate(size_t bytes, size_t alignment);

private:
    static constexpr size_t block_bytes = 32 * 1024;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::vector<std::unique_ptr<std::byte[]>> oversized_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
};

// Allocator of std::allocate_shared over a SectionPool; every object made
// with it keeps the pool alive.
template <typename T>
class SectionAllocator {
public:
    using value_type = T;

    explicit SectionAllocator(std::shared_ptr<SectionPool> pool) noexcept : pool_(std::move(pool)) {}
    template <typename U>
    SectionAllocator(const SectionAllocator<U>& other) noexcept : pool_(other.pool()) {}

    T* allocate(size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T*, size_t) noexcept {}

    const std::shared_ptr<SectionPool>& pool() const noexcept { return pool_; }
    template <typename U>
    bool operator==(const SectionAllocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

private:
    std::shared_ptr<SectionPool> pool_;
};

}  // namespace zelk
