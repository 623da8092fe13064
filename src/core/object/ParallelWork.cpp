#include "object/ParallelWork.hpp"

#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zelk {

size_t threads_with_room(size_t count) noexcept {
#ifdef __linux__
    // A thread's stack and guard page, as threads are made by default.
    static const size_t per_thread = [] {
        size_t stack = size_t(8) << 20, guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        pthread_attr_t defaults;
        if (pthread_getattr_default_np(&defaults) == 0) {
            pthread_attr_getstacksize(&defaults, &stack);
            pthread_attr_getguardsize(&defaults, &guard);
            pthread_attr_destroy(&defaults);
        }
        return stack + guard;
    }();
    // The first allocations of the started threads take a page or two each.
    constexpr size_t spare = size_t(1) << 18;
    // Reserved and given back at once: no memory is touched.
    for (; count > 0; count /= 2) {
        const size_t bytes = count * per_thread + spare;
        void* room = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room != MAP_FAILED) {
            ::munmap(room, bytes);
            break;
        }
    }
#endif
    return count;
}

}  // namespace zelk
