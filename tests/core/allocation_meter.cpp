// Replaces the global allocation functions of the test program so that an
// AllocationMeter can count what is allocated while it runs.
#include "allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> running{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> most{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (running.load(std::memory_order_relaxed)) {
        const int64_t now =
            held.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
            static_cast<int64_t>(malloc_usable_size(p));
        int64_t previous = most.load(std::memory_order_relaxed);
        while (now > previous && !most.compare_exchange_weak(previous, now, std::memory_order_relaxed)) {
        }
    }
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    if (running.load(std::memory_order_relaxed))
        held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace zelk {

AllocationMeter::AllocationMeter() {
    held.store(0, std::memory_order_relaxed);
    most.store(0, std::memory_order_relaxed);
    running.store(true, std::memory_order_relaxed);
}

AllocationMeter::~AllocationMeter() { running.store(false, std::memory_order_relaxed); }

uint64_t AllocationMeter::peak() const {
    const int64_t value = most.load(std::memory_order_relaxed);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace zelk
