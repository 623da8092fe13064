/*
 * Lets core routing code obtain route sections from Python callables. The three makers return
 * lambdas that all lead into one function, which first looks the request up in a shared cache, and
 * otherwise calls Python with the request merged into the keyword arguments, checks the result and
 * stores it. The cache key holds neither the factory, its dictionary nor the container, so
 * callables that share a cache must agree on them for each kind of request. Failures travel as a
 * null section with the Python exception left pending, so the ErrorHandler arguments go unused.
 */
#include "routing/RouteFactories.hpp"

#include <cmath>

#include "component/ComponentObject.hpp"
#include "object/Converters.hpp"
#include "technology/PortSpecObject.hpp"
#include "object/Units.hpp"

namespace zelk::python {

namespace {

}  // namespace

std::shared_ptr<Component> route_section_from_factory(PyObject* factory, PyObject* kwargs,
                                                      const std::shared_ptr<PortSpec>& profile, int64_t length,
                                                      int64_t offset, bool has_offset,
                                                      const std::optional<Vector<int64_t, 2>>& endpoint,
                                                      RouteFactoryCache& cache, const Component* container) {
    // A failure earlier in the same core step is reported first.
    if (PyErr_Occurred()) return nullptr;
    // Absent values are zero in the key, so these bits keep a given offset of 0 apart from no
    // offset at all. Straights come out as 2 and S bends as 1, which lets both share one cache.
    const auto kind = static_cast<uint8_t>((has_offset ? 1 : 0) | (endpoint ? 2 : 0));
    const RouteSectionKey key{endpoint ? 0 : length,
                              has_offset ? offset : 0,
                              endpoint ? (*endpoint)[0] : 0,
                              endpoint ? (*endpoint)[1] : 0,
                              kind,
                              reinterpret_cast<uintptr_t>(profile.get())};
    // A hit skips the container check below, so it relies on the entry having been checked against
    // the same container when it was stored.
    if (auto found = cache.find(key); found != cache.end()) return found->second.section;
    // The copy keeps request values out of the caller's dictionary, which is reused for later
    // sections. Items set below replace caller entries of the same name.
    PyRef call_kwargs = PyRef::steal(PyDict_Copy(kwargs));
    if (!call_kwargs) return nullptr;
    if (endpoint) {
        if (!set_owned_item(call_kwargs.get(), "endpoint",
                      Py_BuildValue("(dd)", to_user_units((*endpoint)[0]), to_user_units((*endpoint)[1]))))
            return nullptr;
    } else if (!set_owned_item(call_kwargs.get(), "length", PyFloat_FromDouble(to_user_units(length)))) {
        return nullptr;
    }
    if (has_offset && !set_owned_item(call_kwargs.get(), "offset", PyFloat_FromDouble(to_user_units(offset))))
        return nullptr;
    if (!set_owned_item(call_kwargs.get(), "port_spec", profile ? port_spec_to_python(profile) : Py_NewRef(Py_None)))
        return nullptr;
    // PyObject_Call needs a tuple even without positional arguments.
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!args) return nullptr;
    PyRef result = PyRef::steal(PyObject_Call(factory, args.get(), call_kwargs.get()));
    if (!result) return nullptr;
    if (!is_component(result.get())) {
        PyErr_SetString(PyExc_TypeError, "Route section factory must return a Component instance.");
        return nullptr;
    }
    if (!core_of<Component>(result.get())) return nullptr;
    std::shared_ptr<Component> component = as_core_object<Component>(result.get())->core;
    if (container) {
        bool cycle = false;
        try {
            cycle = component.get() == container || component->dependencies().count(container) != 0;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (cycle) {
            PyErr_SetString(PyExc_RuntimeError, "Adding this reference would create a dependency cycle.");
            return nullptr;
        }
    }
    // Reached only after all checks have passed, so a failed or refused request leaves no entry
    // and calls the factory again next time.
    try {
        cache.try_emplace(key, RouteFactoryEntry{component, profile});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    return component;
}

StraightFactory make_straight_factory(PyObject* factory, PyObject* kwargs, std::shared_ptr<RouteFactoryCache> cache,
                                      const Component* container) {
    // The factory and dictionary are captured as bare pointers without new references, so the
    // callable must not outlive them; the cache is kept alive by the callable itself. The zero
    // length is a filler that an endpoint request ignores.
    return [factory, kwargs, cache, container](const Vector<int64_t, 2>& endpoint,
                                               const std::shared_ptr<PortSpec>& profile, ErrorHandler&) {
        return route_section_from_factory(factory, kwargs, profile, 0, 0, false, endpoint, *cache, container);
    };
}

SBendFactory make_s_bend_factory(PyObject* factory, PyObject* kwargs, std::shared_ptr<RouteFactoryCache> cache,
                                 const Component* container) {
    return [factory, kwargs, cache, container](int64_t length, int64_t offset, const std::shared_ptr<PortSpec>& profile,
                                               ErrorHandler&) {
        // Passing true for has_offset sends even a zero offset to the factory as a keyword.
        return route_section_from_factory(factory, kwargs, profile, length, offset, true, std::nullopt, *cache,
                                          container);
    };
}

SBendSource make_s_bend_source(PyObject* factory, PyObject* kwargs, std::shared_ptr<PortSpec> profile, int64_t radius,
                               int64_t grid, std::shared_ptr<RouteFactoryCache> cache, const Component* container) {
    return [factory, kwargs, profile, radius, grid, cache, container](int64_t offset) {
        const double magnitude = std::fabs(static_cast<double>(offset));
        int64_t length;
        // From an offset of two radii on, two quarter arcs already span 2 * radius, and further
        // offset adds no length.
        if (magnitude >= 2.0 * static_cast<double>(radius)) {
            length = 2 * radius;
        } else {
            // Each arc covers half the offset, which gives this length for the pair. With radius
            // 10000, offset 2000 and grid 5, the root of 38000 * 2000 is about 8717.8, which
            // rounds up to 8720; rounding down would leave too little room for the radius.
            const double arc = std::sqrt((4.0 * static_cast<double>(radius) - magnitude) * magnitude);
            length = static_cast<int64_t>(std::ceil(arc / static_cast<double>(grid))) * grid;
        }
        return route_section_from_factory(factory, kwargs, profile, length, offset, true, std::nullopt, *cache,
                                          container);
    };
}

}  // namespace zelk::python
