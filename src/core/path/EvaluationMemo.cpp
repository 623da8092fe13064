#include "path/EvaluationMemo.hpp"

#include <memory>
#include <new>

#include <pthread.h>

namespace zelk {

namespace {

// The memos are thread-specific data, not thread_local: the module is
// loaded at run time, so its thread_local storage is allocated on each
// thread's first use, and where that allocation fails the C library ends the
// process. A key is never deleted; each thread's memo goes when the thread
// ends.
class MemoKey {
public:
    MemoKey() noexcept : valid_(pthread_key_create(&key_, release) == 0) {}
    MemoKey(const MemoKey&) = delete;
    MemoKey& operator=(const MemoKey&) = delete;

    EvaluationMemo* get() const noexcept {
        return valid_ ? static_cast<EvaluationMemo*>(pthread_getspecific(key_)) : nullptr;
    }

    // False when this thread cannot keep the value.
    bool set(EvaluationMemo* memo) const noexcept { return valid_ && pthread_setspecific(key_, memo) == 0; }

private:
    static void release(void* memo) noexcept {
        const std::unique_ptr<EvaluationMemo> owned(static_cast<EvaluationMemo*>(memo));
    }

    pthread_key_t key_{};
    bool valid_;
};

}  // namespace

EvaluationMemo* EvaluationMemo::local() noexcept {
    static const MemoKey key;
    if (EvaluationMemo* memo = key.get()) return memo;
    // Short of memory the sampling goes on without one: computing is as exact.
    std::unique_ptr<EvaluationMemo> made;
    try {
        made = std::make_unique<EvaluationMemo>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!key.set(made.get())) return nullptr;
    return made.release();
}

}  // namespace zelk
