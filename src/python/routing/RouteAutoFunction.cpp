// The module function _route_auto: automatic optical routing of a list of
// nets with the batch router, built into the caller's component.
#include <cmath>
#include <memory>
#include <vector>

#include "component/ComponentObject.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "component/ModelObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "component/ReferenceObject.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "matching/PathLengthMatchingObject.hpp"
#include "routing/MatchRouteGroups.hpp"
#include "routing/RouteFactories.hpp"
#include "routing/RouteProgress.hpp"
#include "routing/RoutingArguments.hpp"
#include "geometry/StructureMethods.hpp"
#include "routing/BatchRouter.hpp"
#include "routing/RouteBuilder.hpp"
#include "routing/RouteCollisions.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Routes a list of nets between reference ports and builds the result into the caller's component.
// `route_auto_function` first checks and converts its 33 positional arguments with the small
// parsers above it, then creates the router, adds obstacles and nets, runs the batch, optionally
// matches path lengths, and builds the routes last. The component is therefore untouched when an
// argument is bad or the search is interrupted. Failures arrive either as Python exceptions or in
// an error handler, and the latter is converted after each stage that may fill it.
bool parse_reference_port(PyObject* object, const std::string& name, ReferencePort& out) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a tuple with a Reference, port name, and repetition index.",
                     name.c_str());
        return false;
    }
    PyObject* reference = PyTuple_GET_ITEM(object, 0);
    PyObject* port_name = PyTuple_GET_ITEM(object, 1);
    if (!is_reference(reference)) {
        PyErr_Format(PyExc_TypeError, "'%s[0]' must be a Reference instance.", name.c_str());
        return false;
    }
    if (!PyUnicode_Check(port_name)) {
        PyErr_Format(PyExc_TypeError, "'%s[1]' must be a port name string.", name.c_str());
        return false;
    }
    Py_ssize_t size = 0;
    // The text belongs to the str object and is copied below; the explicit size keeps embedded
    // null characters.
    const char* text = PyUnicode_AsUTF8AndSize(port_name, &size);
    if (!text) return false;
    const long long index = PyLong_AsLongLong(PyTuple_GET_ITEM(object, 2));
    if (index == -1 && PyErr_Occurred()) return false;
    // Has to precede the cast to an unsigned index, where a negative number would become a huge
    // one.
    if (index < 0) {
        PyErr_Format(PyExc_ValueError, "'%s[2]' may not be negative.", name.c_str());
        return false;
    }
    // Asked before the guarded block, which reads `core` directly.
    if (!core_of<Reference>(reference)) return false;
    return guarded([&] {
        out.reference = as_core_object<Reference>(reference)->core;
        out.port_name.assign(text, static_cast<size_t>(size));
        out.repetition_index = static_cast<uint64_t>(index);
    });
}

bool parse_route_nets(PyObject* nets, std::vector<std::pair<ReferencePort, ReferencePort>>& out) {
    // A str is a sequence too, and would otherwise be taken apart into characters.
    if (PyUnicode_Check(nets) || !PySequence_Check(nets)) {
        PyErr_SetString(PyExc_TypeError, "'nets' must be a sequence.");
        return false;
    }
    // `items` must stay alive through the loop, because the items read from it are borrowed.
    PyRef items = fast_sequence(nets, "'nets' must be a sequence.");
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (!reserve_items(out, count, "nets")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "'nets[%zd]' must be a tuple with 2 reference ports.", i);
            return false;
        }
        std::pair<ReferencePort, ReferencePort> net;
        // The name grows with the nesting, so a bad index in the second port of the first net
        // reads 'nets[0][1][2]' in the message.
        const std::string name = "nets[" + std::to_string(i) + "]";
        if (!parse_reference_port(PyTuple_GET_ITEM(item, 0), name + "[0]", net.first) ||
            !parse_reference_port(PyTuple_GET_ITEM(item, 1), name + "[1]", net.second))
            return false;
        out.push_back(std::move(net));
    }
    return true;
}

