#pragma once
#include <functional>
#include <vector>

#include "matching/SpliceContext.hpp"

namespace zelk {

// Newton steps with a fixed slope from `x0`, at most 10 evaluations; answers
// the first x within `tolerance` of `target`, else the last step (not
// evaluated). `reached` holds the last evaluation's value.
double solve_fixed_slope(const std::function<double(double)>& evaluate, double& reached, double target, double x0,
                         double tolerance, double slope);

// Lengthens a parametric route by pushing out the bottom of a U of its
// polyline, rebuilt through the caller, clear of `boxes` and `polylines`.
// True when the route meets its target; the entry's polyline is then the
// shifted one. A U sized in vain is restored through the caller.
bool u_shift(SpliceEntry& entry, const std::vector<BoxUm>& boxes, const std::vector<Polyline>& polylines,
             const SpliceContext& context);

}  // namespace zelk
