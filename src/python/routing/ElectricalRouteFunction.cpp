// The module function _electrical_route: metal nets routed clear of the
// obstacles and of each other on layers joined by vias.
#include <algorithm>
#include <memory>
#include <vector>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "routing/ElectricalArguments.hpp"
#include "routing/ElectricalRouter.hpp"
#include "routing/RoutingArguments.hpp"

namespace zelk::python {

namespace {

// A sequence argument read item by item; TypeError with `message` for a
// string or anything that is no sequence.
PyRef sequence_items(PyObject* value, const char* message) {
    return fast_sequence(value, message, !PyUnicode_Check(value) && !PyBytes_Check(value) && !PyByteArray_Check(value));
}

// Returns false without setting an error when the object is no structure, so both callers test
// structure_from_python first and raise their own message. The polygon is valid only when the
// result is true.
bool polygon_of(PyObject* object, const Settings& settings, ErrorHandler& error, Polygon& out) {
    std::shared_ptr<Structure> structure = structure_from_python(object);
    if (!structure) return false;
    return guarded([&] { out = structure->to_polygon(settings, error); }) && !error_handler_to_python(error);
}

// Reads the metal that a route may join at one end of a net. Pairs on the layer of that end are
// kept twice: in the conductor list for the end, and in the net's own metal, so that
// carve_own_metal also clears it from the obstacles. None means no such metal.
bool parse_conductor(PyObject* value, int64_t end_layer, const std::vector<RoutingRule>& rules,
                     PyObject* technology, const Settings& settings, ErrorHandler& error,
                     std::vector<Polygon>& conductor, ElectricalNet& net) {
    if (value == Py_None) return true;
    PyRef items = sequence_items(value, "Joinable conductor must be a sequence of (layer, polygon) pairs.");
    if (!items) return false;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
        PyRef pair = item_tuple(PySequence_Fast_GET_ITEM(items.get(), k), "nets");
        PyObject *layer_object, *shape;
        if (!pair || !PyArg_ParseTuple(pair.get(), "OO", &layer_object, &shape)) return false;
        Layer layer;
        if (!layer_from_object_with_technology(layer_object, technology, "nets", true, layer)) return false;
        // Pairs on other layers are passed over before their shape is looked at. If the end sits
        // on rule 1, a pair whose layer is that of rule 0 is skipped. An end layer outside the
        // rules matches nothing, and the range tests come first so that the lookup stays within
        // the vector.
        if (end_layer < 0 || uint64_t(end_layer) >= rules.size() || rules[size_t(end_layer)].layer != layer) continue;
        if (!structure_from_python(shape)) {
            PyErr_SetString(PyExc_TypeError, "Joinable conductor must be given as polygons.");
            return false;
        }
        Polygon polygon;
        if (!polygon_of(shape, settings, error, polygon)) return false;
        // The copy has to come before the move on the next line, which leaves the polygon without
        // its contents.
        conductor.push_back(polygon);
        net.own_metal.emplace_back(end_layer, std::move(polygon));
    }
    return true;
}

// Reads each net as a tuple of eight: source point and layer index, target point and layer index,
// own metal, the joinable metal of both ends, and the via cost. Own metal names its layers by rule
// index, while joinable metal uses layers or layer names, which need the technology. Nets are
// appended in input order, and the results are later matched to them by that order.
bool parse_nets(PyObject* value, const std::vector<RoutingRule>& rules, PyObject* technology,
                const Settings& settings, ErrorHandler& error, std::vector<ElectricalNet>& nets) {
    PyRef items = sequence_items(value, "'nets' must be a sequence.");
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (!reserve_items(nets, count, "nets")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Keeps the tuple alive for the whole turn, as the objects parsed out of it are borrowed.
        PyRef item = item_tuple(PySequence_Fast_GET_ITEM(items.get(), i), "nets");
        PyObject *source, *target, *own, *source_conductor, *target_conductor;
        int source_layer, target_layer;
        double via_cost;
        if (!item || !PyArg_ParseTuple(item.get(), "OiOiOOOd", &source, &source_layer, &target, &target_layer, &own,
                                       &source_conductor, &target_conductor, &via_cost))
            return false;
        ElectricalNet net;
        if (!point_from_python(source, "nets", true, net.source) || !point_from_python(target, "nets", true, net.target))
            return false;
        net.source_layer = source_layer;
        net.target_layer = target_layer;
        PyRef pairs = sequence_items(own, "A net's own metal must be a sequence of (layer, structure) pairs.");
        if (!pairs) return false;
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(pairs.get()); ++k) {
            PyRef pair = item_tuple(PySequence_Fast_GET_ITEM(pairs.get(), k), "nets");
            int layer;
            PyObject* shape;
            if (!pair || !PyArg_ParseTuple(pair.get(), "iO", &layer, &shape)) return false;
            // The index is a position in the rules, so with two rules 0 and 1 pass and 2 raises.
            // carve_own_metal later compares the same index with the rule whose obstacles it cuts.
            if (layer < 0 || size_t(layer) >= rules.size()) {
                PyErr_SetString(PyExc_ValueError, "A net's own metal names a layer out of range.");
                return false;
            }
            if (!structure_from_python(shape)) {
                PyErr_SetString(PyExc_TypeError, "A net's own metal must be given as structures.");
                return false;
            }
            Polygon polygon;
            if (!polygon_of(shape, settings, error, polygon)) return false;
            net.own_metal.emplace_back(layer, std::move(polygon));
        }
        // Both calls append to net.own_metal, after the pieces read above, and so must come before
        // the net is moved into the list.
        if (!parse_conductor(source_conductor, net.source_layer, rules, technology, settings, error,
                             net.source_conductor, net) ||
            !parse_conductor(target_conductor, net.target_layer, rules, technology, settings, error,
                             net.target_conductor, net))
            return false;
        // The search would take a negative via cost as none: refused so
        // that what was asked is what runs.
        if (via_cost < 0) {
            PyErr_SetString(PyExc_ValueError, "A net's via cost may not be negative.");
            return false;
        }
        // The via cost is given as a length in user units and converted like the coordinates, so
        // that it can be weighed against distances.
        if (!to_database_units(via_cost, "nets", net.via_cost)) return false;
        nets.push_back(std::move(net));
    }
    return true;
}

