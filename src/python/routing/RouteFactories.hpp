#pragma once
// Python factories of route sections turned into core callables: each
// distinct straight or S bend is made by Python once per routing call.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "object/PyRef.hpp"
#include "component/Component.hpp"
#include "routing/OpticalRouter.hpp"
#include "routing/RouteBuilder.hpp"
#include "technology/PortSpec.hpp"

namespace zelk::python {

// (length, offset, endpoint x, endpoint y, kind, profile identity):
// kind bit 0 an offset given, bit 1 an endpoint given.
using RouteSectionKey = std::tuple<int64_t, int64_t, int64_t, int64_t, uint8_t, uintptr_t>;
// An entry also holds the port profile its key names, so that no other one can
// take that address while the cache lives.
struct RouteFactoryEntry {
    std::shared_ptr<Component> section;
    std::shared_ptr<PortSpec> profile;
};
using RouteFactoryCache = std::map<RouteSectionKey, RouteFactoryEntry>;

// The section `factory` makes for the request, from the cache when asked
// before; empty with a Python exception pending on failure. Nothing is
// called while an exception is already pending. A section that is or holds
// `container` (the component the routes go into; may be null) is refused:
// placing it there would make the hierarchy endless.
std::shared_ptr<Component> route_section_from_factory(PyObject* factory, PyObject* kwargs,
                                                      const std::shared_ptr<PortSpec>& profile, int64_t length,
                                                      int64_t offset, bool has_offset,
                                                      const std::optional<Vector<int64_t, 2>>& endpoint,
                                                      RouteFactoryCache& cache, const Component* container);

// Callables over borrowed factories and dictionaries, sharing their cache.
StraightFactory make_straight_factory(PyObject* factory, PyObject* kwargs, std::shared_ptr<RouteFactoryCache> cache,
                                      const Component* container);
SBendFactory make_s_bend_factory(PyObject* factory, PyObject* kwargs, std::shared_ptr<RouteFactoryCache> cache,
                                 const Component* container);
// S bends by lateral offset for the router: two arcs of `radius` long
// enough for the offset, rounded up to `grid` (database units).
SBendSource make_s_bend_source(PyObject* factory, PyObject* kwargs, std::shared_ptr<PortSpec> profile, int64_t radius,
                               int64_t grid, std::shared_ptr<RouteFactoryCache> cache, const Component* container);

}  // namespace zelk::python