// A float argument in database units.
bool dbu_argument(PyObject* value, const char* name, int64_t& out) {
    const double v = PyFloat_AsDouble(value);
    // PyFloat_AsDouble reports failure as -1.0, which is a valid value as well, so both conditions
    // are needed.
    if (v == -1.0 && PyErr_Occurred()) return false;
    return to_database_units(v, name, out);
}

// `out` is written on failure too, with -1.0, whereas `int_argument` leaves it alone.
bool double_argument(PyObject* value, double& out) {
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

bool int_argument(PyObject* value, int64_t& out) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool truth_argument(PyObject* value, bool& out) {
    // Takes objects of other types than bool by their truth value; -1 means that evaluating it
    // raised.
    const int v = PyObject_IsTrue(value);
    if (v < 0) return false;
    out = v != 0;
    return true;
}

// The component of an argument that may be None; false with TypeError.
bool optional_component(PyObject* value, const char* message, std::shared_ptr<Component>& out) {
    // None leaves `out` as the caller initialised it, here a null pointer that stands for "not
    // given".
    if (value == Py_None) return true;
    if (!is_component(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    if (!core_of<Component>(value)) return false;
    out = as_core_object<Component>(value)->core;
    return true;
}

// `key, group, index, measure = item`, with the interpreter's own errors.
bool unpack_four(PyObject* item) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(item));
    if (!iterator) {
        // A TypeError gets the wording of an unpacking statement; other exceptions raised by the
        // object pass unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return false;
    }
    // The fifth round has to find the iterator exhausted. Three values end at count 3 with
    // "expected 4, got 3"; a fifth value lets the loop run out into "too many values".
    for (int count = 0; count < 5; ++count) {
        PyRef value = PyRef::steal(PyIter_Next(iterator.get()));
        if (!value) {
            // PyIter_Next returns null both at the end and on an exception, so the exception is
            // looked for first.
            if (PyErr_Occurred()) return false;
            if (count == 4) return true;
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", count);
            return false;
        }
    }
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
    return false;
}

PyObject* route_auto_function(PyObject*, PyObject* args) {
    // METH_VARARGS guarantees a tuple, and the exact count makes the unchecked item access below
    // valid for indices 0 to 32.
    if (PyTuple_GET_SIZE(args) != 33) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 33 arguments.");
        return nullptr;
    }
    // Returns borrowed references, which the argument tuple keeps alive during the call.
    const auto arg = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };

    if (!is_component(arg(0))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (!core_of<Component>(arg(0))) return nullptr;
    // Shared ownership keeps the component alive while factories work with its raw pointer.
    const std::shared_ptr<Component> component = as_core_object<Component>(arg(0))->core;

    std::vector<std::pair<ReferencePort, ReferencePort>> nets;
    if (!parse_route_nets(arg(1), nets)) return nullptr;

    if (!is_component(arg(2))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'bend' must be a Component instance.");
        return nullptr;
    }
    if (!core_of<Component>(arg(2))) return nullptr;
    const std::shared_ptr<Component> bend = as_core_object<Component>(arg(2))->core;
    std::shared_ptr<Component> bend45, crossing;
    if (!optional_component(arg(3), "Argument 'bend45' must be None or a Component.", bend45) ||
        !optional_component(arg(4), "Argument 'crossing' must be None or a Component.", crossing))
        return nullptr;
    PyObject* straight_fn = arg(5);
    PyObject* straight_kwargs = arg(6);
    PyObject* s_bend_fn = arg(7);
    PyObject* s_bend_kwargs = arg(8);
    if (!PyCallable_Check(straight_fn)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'straight_fn' must be callable.");
        return nullptr;
    }
    if (!PyDict_Check(straight_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'straight_kwargs' must be a dictionary.");
        return nullptr;
    }
    if (!PyCallable_Check(s_bend_fn)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_bend_fn' must be callable.");
        return nullptr;
    }
    if (!PyDict_Check(s_bend_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_bend_kwargs' must be a dictionary.");
        return nullptr;
    }
    // Sections placed in the routes may not hold the component they go into.
    for (const std::shared_ptr<Component>& section : {bend, bend45, crossing}) {
        // `bend45` and `crossing` are null when None was passed.
        if (!section) continue;
        bool cycle = false;
        if (!guarded([&] {
                // Catches the component itself as well as a section that contains it at some depth
                // of its dependencies.
                cycle = section == component || section->dependencies().count(component.get()) != 0;
            }))
            return nullptr;
        if (cycle) {
            PyErr_SetString(PyExc_RuntimeError, "Adding this reference would create a dependency cycle.");
            return nullptr;
        }
    }
    if (!is_port_spec(arg(9))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'route_spec' must be a PortSpec instance.");
        return nullptr;
    }
    if (!core_of<PortSpec>(arg(9))) return nullptr;
    const std::shared_ptr<PortSpec> route_spec = as_core_object<PortSpec>(arg(9))->core;

    // Collision layers, names in the component's technology.
    PyRef technology = layer_technology(component.get());
    if (!technology) return nullptr;
    // Read before the obstacles although it comes later in the arguments: components and
    // references contribute their polygons by these layers.
    std::vector<Layer> collision_layers;
    {
        PyObject* layers = arg(23);
        PyRef items = fast_sequence(layers, "'collision_layers' must be a sequence.",
                                    !PyUnicode_Check(layers) && PySequence_Check(layers));
        if (!items) return nullptr;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        if (!reserve_items(collision_layers, count, "collision_layers")) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const std::string name = "collision_layers[" + std::to_string(i) + "]";
            Layer layer;
            if (!layer_from_object_with_technology(PySequence_Fast_GET_ITEM(items.get(), i), technology.get(),
                                                   name.c_str(), true, layer))
                return nullptr;
            collision_layers.push_back(layer);
        }
    }

    int64_t collision_offset = 0;
    if (!dbu_argument(arg(24), "collision_offset", collision_offset)) return nullptr;
    // Zero is accepted.
    if (collision_offset < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'collision_offset' may not be negative.");
        return nullptr;
    }
    // One copy of the settings serves the obstacle polygons, the router and the builder, so they
    // work with the same values.
    const Settings settings = current_settings();
    std::vector<Polygon> obstacles;
    {
        PyObject* value = arg(10);
        PyRef items =
            fast_sequence(value, "'obstacles' must be a sequence.", !PyUnicode_Check(value) && PySequence_Check(value));
        if (!items) return nullptr;
        ErrorHandler obstacle_error;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
            bool ok = true;
            // Structures are tried first and become one polygon each, without regard to
            // `collision_layers`.
            if (std::shared_ptr<Structure> structure = structure_from_python(item)) {
                ok = guarded([&] { obstacles.push_back(structure->to_polygon(settings, obstacle_error)); });
            } else if (is_component(item)) {
                const auto source = core_of<Component>(item);
                // A null source stops before the guarded part and leaves `ok` false.
                ok = source && guarded([&] {
                    std::vector<Polygon> found = route_geometry_polygons(*source, collision_layers, settings,
                                                                         obstacle_error);
                    obstacles.insert(obstacles.end(), std::make_move_iterator(found.begin()),
                                     std::make_move_iterator(found.end()));
                });
            } else if (is_reference(item)) {
                const auto source = core_of<Reference>(item);
                ok = source && guarded([&] {
                    std::vector<Polygon> found = route_geometry_polygons(*source, collision_layers, settings,
                                                                         obstacle_error);
                    obstacles.insert(obstacles.end(), std::make_move_iterator(found.begin()),
                                     std::make_move_iterator(found.end()));
                });
            } else {
                PyErr_Format(PyExc_TypeError, "'obstacles[%zd]' must be a 2D structure, Component, or Reference.", i);
                return nullptr;
            }
            // Checked after each item, so the first one that fails ends the call and its error is
            // not carried into the next.
            if (!ok || error_handler_to_python(obstacle_error)) return nullptr;
        }
    }

    int64_t max_crossings = 0, max_iterations = 0, proximity_radius = 0, radius = 0, grid_size = 0, margin = 0;
    bool net_reorder = false, allow_s_bends = false, refine_routes = false, show_progress = false;
    if (!int_argument(arg(11), max_crossings) || !truth_argument(arg(12), net_reorder)) return nullptr;
    if (!dbu_argument(arg(13), "radius", radius)) return nullptr;
    // The test sees the value in integer database units, so a positive number that converts to 0
    // is refused as well. The same goes for the grid size.
    if (radius <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' must be positive.");
        return nullptr;
    }
    if (!dbu_argument(arg(14), "grid_size", grid_size)) return nullptr;
    if (grid_size <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'grid_size' must be positive.");
        return nullptr;
    }
    if (!int_argument(arg(15), max_iterations)) return nullptr;
    double costs[5];
    // Arguments 16 to 20, in the order of `cost_names` below and of the router's constructor.
    for (int i = 0; i < 5; ++i) costs[i] = PyFloat_AsDouble(arg(16 + i));
    if (PyErr_Occurred()) return nullptr;
    double crossing_area_cost = 0;
    if (!int_argument(arg(21), proximity_radius) || !double_argument(arg(22), crossing_area_cost)) return nullptr;
    // A NaN cost orders no state against another: the search would wander
    // the whole area and report a route of no known cost. A negative one
    // lets a loop of moves pay for itself: the search's parent links close
    // into cycles and a batch runs for minutes. An infinite cost stays: it
    // forbids the moves that pay it (a net that needs one fails at its
    // iteration limit), and the search stays bounded.
    {
        static const char* const cost_names[] = {"straight_cost", "bend90_cost", "bend45_cost", "crossing_cost",
                                                 "proximity_cost", "crossing_area_cost"};
        // Must keep the order of `cost_names`, because the index picks the name for the message.
        const double values[] = {costs[0], costs[1], costs[2], costs[3], costs[4], crossing_area_cost};
        for (int i = 0; i < 6; ++i) {
            // Needs its own test: a comparison with NaN is false, so `values[i] < 0` would let it
            // through.
            if (std::isnan(values[i])) {
                PyErr_Format(PyExc_ValueError, "Argument '%s' may not be NaN.", cost_names[i]);
                return nullptr;
            }
            if (values[i] < 0) {
                PyErr_Format(PyExc_ValueError, "Argument '%s' may not be negative.", cost_names[i]);
                return nullptr;
            }
        }
    }
    std::shared_ptr<Model> inner_model;
    // None leaves the model null, and null is what the builder then receives.
    if (arg(25) != Py_None) {
        if (!PyObject_TypeCheck(arg(25), &model_type)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'inner_model' must be None or a Model.");
            return nullptr;
        }
        inner_model = model_object_get_model(arg(25));
    }
    if (!dbu_argument(arg(26), "margin", margin)) return nullptr;
    int64_t rounds = 0;
    if (!int_argument(arg(27), rounds)) return nullptr;
    // The upper bound is the largest int32_t, to which the value is narrowed when the batch router
    // is created.
    if (rounds < 0 || rounds > 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647.");
        return nullptr;
    }
    double history_cost = 0;
    if (!double_argument(arg(28), history_cost)) return nullptr;
    if (history_cost < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'reroute_history_cost' may not be negative.");
        return nullptr;
    }
    if (!truth_argument(arg(29), allow_s_bends) || !truth_argument(arg(30), refine_routes) ||
        !truth_argument(arg(31), show_progress))
        return nullptr;

    // These four vectors and the owners grow together, one entry per group, and
    // `match_route_groups` relies on equal positions.
    std::vector<uint64_t> group_keys;
    std::vector<std::shared_ptr<PathLengthMatching>> groups;
    std::vector<StraightIndex> straight_indices;
    std::vector<PyObject*> measures;
    // Owners of the measures: a group given as a list is read through a copy
    // that goes with its loop step, and a measure may change the list.
    std::vector<PyRef> measure_owners;
    if (arg(32) != Py_None) {
        PyRef sequence = fast_sequence(arg(32), "'matching' must be a sequence.",
                                       !PyUnicode_Check(arg(32)) && PySequence_Check(arg(32)));
        if (!sequence) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
            // Run for its error messages alone; the values are read from `fields`.
            if (!unpack_four(item)) return nullptr;
            PyRef fields = sequence_tuple(item);
            // The item is read a second time and may yield a different number of values, so the
            // size is tested again before the unchecked access.
            if (!fields || PyTuple_GET_SIZE(fields.get()) != 4) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Matching groups must hold 4 values.");
                return nullptr;
            }
            PyObject* key = PyTuple_GET_ITEM(fields.get(), 0);
            PyObject* group = PyTuple_GET_ITEM(fields.get(), 1);
            PyObject* measure = PyTuple_GET_ITEM(fields.get(), 3);
            // An object whose __init__ never ran holds no settings to match by.
            if (!PyObject_TypeCheck(group, &path_length_matching_type) ||
                !as_core_object<PathLengthMatching>(group)->core) {
                PyErr_SetString(PyExc_TypeError, "Matching groups must be 'PathLengthMatching' instances.");
                return nullptr;
            }
            if (!PyCallable_Check(measure)) {
                PyErr_SetString(PyExc_TypeError, "Matching group measures must be callable.");
                return nullptr;
            }
            // Negative and oversized keys raise OverflowError. The largest unsigned value doubles
            // as the error result, hence the extra exception test.
            const unsigned long long group_key = PyLong_AsUnsignedLongLong(key);
            if (group_key == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
            StraightIndex index;
            if (!parse_straight_index(PyTuple_GET_ITEM(fields.get(), 2), index)) return nullptr;
            // Appended after the last check of the item, so a rejected group leaves no partial
            // entry.
            group_keys.push_back(group_key);
            groups.push_back(as_core_object<PathLengthMatching>(group)->core);
            straight_indices.push_back(index);
            measure_owners.push_back(PyRef::borrow(measure));
            measures.push_back(measure);
        }
    }

    auto straight_cache = std::make_shared<RouteFactoryCache>();
    // Shared by the S-bend factory and the S-bend source, which wrap the same Python function and
    // keyword arguments.
    auto s_bend_cache = std::make_shared<RouteFactoryCache>();
    StraightFactory straight_factory =
        make_straight_factory(straight_fn, straight_kwargs, straight_cache, component.get());
    SBendFactory s_bend_factory = make_s_bend_factory(s_bend_fn, s_bend_kwargs, s_bend_cache, component.get());
    // Unlike the factory, the source is also given the port specification, the radius and the
    // grid.
    SBendSource s_bend_source = make_s_bend_source(s_bend_fn, s_bend_kwargs, route_spec, radius, settings.grid,
                                                   s_bend_cache, component.get());

    ErrorHandler error;
    // Declared before `batch`, which keeps a raw pointer to the router: locals are destroyed in
    // reverse order, so the batch goes first.
    std::unique_ptr<OpticalRouter> router;
    std::unique_ptr<BatchRouter> batch;
    BatchRouterResult report;
    std::vector<OpticalRouterResult> results;
    // Lives outside the guarded block, together with the report and the matching list, though the
    // report and the list are what is read after it.
    RouteBuilder builder;
    PyRef matched;
    // Yields true once the routes are built and neither error channel holds anything; each early
    // return passes through a check of one of them.
    const bool core_ok = guarded([&]() -> bool {
        router = std::make_unique<OpticalRouter>(
            bend, bend45, crossing, s_bend_source, costs[0], costs[1], costs[2], costs[3], costs[4],
            proximity_radius, crossing_area_cost,
            grid_size, max_iterations, collision_layers, collision_offset, margin, allow_s_bends, settings, error);
        // Both channels are asked, because a Python exception may be pending without an entry in
        // `error`.
        if (PyErr_Occurred() || error_handler_to_python(error)) return false;
        // The searches hold the interpreter lock throughout: they ask it for
        // pending signals every few thousand steps, so Ctrl-C ends the call
        // before anything is built into the component.
        router->interrupt = signal_interrupt_check();
        for (const Polygon& polygon : obstacles) {
            // One obstacle may take a large raster: asked after each.
            if (router->interrupt.check()) {
                router->interrupt.report(error, "Routing");
                // The interrupt has been written into `error`, so converting it makes the block
                // return false.
                return !error_handler_to_python(error);
            }
            router->add_obstacle(polygon, error);
            if (error_handler_to_python(error)) return false;
        }
        // Stays empty unless progress was asked for.
        BatchProgressCallback progress;
        if (show_progress) progress = route_progress_callback();
        batch = std::make_unique<BatchRouter>(router.get(), max_crossings, static_cast<int32_t>(rounds),
                                              history_cost, s_bend_factory, std::move(progress));
        // Nets are added in the caller's order, and each one is checked so that the first bad net
        // ends the call.
        for (const auto& [source, target] : nets) {
            batch->add_net(source, target, error);
            if (error_handler_to_python(error)) return false;
        }
        // Comes after the last net has been added and before routing starts; `net_reorder` is
        // passed on here.
        batch->prepare(net_reorder);
        report = batch->route_all();
        // Asked before the routes are used, so an interrupted batch does not go on to matching or
        // building.
        if (router->interrupt.report(error, "Routing")) return !error_handler_to_python(error);
        if (PyErr_Occurred()) return false;
        // A copy: refinement and matching work on `results`, while the report keeps the batch's
        // routes until they are replaced below.
        results = report.routes;
        // The builder is filled completely before its first use, which is the endpoint refinement
        // when there are groups and the final build otherwise.
        builder.inner_model = inner_model;
        builder.straight_factory = straight_factory;
        builder.s_bend_factory = s_bend_factory;
        builder.obstacles = obstacles;
        builder.collision_layers = collision_layers;
        builder.collision_offset = collision_offset;
        builder.endpoint_refinement = refine_routes;
        builder.settings = settings;
        if (!groups.empty()) {
            // Endpoints are refined before matching, so that lengths are matched on the refined
            // routes.
            if (refine_routes) {
                builder.refine_endpoints(results, router->port_names, error);
                if (PyErr_Occurred() || error_handler_to_python(error)) return false;
            }
            // The same factories, layers and model also go to the matcher, which sets up a
            // separate builder for groups with a positive gap.
            matched = PyRef::steal(match_route_groups(results, group_keys, groups, straight_indices, measures, bend,
                                                      *router, builder, inner_model, straight_factory,
                                                      s_bend_factory, collision_layers, refine_routes ? 1 : 0,
                                                      error));
            if (!matched) {
                // Null can come back with the matcher's error in the handler alone; it is
                // converted here so that the function does not return null without an exception.
                if (!PyErr_Occurred()) error_handler_to_python(error);
                return false;
            }
            if (error_handler_to_python(error)) return false;
            // Makes the returned report describe the lengthened routes instead of those found by
            // the search.
            report.routes = results;
        }
        // The last point at which an interrupt can end the call with the component unchanged.
        if (router->interrupt.report(error, "Routing")) return !error_handler_to_python(error);
        // The last argument is true when no group was given; with groups, any refinement asked for
        // has already been done above.
        builder.build_routes(*component, results, router->port_names, error, groups.empty());
        if (PyErr_Occurred()) return false;
        return !error_handler_to_python(error);
    });
    if (!core_ok) return nullptr;
    PyRef dict = PyRef::steal(build_route_report(report));
    // `matched` is null without groups, and the dict then has no "matching" entry. The dict takes
    // its own reference, so `matched` still drops its one on return.
    if (dict && matched && PyDict_SetItemString(dict.get(), "matching", matched.get()) < 0) return nullptr;
    // If the report could not be created, `dict` is empty and this returns null.
    return dict.release();
}

PyMethodDef route_auto_methods[] = {
    {"_route_auto", route_auto_function, METH_VARARGS, "_route_auto(*args)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions route_auto_registration(route_auto_methods);

}  // namespace

}  // namespace zelk::python