// Packs rule indexes into a mask with one bit per rule: [0, 2] gives 1 | 4 = 5. A repeated index
// sets the same bit again, and an empty sequence gives 0.
bool parse_via_layers(PyObject* value, size_t rule_count, uint32_t& mask) {
    mask = 0;
    PyRef items = sequence_items(value, "Via layers must be a sequence.");
    if (!items) return false;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
        PyObject* element = PySequence_Fast_GET_ITEM(items.get(), k);
        // Something that is no integer takes -1 without being converted. An integer too large for
        // long long also comes back as -1, with an OverflowError pending, so both end in the
        // branch below.
        long long index = PyLong_Check(element) ? PyLong_AsLongLong(element) : -1;
        if (!PyLong_Check(element) || index < 0 || uint64_t(index) >= rule_count) {
            raise_conversion_error(PyExc_ValueError, "Via layer index is out of range.");
            return false;
        }
        mask |= uint32_t(1) << index;
    }
    return true;
}

// Reads each via as (joins, metal, width, height), where the first two are sequences of rule
// indexes that become masks and the lengths are in user units. The vias keep their input order.
bool parse_vias(PyObject* value, size_t rule_count, std::vector<ViaSpec>& vias) {
    PyRef items = sequence_items(value, "'vias' must be a sequence.");
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyRef item = item_tuple(PySequence_Fast_GET_ITEM(items.get(), i), "vias");
        PyObject *joins, *metal;
        double x, y;
        if (!item || !PyArg_ParseTuple(item.get(), "OOdd", &joins, &metal, &x, &y)) return false;
        ViaSpec via;
        if (!parse_via_layers(joins, rule_count, via.joins) || !parse_via_layers(metal, rule_count, via.metal) ||
            !to_database_units(x, "vias", via.footprint_x) || !to_database_units(y, "vias", via.footprint_y))
            return false;
        vias.push_back(via);
    }
    return true;
}

