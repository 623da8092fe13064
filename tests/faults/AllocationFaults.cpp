// Preloaded (LD_PRELOAD) by the module's tests in a child process: replaces
// the global operator new family, so that a test can make one allocation of a
// call fail, the Nth from a point on, and so sweep N over every allocation the
// call makes. Making one allocation fail lets the next ones succeed, which is
// kind to code that allocates while it unwinds (a destructor that asks for
// memory); a second mode makes every allocation from the Nth on fail, as when
// memory has run out, so that such code fails too. Only operator new is
// counted: the interpreter and NumPy allocate through malloc, so the count is
// that of C++ code.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations to go until the one that fails; zero or less: none fails.
std::atomic<long long> countdown{0};
// The armed count fails every allocation from it on (not only itself).
std::atomic<bool> exhausting{false};
// Set as an exhausting count is reached: every allocation fails until the
// next arming.
std::atomic<bool> exhausted{false};

}  // namespace

// Called as the armed allocation fails: a place for a debugger to stop.
extern "C" __attribute__((visibility("default"), noinline)) void zelk_allocation_failed() { asm volatile(""); }

namespace {

bool fail_this_one() noexcept {
    if (exhausted.load(std::memory_order_relaxed)) return true;
    if (countdown.load(std::memory_order_relaxed) <= 0) return false;
    if (countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    if (exhausting.load(std::memory_order_relaxed)) exhausted.store(true, std::memory_order_relaxed);
    zelk_allocation_failed();
    return true;
}

long long arm(long long n, bool from_then_on) noexcept {
    exhausted.store(false, std::memory_order_relaxed);
    exhausting.store(from_then_on, std::memory_order_relaxed);
    const long long left = countdown.exchange(n);
    return left > 0 ? left : 0;
}

void* allocate(std::size_t size) {
    if (fail_this_one()) throw std::bad_alloc();
    if (size == 0) size = 1;
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocate(std::size_t size, std::align_val_t alignment) {
    if (fail_this_one()) throw std::bad_alloc();
    const auto align = static_cast<std::size_t>(alignment);
    size = (size + align - 1) / align * align;
    if (size == 0) size = align;
    for (;;) {
        if (void* memory = std::aligned_alloc(align, size)) return memory;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

template <typename... Alignment>
void* allocate_or_null(std::size_t size, Alignment... alignment) noexcept {
    try {
        return allocate(size, alignment...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Makes the nth allocation from now fail (n >= 1; 0 fails none, and ends an
// exhaustion) and returns how many were still to go before: more than zero
// when the last armed count was never reached.
extern "C" __attribute__((visibility("default"))) long long zelk_fail_allocation(long long n) {
    return arm(n, false);
}

// As zelk_fail_allocation, but the nth allocation from now and every one
// after it fail, until the next arming.
extern "C" __attribute__((visibility("default"))) long long zelk_fail_allocations_from(long long n) {
    return arm(n, true);
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_or_null(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
