#pragma once
#include <atomic>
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
    // Blocks double from the first size up to block_bytes: most paths hold a
    // section or two, and a whole block each would cost a loaded layout of
    // two-point paths 32 KiB of address space per path.
    static constexpr size_t first_block_bytes = 256;
    static constexpr size_t block_bytes = 32 * 1024;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::vector<std::unique_ptr<std::byte[]>> oversized_;
    std::vector<std::unique_ptr<std::byte[]>> small_blocks_;
    std::byte* next_ = nullptr;
    size_t left_ = 0;
    size_t next_block_bytes_ = first_block_bytes;
};

// A pool shared by the objects made in it and by the builder making them:
// each object counts as one user from its allocation to its release, the
// holder as another, and the pool goes with the last of them. Counting per
// allocation rather than per allocator copy keeps the copies free:
// std::allocate_shared copies its allocator several times per object.
class SharedSectionPool {
public:
    // Made by make() only: the destructor is private, the pool ends itself.
    SharedSectionPool() = default;
    SharedSectionPool(const SharedSectionPool&) = delete;
    SharedSectionPool& operator=(const SharedSectionPool&) = delete;

    // A new pool held by the returned holder.
    class Holder;
    static Holder make();

    void* allocate(size_t bytes, size_t alignment) {
        void* piece = pool_.allocate(bytes, alignment);
        users_.fetch_add(1, std::memory_order_relaxed);
        return piece;
    }
    void release() noexcept {
        if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<SharedSectionPool> last(this);
    }

private:
    friend struct std::default_delete<SharedSectionPool>;
    ~SharedSectionPool() = default;

    SectionPool pool_;
    std::atomic<size_t> users_{1};
};

class SharedSectionPool::Holder {
public:
    Holder(Holder&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    Holder& operator=(Holder&&) = delete;
    ~Holder() {
        if (pool_) pool_->release();
    }
    SharedSectionPool* get() const noexcept { return pool_; }

private:
    friend class SharedSectionPool;
    explicit Holder(SharedSectionPool* pool) noexcept : pool_(pool) {}
    SharedSectionPool* pool_;
};

inline SharedSectionPool::Holder SharedSectionPool::make() {
    return Holder(std::make_unique<SharedSectionPool>().release());
}

// Allocator of std::allocate_shared over a SharedSectionPool; every object
// made with it keeps the pool alive until it is released.
template <typename T>
class SectionAllocator {
public:
    using value_type = T;

    explicit SectionAllocator(SharedSectionPool* pool) noexcept : pool_(pool) {}
    template <typename U>
    SectionAllocator(const SectionAllocator<U>& other) noexcept : pool_(other.pool()) {}

    T* allocate(size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T*, size_t) noexcept { pool_->release(); }

    SharedSectionPool* pool() const noexcept { return pool_; }
    template <typename U>
    bool operator==(const SectionAllocator<U>& other) const noexcept {
        return pool_ == other.pool();
    }

private:
    SharedSectionPool* pool_;
};

}  // namespace zelk