// Own metal is no obstacle: obstacles under any net's own metal on the
// layer are cut back to what lies outside it.
std::vector<Polygon> carve_own_metal(std::vector<Polygon> obstacles, const std::vector<ElectricalNet>& nets,
                                     int64_t layer, int64_t grid) {
    // Pointers into the nets, which stay unchanged while this runs, so no polygon is copied until
    // it is needed for a cut. boxes runs parallel to it: boxes[i] belongs to own[i].
    std::vector<const Polygon*> own;
    std::vector<Bounds> boxes;
    for (const ElectricalNet& net : nets)
        for (const auto& [index, polygon] : net.own_metal)
            if (index == layer) {
                own.push_back(&polygon);
                boxes.push_back(bounding_box(polygon.vertices()));
            }
    // Without own metal on this layer the obstacles go back untouched.
    if (own.empty()) return obstacles;
    // Own metal by minimum x, with the widest extent, so each obstacle reads
    // only the pieces that may meet its box.
    std::vector<size_t> order(own.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not the pieces themselves, so that own and boxes keep matching.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return boxes[a].min[0] < boxes[b].min[0]; });
    __int128 widest = 0;
    // Measured in 128 bits, since the distance between two 64-bit coordinates may not fit in 64.
    for (const Bounds& b : boxes) widest = std::max<__int128>(widest, __int128(b.max[0]) - b.min[0]);
    std::vector<Polygon> result;
    std::vector<size_t> meeting;
    for (Polygon& obstacle : obstacles) {
        const Bounds box = bounding_box(obstacle.vertices());
        meeting.clear();
        // A piece that starts further left than this must end before the obstacle begins. With a
        // widest piece of 30 and an obstacle starting at x = 100, the search begins at 70: a piece
        // from 69 reaches 99 at most, while one from 70 may just touch.
        const __int128 from = __int128(box.min[0]) - widest;
        auto it = std::lower_bound(order.begin(), order.end(), from,
                                   [&](size_t i, __int128 v) { return __int128(boxes[i].min[0]) < v; });
        // The pieces come in order of minimum x, so the first one that starts beyond the
        // obstacle's right side ends the search.
        for (; it != order.end() && boxes[*it].min[0] <= box.max[0]; ++it) {
            const Bounds& b = boxes[*it];
            // The start was chosen by the widest piece, so narrower ones may still end too early
            // and are dropped here, along with those above or below. The comparisons are
            // inclusive: boxes that only touch count as meeting.
            if (b.max[0] >= box.min[0] && b.min[1] <= box.max[1] && box.min[1] <= b.max[1]) meeting.push_back(*it);
        }
        // An obstacle that meets no own metal is passed on as it is, which spares it the boolean
        // operation.
        if (meeting.empty()) {
            result.push_back(std::move(obstacle));
            continue;
        }
        // Collected by minimum x, the pieces are put back in the order in which the nets list
        // them.
        std::sort(meeting.begin(), meeting.end());
        std::vector<Polygon> cut;
        for (size_t i : meeting) cut.push_back(*own[i]);
        // The difference may leave no polygon, when own metal covers the obstacle, or several,
        // when it cuts through, so the result can be shorter or longer than the input.
        std::vector<Polygon> rest = boolean_polygons({obstacle}, cut, boolean_difference, grid);
        result.insert(result.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }
    return result;
}

