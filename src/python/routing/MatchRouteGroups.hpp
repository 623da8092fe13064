#pragma once
// Path-length matching of the route groups of one automatic routing call.
#include <cstdint>
#include <memory>
#include <vector>

#include "object/PyRef.hpp"
#include "matching/PathLengthMatching.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/RouteBuilder.hpp"

namespace zelk::python {

// A number for both axes or a tuple (x, y); TypeError "A straight index must
// be a number or a pair of numbers (x, y)." otherwise.
bool parse_straight_index(PyObject* object, StraightIndex& out);

// One dict per group, in group order, after lengthening the groups' routes
// in `results`. Null with a Python error set, or without one when `error`
// holds the matcher's error.
PyObject* match_route_groups(std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& keys,
                             const std::vector<std::shared_ptr<PathLengthMatching>>& groups,
                             const std::vector<StraightIndex>& indices, const std::vector<PyObject*>& measures,
                             const std::shared_ptr<Component>& bend, OpticalRouter& router,
                             RouteBuilder& builder, const std::shared_ptr<Model>& model,
                             const StraightFactory& straight_factory, const SBendFactory& s_bend_factory,
                             const std::vector<Layer>& layers, int refine_routes, ErrorHandler& error);

}  // namespace zelk::python
