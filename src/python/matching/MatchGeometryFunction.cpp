// _match_geometry: lengthens routes built as components to their targets,
// editing them in place through the caller's callables.
#include <cmath>
#include <unordered_set>
#include <vector>

#include "component/ComponentObject.hpp"
#include "component/Reference.hpp"
#include "component/ReferenceObject.hpp"
#include "geometry/StructureMethods.hpp"
#include "matching/BendCensus.hpp"
#include "matching/FiniteArguments.hpp"
#include "matching/GeometryMatcher.hpp"
#include "matching/ObstacleBoxes.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/IntVectorConverter.hpp"
#include "object/Registry.hpp"
#include "object/Units.hpp"
#include "port/PortObject.hpp"
#include "routing/RoutingArguments.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Lengthens routes in place towards target lengths. Sixteen positional arguments are checked and
// copied into one context, obstacles and an optional container are also reduced to boxes, and the
// matcher then works on the context, calling back into Python to measure, connect, rebuild and
// restore routes. A Python error raised in a callback stays pending while the C++ code runs on:
// later callbacks see it, the interrupted hook reports it, and it is raised once the matcher
// returns. Bends are counted before and after the match to report what was added.
constexpr const char* straight_index_message = "A straight index must be a number or a pair of numbers (x, y).";

// A pair gives one index per axis and a single number serves both: 2.5 becomes {2.5, 2.5}. A pair
// has to be a tuple; a list of two numbers ends in the TypeError.
bool straight_index(PyObject* value, const char* name, std::array<double, 2>& out) {
    if (PyTuple_Check(value)) {
        if (!PyArg_ParseTuple(value, "dd", &out[0], &out[1])) {
            raise_conversion_error(PyExc_TypeError, "%s", straight_index_message);
            return false;
        }
    } else if (PyNumber_Check(value)) {
        out[0] = out[1] = PyFloat_AsDouble(value);
        // PyFloat_AsDouble signals failure by -1.0, which is also a valid float, so the error
        // state decides. Some objects, such as complex numbers, pass PyNumber_Check and still
        // can't be converted.
        if (PyErr_Occurred()) return false;
    } else {
        PyErr_SetString(PyExc_TypeError, straight_index_message);
        return false;
    }
    if (!(std::isfinite(out[0]) && std::isfinite(out[1]) && out[0] > 0 && out[1] > 0)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must hold positive finite numbers.", name);
        return false;
    }
    return true;
}

// Turns integer bounds in database units into the floating-point boxes in user units that the
// obstacle list of the context holds.
BoxUm user_box(const Bounds& b) {
    return {{{to_user_units(static_cast<double>(b.min[0])), to_user_units(static_cast<double>(b.min[1]))}},
            {{to_user_units(static_cast<double>(b.max[0])), to_user_units(static_cast<double>(b.max[1]))}}};
}

// The boxes of the obstacles' top-level items.
bool obstacle_boxes(PyObject* obstacles, const Settings& settings, std::vector<BoxUm>& boxes) {
    // Strings and bytes satisfy PySequence_Check, so they are refused by type first.
    if (PyUnicode_Check(obstacles) || PyBytes_Check(obstacles) || !PySequence_Check(obstacles)) {
        PyErr_SetString(PyExc_TypeError, "'obstacles' must be a sequence.");
        return false;
    }
    // A tuple fixes the number of items and keeps them alive, even if Python code run during the
    // loop changes the caller's list.
    PyRef items = sequence_tuple(obstacles);
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        ErrorHandler error;
        if (is_component(item)) {
            const std::shared_ptr<Component> component = as_core_object<Component>(item)->core;
            if (!component) continue;
            std::vector<BoxUm> own;
            if (!guarded([&] { own = component_obstacle_boxes(*component, settings, error); })) return false;
            boxes.insert(boxes.end(), own.begin(), own.end());
        } else if (std::shared_ptr<Structure> structure = structure_from_python(item)) {
            Bounds b{};
            if (!guarded([&] { b = structure->bounds(settings, error); })) return false;
            // The box is taken only if the bounds were computed; the error itself is raised at the
            // end of the loop body.
            if (!error.has_error()) boxes.push_back(user_box(b));
        } else if (is_reference(item)) {
            const std::shared_ptr<Reference> reference = as_core_object<Reference>(item)->core;
            if (!reference) continue;
            Bounds b{};
            if (!guarded([&] {
                    BoundsMemo memo;
                    HullMemo hull_memo;
                    b = reference->bounds(false, nullptr, -1, memo, hull_memo, settings, error);
                }))
                return false;
            if (!error.has_error()) boxes.push_back(user_box(b));
        } else {
            // Two cases end here: a conversion that raised, which fails the call, and an item of
            // another kind, which adds no box.
            if (PyErr_Occurred()) return false;
            continue;
        }
        if (error_handler_to_python(error)) return false;
    }
    return true;
}

