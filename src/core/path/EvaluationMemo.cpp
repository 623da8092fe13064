#include "path/EvaluationMemo.hpp"

#include <bit>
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

uint64_t EvaluationMemo::arc_shape(const Vec2& radius, double span, double rotation_cos,
                                   double rotation_sin) noexcept {
    const Shape shape{std::bit_cast<uint64_t>(radius[0]), std::bit_cast<uint64_t>(radius[1]),
                      std::bit_cast<uint64_t>(span),      std::bit_cast<uint64_t>(rotation_cos),
                      std::bit_cast<uint64_t>(rotation_sin), 0};
    auto same = [&](const Shape& other) {
        return other.key != 0 && other.radius_x == shape.radius_x && other.radius_y == shape.radius_y &&
               other.span == shape.span && other.rotation_cos == shape.rotation_cos &&
               other.rotation_sin == shape.rotation_sin;
    };
    for (const Shape& other : shapes_)
        if (same(other)) return other.key;
    // A layout's bends repeat a few shapes: the oldest one makes room.
    Shape& slot = shapes_[next_shape_ % recent_shapes];
    slot = shape;
    slot.key = next_shape_++;
    return slot.key;
}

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
