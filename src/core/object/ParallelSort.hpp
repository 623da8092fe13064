#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

#include "object/ParallelWork.hpp"

namespace zelk {

// Sorts `values` into exactly the sequence std::sort gives, on several
// threads where that is certain: std::sort may leave elements that compare
// equivalent but differ in any order, and callers depend on its order, so
// when the parallel result holds such a pair the original order is sorted
// again by std::sort. Equivalent elements that are equal can stand in any
// order. Threads are used from `parallel_from` values on; each works on its
// own copy of `less`.
template <typename T, typename Less, typename Equal>
void sort_as_library(std::vector<T>& values, Less less, Equal equal, bool threads,
                     size_t parallel_from = size_t(1) << 16) {
    const size_t n = values.size();
    if (!threads || n < std::max<size_t>(parallel_from, 2)) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    const std::vector<T> original = values;
    constexpr size_t runs = 8;
    std::vector<size_t> bounds(runs + 1);
    for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
    run_in_parallel(runs, [&](size_t r) { std::sort(values.begin() + bounds[r], values.begin() + bounds[r + 1], less); });
    std::vector<T> merged(n);
    for (size_t width = 1; width < runs; width *= 2) {
        const size_t pairs = (runs + 2 * width - 1) / (2 * width);
        run_in_parallel(pairs, [&](size_t p) {
            const size_t lo = bounds[2 * width * p];
            const size_t mid = bounds[std::min(runs, 2 * width * p + width)];
            const size_t hi = bounds[std::min(runs, 2 * width * (p + 1))];
            std::merge(values.begin() + lo, values.begin() + mid, values.begin() + mid, values.begin() + hi,
                       merged.begin() + lo, less);
        });
        values.swap(merged);
    }
    std::vector<char> ambiguous(runs, 0);
    run_in_parallel(runs, [&](size_t r) {
        const Less ordered = less;
        const size_t end = std::min(n - 1, bounds[r + 1]);
        for (size_t i = bounds[r]; i < end; ++i)
            if (!ordered(values[i], values[i + 1]) && !equal(values[i], values[i + 1])) {
                ambiguous[r] = 1;
                return;
            }
    });
    if (std::find(ambiguous.begin(), ambiguous.end(), 1) != ambiguous.end()) {
        values = original;
        std::sort(values.begin(), values.end(), less);
    }
}

}  // namespace zelk
