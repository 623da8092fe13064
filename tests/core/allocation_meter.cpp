// Replaces the global allocation functions of the test program so that an
// AllocationMeter can count what is allocated while it runs and
// FailingAllocations can make allocations fail on other threads.
#include "allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<bool> running{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> most{0};

std::atomic<bool> failing{false};
std::thread::id spared;
std::size_t failing_size = 0;

void* allocate(std::size_t size) {
    if (failing.load(std::memory_order_acquire) && std::this_thread::get_id() != spared &&
        (failing_size == 0 || size == failing_size))
        throw std::bad_alloc();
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

FailingAllocations::FailingAllocations(std::size_t only_size) {
    spared = std::this_thread::get_id();
    failing_size = only_size;
    failing.store(true, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { failing.store(false, std::memory_order_release); }

uint64_t AllocationMeter::peak() const {
    const int64_t value = most.load(std::memory_order_relaxed);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace zelk
