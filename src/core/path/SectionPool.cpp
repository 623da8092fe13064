#include "path/SectionPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace zelk {

namespace {

// Set once the spare blocks below are gone: pools dropped during static
// destruction after them hand their blocks back to the heap.
std::atomic<bool> spares_closed{false};

// Blocks of dropped pools, kept for the pools after them up to a limit: a
// long path built after another was dropped would otherwise take its blocks
// from fresh pages, whose first touch costs more than building the sections.
class SpareBlocks {
public:
    static constexpr size_t limit = 256;

    SpareBlocks() = default;
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;
    ~SpareBlocks() { spares_closed = true; }

    std::unique_ptr<std::byte[]> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocks_.empty()) return nullptr;
        std::unique_ptr<std::byte[]> block = std::move(blocks_.back());
        blocks_.pop_back();
        return block;
    }

    // Keeps what fits below the limit; the rest goes back to the heap.
    void give(std::vector<std::unique_ptr<std::byte[]>>& blocks) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& block : blocks)
            if (block && blocks_.size() < limit) blocks_.push_back(std::move(block));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

SpareBlocks& spare_blocks() {
    static SpareBlocks spare;
    return spare;
}

}  // namespace

SectionPool::~SectionPool() {
    if (!spares_closed) spare_blocks().give(blocks_);
}

void* SectionPool::allocate(size_t bytes, size_t alignment) {
    // Blocks come from new[], aligned for any fundamental type.
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) throw std::bad_alloc();
    const size_t pad = (alignment - reinterpret_cast<uintptr_t>(next_) % alignment) % alignment;
    if (left_ < pad || left_ - pad < bytes) {
        // An object larger than a quarter block gets a block of its own,
        // which is not kept for other pools.
        if (bytes > block_bytes / 4) {
            oversized_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
            return oversized_.back().get();
        }
        size_t size = next_block_bytes_;
        while (size < bytes + alignment) size *= 2;
        std::unique_ptr<std::byte[]> block;
        if (size >= block_bytes) {
            size = block_bytes;
            if (!spares_closed) block = spare_blocks().take();
            blocks_.push_back(block ? std::move(block) : std::make_unique_for_overwrite<std::byte[]>(size));
        } else {
            // Smaller blocks go back to the heap with the pool, not to the spares.
            small_blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
        }
        next_block_bytes_ = std::min(size * 2, block_bytes);
        next_ = size == block_bytes ? blocks_.back().get() : small_blocks_.back().get();
        left_ = size;
        return allocate(bytes, alignment);
    }
    std::byte* result = next_ + pad;
    next_ = result + bytes;
    left_ -= pad + bytes;
    return result;
}

}  // namespace zelk
