#include "object/ExceptionState.hpp"

#include <atomic>

#include <pthread.h>

namespace zelk {

namespace {

struct FirstThrow {};

// Which threads made their exception state: thread-specific data, not
// thread_local, whose storage the C library would itself allocate lazily.
class PreparedThreads {
public:
    PreparedThreads() noexcept : valid_(pthread_key_create(&key_, nullptr) == 0) {}
    PreparedThreads(const PreparedThreads&) = delete;
    PreparedThreads& operator=(const PreparedThreads&) = delete;

    bool prepared() const noexcept {
        // Without a key, only the first thread in is prepared: one throw on
        // every call would cost far more than the calls it guards.
        return valid_ ? pthread_getspecific(key_) != nullptr : any_.load(std::memory_order_acquire);
    }

    // A thread that cannot keep the mark (no memory for it) prepares again
    // next time, which is harmless.
    void mark() noexcept {
        if (valid_)
            (void)pthread_setspecific(key_, this);
        else
            any_.store(true, std::memory_order_release);
    }

private:
    pthread_key_t key_{};
    bool valid_;
    std::atomic<bool> any_{false};
};

PreparedThreads& prepared_threads() noexcept {
    static PreparedThreads threads;
    return threads;
}

}  // namespace

void prepare_exception_state() noexcept {
    PreparedThreads& threads = prepared_threads();
    if (threads.prepared()) return;
    // A real throw reaches everything a first throw sets up for the thread.
    try {
        throw FirstThrow{};
    } catch (const FirstThrow&) {
    }
    threads.mark();
}

}  // namespace zelk
