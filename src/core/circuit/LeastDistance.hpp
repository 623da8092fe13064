#pragma once
// The shortest vector y with A y <= u (least-distance programming), from its
// dual: the multipliers l >= 0 that minimise 0.5 l'G l + u'l, G = A A', give
// y = -A'l, and G alone (one entry per pair of bounds) is all the method
// reads, so that a caller who knows the structure of A never forms it.
#include <cstdint>

#include <Eigen/Core>

namespace zelk {

class InterruptCheck;

enum class LeastDistanceOutcome : uint8_t { solved, step_limit, interrupted, not_finite };

// Active-set method (that of Lawson and Hanson for nonnegative least
// squares, on the dual): the bound that the multipliers so far violate most
// joins the free set, whose equations are solved through a Cholesky factor
// grown by a row at a time, and multipliers that would turn negative leave
// it. Exact to rounding, in about as many steps as bounds end active. G gets
// a ridge of 1e-13 of its largest diagonal entry, so that dependent bounds
// (the same direction twice) stay solvable; bounds that contradict each
// other then give large multipliers rather than none, which the caller's
// check of A y <= u refuses. A bound i counts as met when (G l + u)_i >=
// -tolerance_i. At most `max_steps` solves, `interrupt` asked before each;
// `multipliers` is resized to the number of bounds (zeros unless solved). A
// G or u with a value that is not finite is refused.
LeastDistanceOutcome least_distance_multipliers(const Eigen::MatrixXd& gram, const Eigen::VectorXd& u,
                                                const Eigen::VectorXd& tolerance, uint64_t max_steps,
                                                Eigen::VectorXd& multipliers, InterruptCheck* interrupt = nullptr);

}  // namespace zelk
