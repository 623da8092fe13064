#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#ifdef __linux__
#include <sched.h>
#endif
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "object/ExceptionState.hpp"

namespace zelk {

// How many threads parallel work uses, the calling one included: the
// processors this process may run on (its affinity mask, which a container
// or taskset narrows; hardware_concurrency counts every processor of the
// machine), at most 8.
inline size_t worker_threads() noexcept {
    static const size_t threads = [] {
        size_t usable = std::thread::hardware_concurrency();
#ifdef __linux__
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) usable = static_cast<size_t>(CPU_COUNT(&set));
#endif
        return std::clamp<size_t>(usable, 1, 8);
    }();
    return threads;
}

// How many of `count` further threads fit in the address space with their
// stacks and room to spare: none are started at its edge (see WorkerThreads).
size_t threads_with_room(size_t count) noexcept;

// Threads started for parallel work. Each thread makes its exception state
// as it starts (see prepare_exception_state), threads are only started with
// room left for it, and start returns once every one has made it, before any
// of them works.
class WorkerThreads {
public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts up to `count` threads, each running a copy of `body`: fewer
    // when the system refuses more or memory is short, none at worst.
    template <typename Body>
    void start(size_t count, const Body& body) {
        count = threads_with_room(count);
        try {
            threads_.reserve(threads_.size() + count);
            for (size_t t = 0; t < count; ++t) {
                threads_.emplace_back([this, body]() mutable {
                    prepare_exception_state();
                    ready_.fetch_add(1, std::memory_order_release);
                    ready_.notify_all();
                    body();
                });
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        for (size_t seen; (seen = ready_.load(std::memory_order_acquire)) < threads_.size();)
            ready_.wait(seen, std::memory_order_acquire);
    }

    bool empty() const noexcept { return threads_.empty(); }

    // Waits for every thread to end.
    void join() noexcept { threads_.clear(); }

private:
    std::atomic<size_t> ready_{0};
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Runs work(i) for every i in [0, count) on up to 8 threads, the calling one
// included, each taking the next index as it finishes one. Without further
// threads the calling one does all the work. The first exception of any
// thread stops the others taking more and is rethrown here.
template <typename Work>
void run_in_parallel(size_t count, Work&& work) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto worker = [&] {
        try {
            for (size_t k; !failed && (k = next++) < count;) work(k);
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    const size_t threads = std::min(count, worker_threads());
    {
        WorkerThreads pool;
        if (threads > 1) pool.start(threads - 1, worker);
        worker();
    }
    if (failure) std::rethrow_exception(failure);
}

// Threads kept for a series of parallel steps, each run as run_in_parallel
// runs its work: starting or waking threads costs far more than handing them
// work, so a computation of many short steps starts them once, at its first
// step of more than one index, and between steps they wait awake for a
// while. A step ends once its indices are done by whichever threads came:
// it does not wait for a thread that was late to wake. Without `threads`
// the calling thread does all the work.
class WorkTeam {
public:
    explicit WorkTeam(bool threads) : threads_(threads) {}
    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;
    ~WorkTeam() {
        stop_ = true;
        signal(wake_);
        helpers_.join();
    }

    bool threaded() const { return threads_; }

    template <typename Work>
    void run(size_t count, Work&& work) {
        if (threads_ && count > 1 && !started_) start();
        if (helpers_.empty() || count < 2) {
            for (size_t k = 0; k < count; ++k) work(k);
            return;
        }
        context_ = const_cast<void*>(static_cast<const void*>(&work));
        call_ = [](void* context, size_t k) { (*static_cast<std::remove_reference_t<Work>*>(context))(k); };
        count_ = count;
        next_ = 0;
        failed_ = false;
        state_.store(uint64_t(++round_) << 32, std::memory_order_release);
        signal(wake_);
        work_on();
        // All indices are taken: no more helpers join; wait for those working.
        state_.fetch_or(closed, std::memory_order_acq_rel);
        await([&] { return (state_.load(std::memory_order_acquire) & working) == 0; }, done_);
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    // The state: the round in the upper half, then whether it is closed to
    // further helpers, then how many helpers work on it.
    static constexpr uint64_t closed = uint64_t(1) << 31, working = closed - 1;

    void start() {
        started_ = true;
        helpers_.start(worker_threads() - 1, [this] { help(); });
    }

    // Wakes the waiters on `cv`. Taking the mutex first means a waiter is
    // either asleep already or sees the change before it sleeps.
    void signal(std::condition_variable& cv) {
        { std::lock_guard lock(mutex_); }
        cv.notify_all();
    }

    // Waits for `ready`: awake for up to 2 ms (steps follow each other
    // closely), then asleep on `cv`.
    template <typename Ready>
    void await(Ready&& ready, std::condition_variable& cv) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (ready()) return;
        std::unique_lock lock(mutex_);
        cv.wait(lock, ready);
    }

    void help() {
        uint64_t seen = 0;
        for (;;) {
            await([&] { return stop_ || (state_.load(std::memory_order_acquire) >> 32) != seen; }, wake_);
            if (stop_) return;
            uint64_t state = state_.load(std::memory_order_acquire);
            seen = state >> 32;
            // Join the round unless it is closed already.
            while (!(state & closed) && (state >> 32) == seen &&
                   !state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel))
                ;
            if ((state & closed) || (state >> 32) != seen) continue;
            work_on();
            const uint64_t left = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & closed) && (left & working) == 0) signal(done_);
        }
    }

    // Takes indices until none are left or some work failed.
    void work_on() {
        try {
            for (size_t k; !failed_ && (k = next_++) < count_;) call_(context_, k);
        } catch (...) {
            if (!failed_.exchange(true)) failure_ = std::current_exception();
        }
    }

    const bool threads_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> state_{0};
    uint32_t round_ = 0;
    // The current step, set before its round starts.
    void* context_ = nullptr;
    void (*call_)(void*, size_t) = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    WorkerThreads helpers_;  // last: stopped before the rest goes
};

}  // namespace zelk
