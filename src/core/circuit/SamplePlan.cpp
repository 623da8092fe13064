/*
 * Builds the list of unit-cube points to evaluate, along with the sampler that supplies the
 * stratified ones. build_sample_plan first adds corners, either all of them or a Latin-hypercube
 * batch snapped to corners, and then either replaces everything with the full set of discrete
 * combinations or appends a random batch. Each batch goes through reset() and then next() until no
 * points remain. One generator feeds every draw, so the order and number of draws decide the
 * points a given seed yields.
 */
#include "circuit/SamplePlan.hpp"

#include <cstdio>
#include <new>
#include <numeric>

#include <unistd.h>

namespace zelk {

// Each variable gets its own list of unused strata, 0 to points - 1. With 0 points, next() returns
// a point of zeros.
void LatinHypercubeSampler::reset(size_t variables, uint32_t points) {
    strata_.assign(variables, std::vector<uint32_t>(points));
    for (auto& list : strata_) std::iota(list.begin(), list.end(), 0u);
    point_.assign(variables, 0.0);
    remaining_ = points;
    batch_ = points;
}

double LatinHypercubeSampler::unit() {
    // Two separate statements fix which word is the low half; swapping them would change the
    // numbers a seed gives.
    const uint64_t low = word();
    const uint64_t high = word();
    double u = (static_cast<double>(low) + static_cast<double>(high) * 4294967296.0) * 0x1p-64;
    // Converting to double can round up: two words of all ones give exactly 1.0. The clamp keeps
    // the result below 1.
    if (u >= 1.0) u = 0.9999999999999999;
    return (1.0 - 0.0) * u + 0.0;
}

// Uniform in [0, highest] by a multiply-and-reject on 32-bit words.
uint64_t LatinHypercubeSampler::integer(uint64_t highest) {
    // The high half of word * range is the result, and a redraw removes the bias. For highest = 2
    // the range is 3 and the threshold is 2^32 mod 3 = 1, so only a low half of 0 is redrawn. The
    // threshold is always below the range, so the first test usually avoids the division.
    if (highest < 0xFFFFFFFFull) {
        const uint64_t range = highest + 1;
        uint64_t product = uint64_t{word()} * range;
        if ((product & 0xFFFFFFFFull) < range) {
            const uint64_t threshold = (0x100000000ull - range) % range;
            while ((product & 0xFFFFFFFFull) < threshold) product = uint64_t{word()} * range;
        }
        return product >> 32;
    }
    if (highest == 0xFFFFFFFFull) return word();
    // The upper half is drawn within its own bound and a full word is added below it; values past
    // `highest` are redrawn. For highest = 0x100000005, an upper half of 1 with a word above 5 is
    // rejected.
    while (true) {
        const uint64_t upper = integer(highest >> 32);
        const uint64_t shifted = upper << 32;
        const uint64_t value = shifted + word();
        if (value >= shifted && value <= highest) return value;
    }
}

// Returns a reference to a buffer that the next call overwrites, so a caller that keeps points
// must copy them.
const std::vector<double>& LatinHypercubeSampler::next() {
    if (remaining_ == 0) return point_;
    const uint32_t r = --remaining_;
    const double scale = 1.0 / batch_;
    for (size_t j = 0; j < strata_.size(); ++j) {
        std::vector<uint32_t>& list = strata_[j];
        uint32_t stratum;
        if (r == 0) {
            stratum = list[0];
        } else {
            // Drawing without replacement: the unused strata are list[0] to list[r], and the last
            // one fills the gap. With {0, 1, 2, 3}, r = 3 and k = 1, stratum 1 is taken and the
            // list becomes {0, 3, 2, 3}, of which the next call uses the first three.
            const uint64_t k = integer(r);
            stratum = list[k];
            list[k] = list[r];
        }
        // Places the point at random inside its stratum: stratum 1 of 4 with a draw of 0.5 gives
        // 1.5 / 4 = 0.375.
        point_[j] = (unit() + stratum) * scale;
    }
    return point_;
}

namespace {

// A plan of `points` points of `variables` coordinates must fit in the
// machine's physical memory; anything larger is refused up front rather
// than left to the allocator, which may overcommit or abort.
bool plan_fits(uint64_t points, size_t variables) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // When the system cannot tell its memory size, the plan is let through and the allocation
    // itself decides.
    if (pages <= 0 || page_size <= 0) return true;
    // 128-bit arithmetic is needed because 2^62 points of 62 coordinates exceed 64 bits in bytes.
    const unsigned __int128 needed =
        static_cast<unsigned __int128>(points) * (sizeof(std::vector<double>) + variables * sizeof(double));
    return needed <= static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_size);
}

void take_batch(LatinHypercubeSampler& sampler, size_t variables, uint32_t count,
                std::vector<std::vector<double>>& points) {
    sampler.reset(variables, count);
    points.reserve(points.size() + count);
    while (sampler.remaining() > 0) points.push_back(sampler.next());
}

SamplePlan failed(SamplePlanFailure failure) {
    SamplePlan plan;
    plan.failure = failure;
    return plan;
}

}  // namespace