// The callbacks answer their failure value at once while a Python error is
// pending, so that the first error is the one raised.
struct Callbacks {
    // This and the three below are borrowed references; the argument tuple keeps the callables
    // alive for the length of the call.
    PyObject* measure;
    PyObject* connector;
    PyObject* rebuild;
    // Called with an index; the type error for this argument names it 'notify'.
    PyObject* restore;

    double call_measure(const std::shared_ptr<Component>& component) const {
        // The 0 returned here is no measured length: whoever calls this has to consult the error
        // state.
        if (PyErr_Occurred()) return 0;
        PyRef object = PyRef::steal(component_to_python(component));
        if (!object) return 0;
        PyRef result = PyRef::steal(PyObject_CallOneArg(measure, object.get()));
        if (!result) return 0;
        const double value = PyFloat_AsDouble(result.get());
        // A measure may really return -1, so the value counts as a failure only with an error
        // pending.
        if (value == -1.0 && PyErr_Occurred()) return -1;
        if (!std::isfinite(value)) {
            PyErr_SetString(PyExc_ValueError, "The length measure must return a finite number.");
            return 0;
        }
        return value;
    }

    std::shared_ptr<Component> call_connector(const Port& start, const Port& end, double radius) const {
        if (PyErr_Occurred()) return nullptr;
        // The ports are copied, so the Python objects have their own and may outlive start and
        // end.
        PyRef first = PyRef::steal(port_to_python(std::make_shared<Port>(start)));
        // Built only if the first succeeded, so testing second covers both, and no further
        // conversion starts with an error set.
        PyRef second = first ? PyRef::steal(port_to_python(std::make_shared<Port>(end))) : PyRef();
        if (!second) return nullptr;
        PyRef result = PyRef::steal(PyObject_CallFunction(connector, "OOd", first.get(), second.get(), radius));
        // A raised exception gives null with the error pending; a result of another type, such as
        // None, gives null with no error.
        if (!result || !is_component(result.get())) return nullptr;
        return as_core_object<Component>(result.get())->core;
    }

    bool call_rebuild(const std::shared_ptr<Component>& component, const Polyline& points) const {
        if (PyErr_Occurred()) return false;
        PyRef object = PyRef::steal(component_to_python(component));
        PyRef list = object ? PyRef::steal(PyList_New(static_cast<Py_ssize_t>(points.size()))) : PyRef();
        if (!list) return false;
        for (size_t i = 0; i < points.size(); ++i) {
            PyObject* point = Py_BuildValue("(dd)", points[i][0], points[i][1]);
            if (!point) return false;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), point);
        }
        PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(rebuild, object.get(), list.get(), nullptr));
        // What the callable returns is ignored; success means that it did not raise.
        return static_cast<bool>(result);
    }

    // Restoring runs even after an error, to leave no route changed; the
    // first error is kept, a later one dropped.
    bool call_restore(uint64_t index) const {
        // Python code must not be called with an exception set, so the pending one is first taken
        // out of the error state. These pointers own it until it is put back.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(index));
        PyRef result = number ? PyRef::steal(PyObject_CallOneArg(restore, number.get())) : PyRef();
        // With an earlier error, whatever restore raised is discarded and the earlier one put
        // back. Without one, an error from restore stays pending and is raised when the matcher
        // has returned.
        if (type) {
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        return static_cast<bool>(result);
    }
};

