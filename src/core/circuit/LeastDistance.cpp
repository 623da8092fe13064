/*
 * Minimises l^T G l / 2 + u^T l over l >= 0 by an active-set method, with G the Gram matrix.
 * Bounds outside the free set keep multiplier 0. Each outer round takes in the bound with the most
 * negative gradient, and the inner loop re-solves on the free set, dropping bounds until the
 * multipliers left are positive. The free list, its flags and the Cholesky factor describe the
 * same set in the same order, so they have to change together.
 */
#include "circuit/LeastDistance.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "object/InterruptCheck.hpp"

namespace zelk {

// `gram` is read as symmetric, m by m, with m the size of `u`. Whatever the outcome, `multipliers`
// ends with m entries, all 0 unless solved.
LeastDistanceOutcome least_distance_multipliers(const Eigen::MatrixXd& gram, const Eigen::VectorXd& u,
                                                const Eigen::VectorXd& tolerance, uint64_t max_steps,
                                                Eigen::VectorXd& multipliers, InterruptCheck* interrupt) {
    using Index = Eigen::Index;
    const Index m = u.size();
    multipliers.setZero(m);
    if (!gram.allFinite() || !u.allFinite()) return LeastDistanceOutcome::not_finite;
    if (m == 0) return LeastDistanceOutcome::solved;
    // Relative to the largest diagonal entry; the floor keeps pivots above 0 when the whole matrix
    // is 0. maxCoeff needs a non-empty diagonal, hence the return for m == 0 first.
    const double ridge = std::fmax(1e-13 * gram.diagonal().maxCoeff(), std::numeric_limits<double>::min());

    // The free set in order of entry, its Cholesky factor (lower, the
    // ridge included) and the multipliers' gradient G l + u.
    std::vector<Index> free;
    free.reserve(size_t(m));
    std::vector<char> is_free(size_t(m), 0), blocked(size_t(m), 0);
    Eigen::MatrixXd factor(m, m);
    Eigen::VectorXd column(m), solution(m), gradient = u;
    const auto append = [&](Index t) {
        const Index k = Index(free.size());
        for (Index i = 0; i < k; ++i) column[i] = gram(free[size_t(i)], t);
        auto row = factor.row(k).head(k);
        // The new row r of the factor L solves L r^T = column. Earlier rows stay as they are, so
        // entering costs one triangular solve and the last bound can leave by shortening `free`
        // alone.
        row = factor.topLeftCorner(k, k).triangularView<Eigen::Lower>().solve(column.head(k)).transpose();
        // Exactly at least the ridge; rounding of a dependent bound may
        // leave less.
        factor(k, k) = std::sqrt(std::fmax(gram(t, t) + ridge - row.squaredNorm(), ridge));
        free.push_back(t);
        is_free[size_t(t)] = 1;
    };
    // Solves (G + ridge I) l = -u on the free set, which makes the gradient there 0 up to the
    // ridge, by forward and then back substitution.
    const auto solve = [&] {
        const Index k = Index(free.size());
        for (Index i = 0; i < k; ++i) solution[i] = -u[free[size_t(i)]];
        const auto lower = factor.topLeftCorner(k, k).triangularView<Eigen::Lower>();
        lower.solveInPlace(solution.head(k));
        lower.transpose().solveInPlace(solution.head(k));
    };

    uint64_t steps = 0;
    for (;;) {
        // The bound the multipliers violate most, among those not yet tried
        // since they last changed.
        Index entering = -1;
        double worst = 0;
        for (Index i = 0; i < m; ++i)
            if (!is_free[size_t(i)] && !blocked[size_t(i)] && gradient[i] < -tolerance[i] && gradient[i] < worst) {
                worst = gradient[i];
                entering = i;
            }
        if (entering < 0) return LeastDistanceOutcome::solved;
        append(entering);
        for (bool first = true;; first = false) {
            // Counts solves over all rounds, not entering bounds. With max_steps 0 the call still
            // succeeds if no bound is violated at l = 0.
            if (steps++ == max_steps) {
                multipliers.setZero();
                return LeastDistanceOutcome::step_limit;
            }
            if (interrupt && interrupt->check()) {
                multipliers.setZero();
                return LeastDistanceOutcome::interrupted;
            }
            solve();
            const Index k = Index(free.size());
            if (first && !(solution[k - 1] > 0)) {
                // A bound that enters must take a positive multiplier; only
                // rounding denies it, and it waits for the others to move.
                free.pop_back();
                is_free[size_t(entering)] = 0;
                blocked[size_t(entering)] = 1;
                break;
            }
            if ((solution.head(k).array() > 0).all()) {
                for (Index i = 0; i < k; ++i) multipliers[free[size_t(i)]] = solution[i];
                std::fill(blocked.begin(), blocked.end(), 0);
                break;
            }
            // Towards the solution until the first multiplier reaches 0;
            // those at 0 leave the free set.
            double step = 1;
            Index leaving = -1;
            for (Index i = 0; i < k; ++i) {
                const double current = multipliers[free[size_t(i)]];
                // Multipliers 2 and 1 heading for -1 and -1 allow steps of 2/3 and 1/2: the second
                // leaves, and the first stops at 2 - 0.5 * 3 = 0.5.
                if (solution[i] <= 0 && current - solution[i] > 0 && current / (current - solution[i]) < step) {
                    step = current / (current - solution[i]);
                    leaving = i;
                }
            }
            for (Index i = 0; i < k; ++i) {
                double& current = multipliers[free[size_t(i)]];
                current += step * (solution[i] - current);
                // The leaving multiplier is set to exactly 0, since a rounded remainder above 0
                // would keep it in the free set.
                if (i == leaving || !(current > 0)) current = 0;
            }
            std::vector<Index> kept;
            kept.reserve(free.size());
            for (Index i : free)
                if (multipliers[i] > 0)
                    kept.push_back(i);
                else
                    is_free[size_t(i)] = 0;
            // A bound leaving from the middle invalidates the factor rows after it, so the factor
            // is rebuilt from the kept bounds in their old order.
            free.clear();
            for (Index i : kept) append(i);
            std::fill(blocked.begin(), blocked.end(), 0);
            if (free.empty()) break;
        }
        // Computed afresh from `u`, so rounding does not build up over rounds; bounds that are not
        // free have multiplier 0 and add nothing.
        gradient = u;
        for (Index i : free) gradient += gram.col(i) * multipliers[i];
    }
}

}  // namespace zelk
