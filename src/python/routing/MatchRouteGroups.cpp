// Route groups matched after automatic routing: Python measures memoised
// per group, one context per group, one report dict per group.
#include <cmath>
#include <map>
#include <unordered_map>

#include "component/ComponentObject.hpp"
#include "matching/RideBus.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Units.hpp"
#include "routing/MatchRouteGroups.hpp"

namespace zelk::python {

namespace {

// Lengthens the routes of each matching group in turn and reports the outcome to Python.
// `match_route_groups` resolves a group's nets to positions in the results, fills a context with
// the builders, the bend data and a cached measure, and passes both to `ride_bus`; `report_dict`
// then converts the report it returns. The groups share one results vector, so a later group works
// on routes as earlier groups left them. Errors travel on two channels, the Python exception state
// and the error handler, and both are checked after each group.
struct MeasureEntry {
    // Held so that the address the key names is not reused within the call.
    std::shared_ptr<Component> component;
    double value = 0;
};

// A group's measure, called once per distinct component. Nothing is called
// while an exception is pending: the first exception is the one raised.
struct MeasureCache {
    // Borrowed: the caller must keep the callable alive for the whole matching call.
    PyObject* measure = nullptr;
    // Held by pointer so that copies of the cache fill one map, and so that the const call
    // operator can add to it.
    std::shared_ptr<std::map<const Component*, MeasureEntry>> values;

