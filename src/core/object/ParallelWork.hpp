#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace zelk {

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
    const size_t threads = std::min<size_t>({count, std::max(1u, std::thread::hardware_concurrency()), 8});
    {
        std::vector<std::jthread> pool;
        for (size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        worker();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk
