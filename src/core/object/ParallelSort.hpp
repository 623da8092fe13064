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
// The steps run on `team`, whose threads several sorts may share.
template <typename T, typename Less, typename Equal>
void sort_as_library(std::vector<T>& values, Less less, Equal equal, WorkTeam& team,
                     size_t parallel_from = size_t(1) << 16) {
    const size_t n = values.size();
    if (!team.threaded() || n < std::max<size_t>(parallel_from, 2)) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    std::vector<T> original(n);
    constexpr size_t runs = 8;
    std::vector<size_t> bounds(runs + 1);
    for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
    team.run(runs, [&](size_t r) {
        std::copy(values.begin() + bounds[r], values.begin() + bounds[r + 1], original.begin() + bounds[r]);
        std::sort(values.begin() + bounds[r], values.begin() + bounds[r + 1], less);
    });
    // Each merge cut at points of its left run and where they fall in the
    // right one (after every smaller element, as std::merge puts them), so
    // that every level keeps all threads busy.
    std::vector<T> merged(n);
    for (size_t width = 1; width < runs; width *= 2) {
        const size_t pairs = (runs + 2 * width - 1) / (2 * width);
        const size_t parts = runs / pairs;
        team.run(pairs * parts, [&](size_t task) {
            const size_t p = task / parts, part = task % parts;
            const size_t lo = bounds[2 * width * p];
            const size_t mid = bounds[std::min(runs, 2 * width * p + width)];
            const size_t hi = bounds[std::min(runs, 2 * width * (p + 1))];
            const Less ordered = less;
            auto cut = [&](size_t k) -> std::pair<size_t, size_t> {
                if (k == parts) return {mid, hi};
                const size_t i = lo + (mid - lo) * k / parts;
                if (i == mid) return {mid, hi};
                return {i, size_t(std::lower_bound(values.begin() + mid, values.begin() + hi, values[i], ordered) - values.begin())};
            };
            const auto [i0, j0] = part == 0 ? std::pair<size_t, size_t>{lo, mid} : cut(part);
            const auto [i1, j1] = cut(part + 1);
            std::merge(values.begin() + i0, values.begin() + i1, values.begin() + j0, values.begin() + j1,
                       merged.begin() + (i0 - lo) + (j0 - mid) + lo, ordered);
        });
        values.swap(merged);
    }
    std::vector<char> ambiguous(runs, 0);
    team.run(runs, [&](size_t r) {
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

template <typename T, typename Less, typename Equal>
void sort_as_library(std::vector<T>& values, Less less, Equal equal, bool threads,
                     size_t parallel_from = size_t(1) << 16) {
    if (!threads || values.size() < std::max<size_t>(parallel_from, 2)) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    WorkTeam team(true);
    sort_as_library(values, less, equal, team, parallel_from);
}

}  // namespace zelk