    // The lookup comes before the exception test, so known components still get their value while
    // an exception is pending. A failed call is stored as 0, and a result that is no number as -1,
    // each with its exception left set for `match_route_groups` to find.
    double operator()(const std::shared_ptr<Component>& component) const {
        if (!component) return 0;
        if (auto found = values->find(component.get()); found != values->end()) return found->second.value;
        if (PyErr_Occurred()) return 0;
        PyRef object = PyRef::steal(component_to_python(component));
        if (!object) return 0;
        PyRef result = PyRef::steal(PyObject_CallOneArg(measure, object.get()));
        double value = 0;
        if (result) value = PyFloat_AsDouble(result.get());
        values->emplace(component.get(), MeasureEntry{component, value});
        return value;
    }
};

// PyList_New leaves the slots null until they are filled, and dropping such a half-filled list on
// an early return is allowed.
PyObject* census_list(const std::vector<std::map<std::string, int32_t>>& census) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(census.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < census.size(); ++i) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [name, count] : census[i]) {
            PyRef value = PyRef::steal(PyLong_FromLong(count));
            if (!value || PyDict_SetItemString(dict.get(), name.c_str(), value.get()) < 0) return nullptr;
        }
        // PyList_SET_ITEM takes over the reference, hence the release; PyDict_SetItemString above
        // takes its own, so `value` drops its one.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

// `make` must return a new reference, which the list takes over, or null with a Python error set.
template <typename T, typename Make>
PyObject* value_list(const std::vector<T>& values, Make make) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = make(values[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* report_dict(const RouteMatchReport& report, uint64_t key) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Takes over the reference to `value` and treats null as a failure. The chain of || below
    // stops at the first failure, so no further Python object is made while an exception is
    // pending.
    const auto set = [&](const char* name, PyObject* value) {
        PyRef held = PyRef::steal(value);
        return held && PyDict_SetItemString(dict.get(), name, held.get()) == 0;
    };
    const auto as_float = [](double v) { return PyFloat_FromDouble(v); };
    if (!set("engine", PyUnicode_FromString("router")) || !set("bend_census", census_list(report.bend_census)) ||
        !set("group", PyLong_FromUnsignedLongLong(key)) || !set("handled", PyBool_FromLong(report.handled)) ||
        !set("notes", PyUnicode_FromStringAndSize(report.notes.data(), static_cast<Py_ssize_t>(report.notes.size()))) ||
        !set("targets", value_list(report.targets, as_float)) ||
        !set("lengths", value_list(report.lengths, as_float)) ||
        !set("residuals", value_list(report.residuals, as_float)) ||
        !set("added_bends", value_list(report.added_bends, [](int32_t v) { return PyLong_FromLong(v); })))
        return nullptr;
    return dict.release();
}

}  // namespace

bool parse_straight_index(PyObject* object, StraightIndex& out) {
    if (PyNumber_Check(object)) {
        const double value = PyFloat_AsDouble(object);
        // -1.0 is also a valid index, so the exception state tells it from a failed conversion.
        if (value == -1.0 && PyErr_Occurred()) return false;
        out.x = out.y = value;
        return true;
    }
    double x = 0, y = 0;
    // The pair has to be a tuple; a list of two numbers ends in the TypeError.
    if (PyTuple_Check(object) && PyArg_ParseTuple(object, "dd", &x, &y)) {
        out.x = x;
        out.y = y;
        return true;
    }
    raise_conversion_error(PyExc_TypeError, "A straight index must be a number or a pair of numbers (x, y).");
    return false;
}

PyObject* match_route_groups(std::vector<OpticalRouterResult>& results, const std::vector<uint64_t>& keys,
                             const std::vector<std::shared_ptr<PathLengthMatching>>& groups,
                             const std::vector<StraightIndex>& indices, const std::vector<PyObject*>& measures,
                             const std::shared_ptr<Component>& bend, OpticalRouter& router,
                             RouteBuilder& builder, const std::shared_ptr<Model>& model,
                             const StraightFactory& straight_factory, const SBendFactory& s_bend_factory,
                             const std::vector<Layer>& layers, int refine_routes, ErrorHandler& error) {
    // Maps a net key to its position in `results`; for a repeated key the last position wins.
    std::unordered_map<uint64_t, uint64_t> by_key;
    by_key.reserve(results.size());
    for (uint64_t i = 0; i < results.size(); ++i) by_key[results[i].net_key] = i;
    const double radius = bend_radius(router, router.port_names[0]);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t g = 0; g < groups.size(); ++g) {
        // `keys`, `indices` and `measures` run parallel to `groups` and must be at least as long,
        // since entry g of each belongs to group g.
        const PathLengthMatching& settings = *groups[g];
        MeasureCache cache{measures[g], std::make_shared<std::map<const Component*, MeasureEntry>>()};
        // Declared outside the condition because the context keeps a raw pointer to it until
        // `ride_bus` returns.
        std::unique_ptr<RouteBuilder> spacing;
        if (settings.min_gap > 0) {
            spacing = std::make_unique<RouteBuilder>();
            spacing->inner_model = model;
            spacing->straight_factory = straight_factory;
            spacing->s_bend_factory = s_bend_factory;
            spacing->collision_layers = layers;
            // Half the gap in database units, rounded: a min_gap of 3 gives 1.5 user units.
            spacing->collision_offset = std::llround(settings.min_gap * user_to_database * 0.5);
            spacing->endpoint_refinement = refine_routes != 0;
            spacing->settings = builder.settings;
        }
        RouteMatchContext context;
        context.router = &router;
        context.builder = &builder;
        context.spacing_builder = spacing.get();
        context.port_names = &router.port_names;
        context.meter.measure = cache;
        context.meter.index_x = indices[g].x;
        context.meter.index_y = indices[g].y;
        context.s_bend_factory = s_bend_factory;
        // The first use of the measure. A failure is not acted on here but by the check after
        // `ride_bus`; until then the cache makes no further Python calls.
        context.bend.bend_length = cache(bend);
        context.bend.radius = radius;
        context.bend.index_x = indices[g].x;
        context.bend.index_y = indices[g].y;
        // Without a positive gap there is no spacing builder, and the context gets 5.0 instead.
        context.min_gap = settings.min_gap > 0 ? settings.min_gap : 5.0;

        std::vector<uint64_t> members;
        // An empty net list selects the full set of results.
        if (settings.nets.empty()) {
            members.resize(results.size());
            for (uint64_t i = 0; i < results.size(); ++i) members[i] = i;
        } else {
            members.reserve(settings.nets.size());
            for (int64_t net : settings.nets) {
                // Negative numbers are caught before the cast, which would turn -1 into
                // 18446744073709551615.
                const auto found = net < 0 ? by_key.end() : by_key.find(static_cast<uint64_t>(net));
                if (found == by_key.end()) {
                    PyErr_Format(PyExc_ValueError, "Net %lld in a matching group was not routed successfully.",
                                 static_cast<long long>(net));
                    return nullptr;
                }
                members.push_back(found->second);
            }
        }
        const RouteMatchReport report = ride_bus(results, members, settings, context, error);
        // If just `error` is set, null goes back without a Python exception and the caller has to
        // convert it.
        if (PyErr_Occurred() || error.has_error()) return nullptr;
        PyRef dict = PyRef::steal(report_dict(report, keys[g]));
        // PyList_Append takes its own reference, so `dict` is not released here.
        if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace zelk::python