// Makes one entry per result, in order: None for a net that was not routed, else (group, paths,
// vias) with coordinates in user units. A path is (layer index, points) and a via is (position,
// via index). Every early return leaves a Python error set and lets the PyRef holders free what
// was built.
PyObject* results_to_python(const std::vector<ElectricalRouteResult>& results, const std::vector<uint64_t>& groups) {
    PyRef list = PyRef::steal(PyList_New(Py_ssize_t(results.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < results.size(); ++i) {
        const ElectricalRouteResult& r = results[i];
        if (!r.routed()) {
            // The None keeps the place of the failed net, so positions in the list still match the
            // nets. It needs a reference of its own because the list takes one over.
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), Py_NewRef(Py_None));
            continue;
        }
        PyRef paths = PyRef::steal(PyList_New(Py_ssize_t(r.paths.size())));
        if (!paths) return nullptr;
        for (size_t p = 0; p < r.paths.size(); ++p) {
            PyRef points = PyRef::steal(PyList_New(Py_ssize_t(r.paths[p].size())));
            if (!points) return nullptr;
            for (size_t k = 0; k < r.paths[p].size(); ++k) {
                PyObject* point = Py_BuildValue("(dd)", to_user_units(double(r.paths[p][k][0])),
                                                to_user_units(double(r.paths[p][k][1])));
                if (!point) return nullptr;
                PyList_SET_ITEM(points.get(), Py_ssize_t(k), point);
            }
            // The "N" format takes over the reference, which is why the holder releases it. The
            // same goes for the paths and vias of the entry below.
            PyObject* path = Py_BuildValue("(iN)", int(r.path_layers[p]), points.release());
            if (!path) return nullptr;
            PyList_SET_ITEM(paths.get(), Py_ssize_t(p), path);
        }
        PyRef vias = PyRef::steal(PyList_New(Py_ssize_t(r.vias.size())));
        if (!vias) return nullptr;
        for (size_t v = 0; v < r.vias.size(); ++v) {
            PyObject* via = Py_BuildValue("((dd)i)", to_user_units(double(r.vias[v].position[0])),
                                          to_user_units(double(r.vias[v].position[1])), int(r.vias[v].via));
            if (!via) return nullptr;
            PyList_SET_ITEM(vias.get(), Py_ssize_t(v), via);
        }
        // A result beyond the end of groups is numbered by its own position.
        PyObject* entry = Py_BuildValue("(nNN)", Py_ssize_t(i < groups.size() ? groups[i] : i), paths.release(),
                                        vias.release());
        if (!entry) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), entry);
    }
    return list.release();
}

// The routing call behind _electrical_route. With a trace the router records
// into it, and `kept` holds the mesh and router afterwards for a look at the
// graph.
struct RoutingCall {
    // Declared before the router, which is built on the mesh, so that the router is destroyed
    // first.
    std::unique_ptr<RoutingMesh> mesh;
    std::unique_ptr<ElectricalRouter> router;
};

