#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// A trial size to the length the route reaches at it (µm), by rebuilding and
// measuring the route. Only the size's magnitude counts.
using MeanderEvaluator = std::function<double(double)>;

// The size at which `evaluate` reaches `target` within `tolerance`: secant
// steps from `x0` and `x1` (at most 30, sizes kept within [0.1, 1000]), then
// probes at ±1 and ±2 `step` around the best size. Answers the best size when
// none reaches the tolerance, and leaves the route built at the answer;
// `reached` holds the length of the last evaluation. At most 36 evaluations.
double solve_secant(const MeanderEvaluator& evaluate, double& reached, double target, double x0, double x1,
                    double tolerance, double step);

// Six points of a bump on the stretch from `a` to `b` (µm; `vertical` 1: the
// stretch runs along y), centred at the along coordinate `centre`, `width`
// wide at its top and base, its top `height` (signed) off the stretch. The end
// points themselves are not included.
std::vector<Vec2> bump_polyline(const Vec2& a, const Vec2& b, int32_t vertical, double centre, double width,
                                double height);

// The insert corner polylines (InsertCorners.hpp) with the ends and the
// points in µm.
std::vector<Vec2> trombone_polyline(const Vec2& from, const Vec2& to, int32_t vertical, int32_t count, double centre,
                                    double span, double depth, double pitch, int64_t grid, ErrorHandler& error);
std::vector<Vec2> staircase_polyline(const Vec2& from, const Vec2& to, int32_t vertical, double centre, double span,
                                     double depth, int64_t grid, ErrorHandler& error);

}  // namespace zelk