PyObject* int_list(const std::vector<int64_t>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; list && i < values.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(values[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* census_list(const std::vector<BendCensus>& censuses) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(censuses.size())));
    for (size_t i = 0; list && i < censuses.size(); ++i) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const BendCensusEntry& entry : censuses[i]) {
            PyRef count = PyRef::steal(PyLong_FromLong(entry.count));
            if (!count || PyDict_SetItemString(dict.get(), entry.key.c_str(), count.get()) < 0) return nullptr;
        }
        // The list slot takes over the dictionary, so release() gives up ownership.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

// Positions: 0 routes, 1 targets, 2 radii, 3 parametric flags, 4 container, 5 obstacles, 6 to 9
// callables, 10 tolerance, 11 straight index, 12 spacing, 13 bends, 14 census straight index, 15
// minimum gap. The Python caller must keep this order, as nothing is passed by name.
PyObject* match_geometry_function(PyObject*, PyObject* args) {
    // arg() reads without a bounds check, so the count has to be exact before its first use.
    if (PyTuple_GET_SIZE(args) != 16) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 16 arguments.");
        return nullptr;
    }
    auto arg = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };
    SpliceContext context;
    context.settings = current_settings();

    PyObject* routes = arg(0);
    if (PyUnicode_Check(routes) || !PySequence_Check(routes)) {
        PyErr_SetString(PyExc_TypeError, "'routes' must be a sequence of components.");
        return nullptr;
    }
    PyRef route_items = sequence_tuple(routes);
    if (!route_items) return nullptr;
    std::unordered_set<const Component*> given;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(route_items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(route_items.get(), i);
        // Points into the Python object, which route_items keeps alive. The set below compares
        // cores, so two Python objects that share one core count as the same route.
        const std::shared_ptr<Component>* core = is_component(item) ? &as_core_object<Component>(item)->core : nullptr;
        if (!core || !*core) {
            PyErr_SetString(PyExc_TypeError, "Each route must be a Component instance.");
            return nullptr;
        }
        // A route given twice would be edited and reverted twice over.
        if (!given.insert(core->get()).second) {
            PyErr_SetString(PyExc_ValueError, "Each route may be given only once.");
            return nullptr;
        }
        context.routes.push_back(*core);
    }
    context.targets = parse_double_vector(arg(1), "targets", true);
    // Parsing stops at the first failure; going on with an error pending could hide it.
    if (!PyErr_Occurred()) context.radii = parse_double_vector(arg(2), "radius", true);
    std::vector<int64_t> parametric;
    if (!PyErr_Occurred()) parametric = parse_int_vector(arg(3), "parametric", true);
    if (PyErr_Occurred()) return nullptr;
    for (int64_t flag : parametric) context.parametric.push_back(flag != 0 ? 1 : 0);
    if (!finite_values(context.targets, "targets") || !finite_values(context.radii, "radius")) return nullptr;
    if (context.targets.size() != context.routes.size()) {
        PyErr_Format(PyExc_ValueError, "Argument 'targets' must hold one value per route (%zd), not %zd.",
                     static_cast<Py_ssize_t>(context.routes.size()), static_cast<Py_ssize_t>(context.targets.size()));
        return nullptr;
    }

    context.tolerance = PyFloat_AsDouble(arg(10));
    if (PyErr_Occurred()) return nullptr;
    if (!straight_index(arg(11), "straight_index", context.straight_index)) return nullptr;
    context.spacing = PyFloat_AsDouble(arg(12));
    if (PyErr_Occurred()) return nullptr;
    const long bends = PyLong_AsLong(arg(13));
    if (PyErr_Occurred()) return nullptr;
    // Values other than 1 and 2 fall back to 0: 2 stays 2, while 3 and -1 become 0.
    context.bends = bends == 1 || bends == 2 ? static_cast<uint8_t>(bends) : 0;
    if (!straight_index(arg(14), "census_straight_index", context.model_index)) return nullptr;
    context.min_gap = PyFloat_AsDouble(arg(15));
    if (PyErr_Occurred()) return nullptr;
    // A NaN tolerance would settle every route.
    if (!finite_argument(context.tolerance, "tolerance") || !finite_argument(context.spacing, "spacing") ||
        !finite_argument(context.min_gap, "min_gap"))
        return nullptr;
    if (context.tolerance < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'tolerance' cannot be negative.");
        return nullptr;
    }

    ErrorHandler error;
    const bool parsed = parse_obstacles(arg(5), {}, context.settings, context.obstacles, error);
    if (!parsed && PyErr_Occurred()) return nullptr;
    if (error_handler_to_python(error) || !parsed) return nullptr;
    if (!obstacle_boxes(arg(5), context.settings, context.obstacle_boxes)) return nullptr;
    // The container is optional: a value that is not a component is passed over here without an
    // error.
    if (const std::shared_ptr<Component> container =
            is_component(arg(4)) ? as_core_object<Component>(arg(4))->core : nullptr) {
        std::vector<BoxUm> boxes;
        if (!guarded([&] { boxes = container_obstacle_boxes(*container, context.routes, context.settings, error); }))
            return nullptr;
        if (error_handler_to_python(error)) return nullptr;
        context.obstacle_boxes.insert(context.obstacle_boxes.end(), boxes.begin(), boxes.end());
    }
    for (int i : {6, 7, 8, 9})
        if (!PyCallable_Check(arg(i))) {
            static const char* names[] = {"measure", "connector", "rebuild", "notify"};
            PyErr_Format(PyExc_TypeError, "Argument '%s' must be callable.", names[i - 6]);
            return nullptr;
        }

    const Callbacks callbacks{arg(6), arg(7), arg(8), arg(9)};
    // The lambdas hold callbacks by reference, which works because match_geometry runs and
    // finishes within this function.
    context.measure = [&](const std::shared_ptr<Component>& c) { return callbacks.call_measure(c); };
    context.make_between = [&](const Port& a, const Port& b, double r) { return callbacks.call_connector(a, b, r); };
    context.rebuild = [&](const std::shared_ptr<Component>& c, const Polyline& p) {
        return callbacks.call_rebuild(c, p);
    };
    context.restore = [&](uint64_t index) { return callbacks.call_restore(index); };
    // Lets the matcher learn that a callback has raised, which the values returned by the
    // callbacks don't show clearly.
    context.interrupted = [] { return PyErr_Occurred() != nullptr; };

    std::vector<int64_t> bends_before;
    MatchReport report;
    // Bends have to be counted before match_geometry, which edits the routes in place; afterwards
    // the old numbers are gone.
    if (!guarded([&] {
            for (const auto& route : context.routes)
                bends_before.push_back(count_route_bends(*route, context.settings));
            report = match_geometry(context, error);
        }))
        return nullptr;
    // A Python exception from a callback takes precedence over an error that the matcher recorded.
    if (PyErr_Occurred()) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    std::vector<int64_t> added;
    std::vector<BendCensus> censuses;
    if (!guarded([&] {
            for (size_t i = 0; i < context.routes.size(); ++i) {
                // A route going from 4 to 6 bends reports 2; the difference is signed, so a route
                // that lost bends gives a negative number.
                added.push_back(count_route_bends(*context.routes[i], context.settings) - bends_before[i]);
                censuses.push_back(route_bend_census(*context.routes[i], context.settings));
            }
        }))
        return nullptr;
    PyRef targets = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(report.targets.size())));
    for (size_t i = 0; targets && i < report.targets.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(report.targets[i]);
        if (!value) return nullptr;
        PyList_SET_ITEM(targets.get(), static_cast<Py_ssize_t>(i), value);
    }
    PyRef changed = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(context.routes.size())));
    // The size test covers a report.changed shorter than the route list: a route without an entry
    // is reported as False.
    for (size_t i = 0; changed && i < context.routes.size(); ++i)
        PyList_SET_ITEM(changed.get(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(i < report.changed.size() && report.changed[i] ? Py_True : Py_False));
    if (!targets || !changed) return nullptr;
    // 'N' hands the new objects over to the dictionary, 'O' adds a reference to the shared
    // booleans. If int_list or census_list returned null, Py_BuildValue returns null too and
    // leaves their exception in place.
    return Py_BuildValue("{s:O,s:s,s:N,s:N,s:N,s:N}", "handled", report.handled ? Py_True : Py_False, "notes",
                         report.notes.c_str(), "targets", targets.release(), "added_bends", int_list(added),
                         "bend_census", census_list(censuses), "changed", changed.release());
}

PyMethodDef match_geometry_methods[] = {
    {"_match_geometry", match_geometry_function, METH_VARARGS, "_match_geometry(*args)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions match_geometry_registration(match_geometry_methods);

}  // namespace

}  // namespace zelk::python