// Runs the whole call: rules, nets, bounds, mesh, obstacles, targets, build, vias, router, search.
// The nets are read ahead of the obstacles because their own metal has to be cut out of these
// first. The format comes from the caller so that argument errors name the right Python function;
// it must describe five objects followed by six ints.
PyObject* electrical_route_call(PyObject* args, const char* format, ElectricalRouteTrace* trace, RoutingCall& kept) {
    PyObject *rules_object, *obstacles_object, *vias_object, *nets_object, *bounds_object;
    // The "i" format writes ints, so the flags are ints as well and are compared with 0 where they
    // are used.
    int depth, iterations, bundle, allow_45, allow_partial, join_group_metal;
    if (!PyArg_ParseTuple(args, format, &rules_object, &obstacles_object, &vias_object, &nets_object, &bounds_object,
                          &depth, &iterations, &bundle, &allow_45, &allow_partial, &join_group_metal))
        return nullptr;
    // There is no component in this call, so the layer names are looked up without one.
    PyRef technology = layer_technology(nullptr);
    if (!technology) return nullptr;
    std::vector<RoutingRule> rules;
    if (!parse_routing_rules(rules_object, technology.get(), rules)) return nullptr;
    const Settings settings = current_settings();
    ErrorHandler error;
    std::vector<ElectricalNet> nets;
    if (!parse_nets(nets_object, rules, technology.get(), settings, error, nets)) return nullptr;

    PyRef corners = item_tuple(bounds_object, "bounds");
    PyObject *first, *second;
    if (!corners || !PyArg_ParseTuple(corners.get(), "OO", &first, &second)) return nullptr;
    // The first corner is taken as the minimum and the second as the maximum, in the order given.
    Bounds bounds;
    if (!point_from_python(first, "bounds", true, bounds.min) || !point_from_python(second, "bounds", true, bounds.max))
        return nullptr;

    // An alias into the caller's RoutingCall, so the mesh outlives this function; the router below
    // is kept the same way.
    std::unique_ptr<RoutingMesh>& mesh = kept.mesh;
    if (!guarded([&] { mesh = std::make_unique<RoutingMesh>(rules, bounds, uint32_t(depth), error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    PyRef obstacle_items = sequence_items(obstacles_object, "'obstacles' must be a sequence.");
    if (!obstacle_items) return nullptr;
    // Obstacle entries are matched to the rules by position: entry k holds the obstacles on the
    // layer of rule k, so the counts must agree before the loop indexes both.
    if (size_t(PySequence_Fast_GET_SIZE(obstacle_items.get())) != rules.size()) {
        PyErr_SetString(PyExc_ValueError, "'obstacles' must hold one entry per routing rule.");
        return nullptr;
    }
    for (size_t k = 0; k < rules.size(); ++k) {
        std::vector<Polygon> polygons;
        const bool parsed = parse_obstacles(PySequence_Fast_GET_ITEM(obstacle_items.get(), Py_ssize_t(k)),
                                            {rules[k].layer}, settings, polygons, error);
        // Failure can show as a Python error or as one recorded in the handler. A Python error
        // already set is returned first, so that the handler's conversion does not replace it.
        if (!parsed && PyErr_Occurred()) return nullptr;
        if (error_handler_to_python(error) || !parsed) return nullptr;
        if (!guarded([&] {
                // The rule index k picks the own metal to cut away, from every net that has some
                // on this layer, before the rest becomes an obstacle.
                mesh->add_obstacles(rules[k].layer, carve_own_metal(std::move(polygons), nets, int64_t(k), settings.grid),
                                    error);
            }))
            return nullptr;
        if (error_handler_to_python(error)) return nullptr;
    }
    // Both ends of every net become targets before build runs, as build works from what has been
    // added.
    for (const ElectricalNet& net : nets) {
        mesh->add_target(net.source[0], net.source[1], error);
        if (error_handler_to_python(error)) return nullptr;
        mesh->add_target(net.target[0], net.target[1], error);
        if (error_handler_to_python(error)) return nullptr;
    }
    if (!guarded([&] { mesh->build(error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    std::vector<ViaSpec> vias;
    if (!parse_vias(vias_object, rules.size(), vias)) return nullptr;
    std::unique_ptr<ElectricalRouter>& router = kept.router;
    if (!guarded([&] { router = std::make_unique<ElectricalRouter>(*mesh, vias, allow_45 != 0, settings, error); }))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    // Set between construction and routing, so the searches see it. It is null for the ordinary
    // call, and then nothing is kept for the caller.
    router->trace = trace;
    // The passes hold the interpreter lock: they ask it for pending signals
    // every few thousand search steps, so Ctrl-C ends a long call.
    router->interrupt = signal_interrupt_check();

    std::vector<ElectricalRouteResult> results;
    if (!guarded([&] {
            // A bundle is routed in a call of its own, which takes neither the iteration count nor
            // the flags for partial results and joined group metal.
            if (bundle)
                results = router->route_bundle(nets, error);
            else
                results = router->route(nets, iterations, allow_partial != 0, join_group_metal != 0, error);
        }))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    // Python pairs results with nets by position, so a different count is an error rather than a
    // shorter list.
    if (results.size() != nets.size() && !nets.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Electrical routing returned no result.");
        return nullptr;
    }
    return results_to_python(results, router->net_ids);
}

// The mesh and router live in this local and are freed on return, when the results are already
// Python objects.
PyObject* electrical_route_function(PyObject*, PyObject* args) {
    RoutingCall call;
    return electrical_route_call(args, "OOOOOiiiiii:_electrical_route", nullptr, call);
}

#ifdef ZELK_TEST_HOOKS
// Test builds only: the routing call with the router's record of its passes
// and searches, and on request its track graph as flat int64 arrays.

PyObject* int64_bytes(const std::vector<int64_t>& values) {
    // Copies the values as raw memory in the machine's byte order: three values give 24 bytes. The
    // reader must know the element type, as the bytes carry no header.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                     Py_ssize_t(values.size() * sizeof(int64_t)));
}

PyObject* index_list(const std::vector<uint64_t>& values) {
    PyRef list = PyRef::steal(PyList_New(Py_ssize_t(values.size())));
    if (!list) return nullptr;
    for (size_t k = 0; k < values.size(); ++k) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[k]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), item);
    }
    return list.release();
}

// Turns the record into a dict of two lists, passes and searches, each in the order recorded.
// Times are stored in nanoseconds and given in seconds, so 2500000 becomes 0.0025.
PyObject* trace_to_python(const ElectricalRouteTrace& trace) {
    PyRef passes = PyRef::steal(PyList_New(0));
    if (!passes) return nullptr;
    for (const ElectricalPassRecord& p : trace.passes) {
        // The casts matter: Py_BuildValue reads its variable arguments by format, and "K" expects
        // exactly an unsigned long long.
        PyRef entry = PyRef::steal(Py_BuildValue(
            "{sKsKsKsKsKsKsdsd}", "routed", (unsigned long long)p.routed, "failed", (unsigned long long)p.failed,
            "pairs", (unsigned long long)p.pairs, "labels", (unsigned long long)p.labels, "expanded",
            (unsigned long long)p.expanded, "steps", (unsigned long long)p.steps, "search_seconds",
            double(p.search_nanoseconds) * 1e-9, "seconds",
            double(p.nanoseconds) * 1e-9));
        // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so the holder keeps and
        // later drops the one it has.
        if (!entry || PyList_Append(passes.get(), entry.get()) < 0) return nullptr;
    }
    PyRef searches = PyRef::steal(PyList_New(0));
    if (!searches) return nullptr;
    for (const ElectricalSearchRecord& r : trace.searches) {
        // If index_list fails, its null makes the whole Py_BuildValue fail with the error kept, so
        // the single test of entry covers the three lists too.
        PyRef entry = PyRef::steal(Py_BuildValue(
            "{sisKsKsNsNsNsLsKsKsKsd}", "pass", int(r.pass), "net", (unsigned long long)r.net, "owner",
            (unsigned long long)r.owner, "sources", index_list(r.sources), "targets", index_list(r.targets), "tracks",
            index_list(r.tracks), "cost", (long long)r.cost, "labels", (unsigned long long)r.labels, "expanded",
            (unsigned long long)r.expanded, "steps", (unsigned long long)r.steps, "seconds",
            double(r.nanoseconds) * 1e-9));
        if (!entry || PyList_Append(searches.get(), entry.get()) < 0) return nullptr;
    }
    return Py_BuildValue("{sNsN}", "passes", passes.release(), "searches", searches.release());
}

// tracks: x0, y0, x1, y1, layer, offset, kind per track; steps: to, via, x,
// y, junction owner per step, listed from step_offsets[t]; crossers and
// owners likewise; usable: one byte per track, empty when all are usable.
PyObject* graph_to_python(const ElectricalRouter& router) {
    const size_t n = router.tracks.size();
    // The offset arrays begin with 0 and gain one value per track, so the rows of track t run from
    // offsets[t] up to but not including offsets[t + 1]. With 3 steps on track 0 and 2 on track 1,
    // step_offsets is 0, 3, 5.
    std::vector<int64_t> tracks, step_offsets{0}, steps, crosser_offsets{0}, crossers, owner_offsets{0}, owners, widths;
    for (size_t t = 0; t < n; ++t) {
        const RoutingTrack& k = router.tracks[t];
        tracks.insert(tracks.end(), {k.x0, k.y0, k.x1, k.y1, int64_t(k.layer), k.offset, int64_t(k.kind)});
        for (size_t j = 0; j < router.neighbours[t].size(); ++j) {
            // The owner tables may be shorter than the track list; a step without an entry is
            // written as no_owner, which keeps every step at five values.
            const bool owned = t < router.junction_owners.size() && j < router.junction_owners[t].size();
            steps.insert(steps.end(), {int64_t(router.neighbours[t][j]), router.step_vias[t][j],
                                       router.crossings[t][j][0], router.crossings[t][j][1],
                                       int64_t(owned ? router.junction_owners[t][j] : no_owner)});
        }
        // Counts steps, not values: the divisor must match the number of values inserted per step
        // above.
        step_offsets.push_back(int64_t(steps.size() / 5));
        for (uint64_t c : router.crossers[t]) crossers.push_back(int64_t(c));
        crosser_offsets.push_back(int64_t(crossers.size()));
        // A track beyond the end of the owner table adds nothing, and its two offsets are equal,
        // which reads as an empty range.
        if (t < router.track_owners.size())
            for (uint32_t o : router.track_owners[t]) owners.push_back(int64_t(o));
        owner_offsets.push_back(int64_t(owners.size()));
    }
    for (const RoutingRule& rule : router.mesh->rules) widths.push_back(rule.width);
    std::string usable;
    // Widens each flag to a full byte, 1 or 0, so that Python can index it by track.
    for (bool bit : router.usable) usable.push_back(bit ? 1 : 0);
    return Py_BuildValue("{sNsNsNsNsNsNsNsNsNsN}", "tracks", int64_bytes(tracks), "step_offsets",
                         int64_bytes(step_offsets), "steps", int64_bytes(steps), "crosser_offsets",
                         int64_bytes(crosser_offsets), "crossers", int64_bytes(crossers), "owner_offsets",
                         int64_bytes(owner_offsets), "owners", int64_bytes(owners), "widths", int64_bytes(widths),
                         "net_ids", index_list(router.net_ids), "usable",
                         PyBytes_FromStringAndSize(usable.data(), Py_ssize_t(usable.size())));
}

PyObject* electrical_route_trace_function(PyObject*, PyObject* args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count != 11 && count != 12) {
        PyErr_SetString(PyExc_TypeError, "_electrical_route_trace takes the 11 arguments of _electrical_route and "
                                         "an optional graph flag.");
        return nullptr;
    }
    // Any Python value may serve as the flag. Its truth test can itself raise, which shows as -1
    // and is returned as a failure.
    const int graph = count == 12 ? PyObject_IsTrue(PyTuple_GET_ITEM(args, 11)) : 0;
    if (graph < 0) return nullptr;
    // Cuts off the graph flag, since the shared call parses exactly eleven arguments.
    PyRef routing_args = PyRef::steal(PyTuple_GetSlice(args, 0, 11));
    if (!routing_args) return nullptr;
    // Declared before the call, so the trace outlives the router, which holds a pointer to it.
    ElectricalRouteTrace trace;
    RoutingCall call;
    PyRef results = PyRef::steal(
        electrical_route_call(routing_args.get(), "OOOOOiiiiii:_electrical_route_trace", &trace, call));
    if (!results) return nullptr;
    PyRef record = PyRef::steal(trace_to_python(trace));
    if (!record) return nullptr;
    // Possible only because the RoutingCall still holds the router, and the mesh it reads the
    // rules from, after the routing has returned.
    if (graph && call.router) {
        PyRef exported = PyRef::steal(graph_to_python(*call.router));
        if (!exported || PyDict_SetItemString(record.get(), "graph", exported.get()) < 0) return nullptr;
    }
    // The "O" format takes references of its own, so the holders keep theirs and drop them on
    // return.
    return Py_BuildValue("(OO)", results.get(), record.get());
}
#endif

PyMethodDef electrical_route_methods[] = {
    {"_electrical_route", electrical_route_function, METH_VARARGS,
     "_electrical_route(rules, obstacles, vias, nets, bounds, depth, iterations, bundle, allow_45, allow_partial, "
     "join_group_metal)\n--\n\nInternal use."},
#ifdef ZELK_TEST_HOOKS
    {"_electrical_route_trace", electrical_route_trace_function, METH_VARARGS,
     "_electrical_route_trace(rules, obstacles, vias, nets, bounds, depth, iterations, bundle, allow_45, "
     "allow_partial, join_group_metal, graph=False)\n--\n\nTest builds only: _electrical_route's results with "
     "the router's record of its passes and searches."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// Registers the table when the library is loaded, so the functions reach the module without a call
// from elsewhere in this code.
RegisterFunctions electrical_route_registration(electrical_route_methods);

}  // namespace

}  // namespace zelk::python