SamplePlan build_sample_plan(const std::vector<SampledVariable>& variables, int64_t& corner_samples,
                             int64_t& random_samples, double corner_coverage, LatinHypercubeSampler& sampler,
                             ErrorHandler& errors) {
    const size_t n = variables.size();
    if (n > max_sampled_variables) {
        char text[96];
        std::snprintf(text, sizeof text, "Number of random variables is above the maximum allowed: %zu.",
                      max_sampled_variables);
        errors.error(text);
        return failed(SamplePlanFailure::too_many_variables);
    }
    // Stratum indices are 32-bit; a batch beyond them could never be held.
    const int64_t batch_limit = 0xFFFFFFFFll;
    // This applies only to counts that would be drawn as a batch. A count of 2^n or more selects
    // all corners instead, so 2^33 with 3 variables is fine and yields 8 points.
    if (corner_samples > batch_limit && (n >= 63 || static_cast<uint64_t>(corner_samples) < (uint64_t{1} << n))) {
        errors.error("Not enough memory for the sampling plan.");
        return failed(SamplePlanFailure::out_of_memory);
    }
    auto out_of_memory = [&errors] {
        errors.error("Not enough memory for the sampling plan.");
        return failed(SamplePlanFailure::out_of_memory);
    };
    SamplePlan plan;
    try {
        const uint64_t corners = uint64_t{1} << n;
        if (corner_samples < 0 || static_cast<uint64_t>(corner_samples) >= corners) {
            if (!plan_fits(corners, n)) return out_of_memory();
            corner_samples = static_cast<int64_t>(corners);
            plan.points.reserve(corners);
            // Bit j of i selects the end for variable j, so two variables give (0,0), (1,0),
            // (0,1), (1,1). No variables give a single empty point.
            for (uint64_t i = 0; i < corners; ++i) {
                std::vector<double>& point = plan.points.emplace_back(n);
                for (size_t j = 0; j < n; ++j) point[j] = (i >> j) & 1 ? 1.0 : 0.0;
            }
        } else if (corner_samples > 0) {
            if (!plan_fits(static_cast<uint64_t>(corner_samples), n)) return out_of_memory();
            take_batch(sampler, n, static_cast<uint32_t>(corner_samples), plan.points);
        }

        // Normal corners bound the central probability `corner_coverage`.
        const double low_normal = (1.0 - corner_coverage) / 2.0;
        const double high_normal = corner_coverage + (1.0 - corner_coverage) / 2.0;
        // Batch points become corners by rounding each coordinate at 0.5. In a batch of 4, strata
        // 0 and 1 go low and 2 and 3 go high, so each variable is balanced, though the same corner
        // may occur twice.
        for (std::vector<double>& point : plan.points)
            for (size_t j = 0; j < n; ++j) {
                const bool low = point[j] < 0.5;
                if (variables[j].kind == SampleKind::normal)
                    point[j] = low ? low_normal : high_normal;
                else
                    point[j] = low ? 0.0 : 1.0;
            }

        bool all_discrete = true;
        uint64_t combinations = 1;
        for (const SampledVariable& variable : variables) {
            if (variable.kind != SampleKind::discrete) {
                all_discrete = false;
                break;
            }
            if (__builtin_mul_overflow(combinations, variable.value_count, &combinations)) {
                errors.error(
                    "Number of discrete variable combinations overflows the maximum integer size in this platform. "
                    "Please reduce the number of possible combinations.");
                return failed(SamplePlanFailure::combinations_overflow);
            }
        }
        // By now corner_samples is no longer negative, so the casts keep its value. With 3 and 2
        // values there are 6 combinations, and 2 corners plus 4 random samples are enough to
        // switch to listing them all.
        if (all_discrete && (random_samples < 0 || static_cast<uint64_t>(random_samples) +
                                                           static_cast<uint64_t>(corner_samples) >=
                                                       combinations)) {
            if (!plan_fits(combinations, n)) return out_of_memory();
            random_samples = -1;
            // The full list replaces the corner points rather than adding to them.
            plan.points.clear();
            plan.points.reserve(combinations);
            for (uint64_t k = 0; k < combinations; ++k) {
                std::vector<double>& point = plan.points.emplace_back(n);
                uint64_t q = k;
                // Reads k as a mixed-radix number and takes the middle of each value's interval,
                // away from its boundaries. For 3 and 2 values, k = 4 gives digits 1 and 1, hence
                // 1.5 / 3 = 0.5 and 1.5 / 2 = 0.75.
                for (size_t j = 0; j < n; ++j) {
                    const uint64_t m = variables[j].value_count;
                    point[j] = (static_cast<double>(q % m) + 0.5) / static_cast<double>(m);
                    q /= m;
                }
            }
            return plan;
        }
        if (random_samples < 0) {
            errors.warning(
                "Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
                "discrete.");
            // The corner points are still returned, and random_samples keeps its negative value.
            return plan;
        }
        // The count must fit the 32-bit batch size, and the memory test covers the corner points
        // already held as well.
        if (random_samples > batch_limit ||
            !plan_fits(plan.points.size() + static_cast<uint64_t>(random_samples), n))
            return out_of_memory();
        if (random_samples > 0) take_batch(sampler, n, static_cast<uint32_t>(random_samples), plan.points);
    } catch (const std::bad_alloc&) {
        // The result is a fresh plan, so points gathered before the failure are dropped, but
        // corner_samples and the sampler may already have changed.
        return out_of_memory();
    } catch (const std::length_error&) {
        return out_of_memory();
    }
    return plan;
}

}  // namespace zelk
