/*
 * Maps a refinement to a step ratio and a step count with closed formulas, handling NaN and huge
 * input explicitly.
 */
#include "object/MeshRefinement.hpp"

#include <cmath>

namespace zelk {

double refinement_scale_from_steps(double refinement) {
    const double m = refinement <= 6 ? 6.0 : refinement;
    const double scale = 1.0 / (0.4 * m - 1.0) + 1.1;
    return scale < 1.2 ? 1.2 : scale;
}

int64_t refinement_layer_steps(double refinement) {
    const double x = (refinement - 4.0) * 0.09;
    const double square = x * x;
    if (std::isnan(square)) return 0;
    // 2 * t + 2 stays within the 64-bit range.
    constexpr int64_t largest = (INT64_MAX - 2) / 2;
    // Clamped before the cast, which is undefined for doubles out of range. Refinement 24: x =
    // 1.8, square 3.24, t = 3, 8 steps.
    const int64_t t = square < static_cast<double>(largest) ? static_cast<int64_t>(square) : largest;
    return 2 * t + 2;
}

}  // namespace zelk
