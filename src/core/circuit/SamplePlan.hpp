#pragma once
// Sampling plans of Monte Carlo S-matrix runs: which points of the unit cube
// (one cumulative-probability coordinate per sampled variable) are evaluated,
// corners and discrete combinations first, Latin-hypercube points last.
#include <cstdint>
#include <random>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// Draws batches of Latin-hypercube points: over the m points of one batch
// every variable visits each of its m strata exactly once.
class LatinHypercubeSampler {
public:
    explicit LatinHypercubeSampler(uint32_t seed) : generator_(seed) {}

    // Prepares `points` points for `variables` variables; the generator
    // continues where it was.
    void reset(size_t variables, uint32_t points);
    // A new point while points remain; afterwards the last one again.
    const std::vector<double>& next();
    uint32_t remaining() const noexcept { return remaining_; }

    // Draws of the generator, exposed for tests.
    uint32_t word() { return static_cast<uint32_t>(generator_()); }
    double unit();
    uint64_t integer(uint64_t highest);

private:
    std::mt19937 generator_;
    std::vector<std::vector<uint32_t>> strata_;
    std::vector<double> point_;
    uint32_t remaining_ = 0;
    uint32_t batch_ = 0;
};

enum class SampleKind : uint8_t { normal, uniform, discrete };

struct SampledVariable {
    SampleKind kind = SampleKind::uniform;
    uint64_t value_count = 0;  // discrete variables: 2 or more
};

enum class SamplePlanFailure : uint8_t { none, too_many_variables, combinations_overflow, out_of_memory };

struct SamplePlan {
    std::vector<std::vector<double>> points;
    SamplePlanFailure failure = SamplePlanFailure::none;
};

inline constexpr size_t max_sampled_variables = 62;

// Builds the plan. `corner_samples` becomes the corner count when every
// corner is taken and `random_samples` becomes -1 when every discrete
// combination is; a negative `random_samples` that cannot mean that leaves a
// warning in `errors`. Failures leave their message in `errors` and the kind
// in the result, with no points.
SamplePlan build_sample_plan(const std::vector<SampledVariable>& variables, int64_t& corner_samples,
                             int64_t& random_samples, double corner_coverage, LatinHypercubeSampler& sampler,
                             ErrorHandler& errors);

}  // namespace zelk
