/*
 * Gives Python references their placement methods: connecting to a port, measuring and moving the
 * extent, looking up placed ports, terminals, structures and labels, and splitting or flattening
 * instances. An entry point parses its arguments, obtains the core reference from `self`, does the
 * core work inside run_core, core_call or guarded, and converts the result to Python objects. A
 * step that fails ends the call at once with null, or -1 in a setter. Extents use memos that live
 * for one call, and the bound setters turn a wanted coordinate into a translation of the whole
 * reference. Python reaches these functions through the method, getset and mapping tables at the
 * end.
 */
#include "component/ReferenceObject.hpp"
#include "object/CoreCall.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/Label.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/Structure.hpp"
#include "geometry/TransformMethods.hpp"
#include "object/PyUpdateKwargs.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"
#include "port/TerminalObject.hpp"

namespace zelk::python {

using zelk::Reference;

namespace {

// The moving methods work on the core reference in place, so every holder
// (parent components included) sees the new placement.
struct ReferenceTransforms {
    // These constants and the static functions below form the interface that transform_methods is
    // instantiated with, so their names and signatures must stay in step with that template.
    static constexpr const char* noun = "reference";
    static constexpr bool axis_origin_required = false;

    static HeldCore<Reference> target(PyObject* self) { return core_of<Reference>(self); }
    // The parameter order differs from the core call: `reflect` comes last here but second there.
    // Bool and double convert to each other silently, so a swapped argument would still compile;
    // check the order by hand when either signature changes.
    static bool transform(const HeldCore<Reference>& r, const Point& translation, double rotation, double scaling,
                          bool reflect) {
        return run_core([&](ErrorHandler& error) { r->transform(translation, reflect, rotation, scaling, error); });
    }
    static bool translate(const HeldCore<Reference>& r, const Point& translation) {
        return run_core([&](ErrorHandler& error) { r->translate(translation, error); });
    }
    static bool rotate(const HeldCore<Reference>& r, double rotation, const Point& center) {
        return run_core([&](ErrorHandler& error) { r->rotate(rotation, center, error); });
    }
    static bool scale(const HeldCore<Reference>& r, double scaling, const Point& center) {
        return run_core([&](ErrorHandler& error) { r->scale(scaling, center, error); });
    }
    // Both arguments are Points, so the compiler cannot catch an exchange of the two; the end of
    // the axis goes first, here and in the core call.
    static bool mirror(const HeldCore<Reference>& r, const Point& axis_end, const Point& axis_origin) {
        return run_core([&](ErrorHandler& error) { r->mirror(axis_end, axis_origin, error); });
    }
};

// Only `port_name` and `to_port` are required; without an index the call uses instance 0. The
// actual alignment is done by the core reference, which changes in place, and `port_name` is a
// pointer borrowed from the argument tuple, valid for the length of this call.
PyObject* reference_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", "to_port", "repetition_index", nullptr};
    const char* port_name = nullptr;
    PyObject* port_arg = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|L:connect", const_cast<char**>(keywords), &port_name,
                                     &port_arg, &index))
        return nullptr;
    // The type is checked before core_of<Port> is applied to the object, so a wrong argument ends
    // in a TypeError that names it.
    if (!is_port(port_arg)) {
        PyErr_SetString(PyExc_TypeError, "'to_port' must be an instance of Port");
        return nullptr;
    }
    const auto reference = core_of<Reference>(self);
    const auto target = core_of<Port>(port_arg);
    if (!reference || !target) return nullptr;
    const Settings settings = current_settings();
    // A negative index wraps to a huge one and is refused as out of range.
    return core_call(self, [&](ErrorHandler& error) {
        reference->connect(port_name, *target, static_cast<uint64_t>(index), settings, error);
    });
}

// --- Extent

// Over every instance, through the corner instances only.
bool reference_extent(Reference& reference, bool include_labels, Bounds& out) {
    // Both memos start empty and die with the call, so a change to the placed component between
    // two calls cannot be answered from an older entry kept here.
    BoundsMemo memo;
    HullMemo hull_memo;
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) {
        out = reference.bounds(include_labels, nullptr, -1, memo, hull_memo, settings, error);
    });
}

// The flag is an int because the "p" format writes a C int. It is set to 1 before parsing, since
// an absent optional argument leaves its variable untouched; callers can therefore pass an
// uninitialised variable. Each caller supplies its own format, so that argument errors carry the
// name of the method that was called.
bool parse_include_labels(PyObject* args, PyObject* kwargs, const char* format, int& include_labels) {
    static const char* keywords[] = {"include_labels", nullptr};
    include_labels = 1;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &include_labels);
}

// The integer middle of the bounds, halved toward zero as the bound setters
// use it.
Point truncated_middle(const Bounds& bounds) {
    // The sum of two int64 values can need 65 bits, so it is formed in 128 bits; its half always
    // fits int64 again. For bounds 1 and 4 the result is 5 / 2 = 2, and for -3 and 0 it is -3 / 2
    // = -1, since integer division drops the fraction toward zero.
    return {static_cast<int64_t>((__int128(bounds.min[0]) + bounds.max[0]) / 2),
            static_cast<int64_t>((__int128(bounds.min[1]) + bounds.max[1]) / 2)};
}

PyObject* reference_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_labels;
    if (!parse_include_labels(args, kwargs, "|p:bounds", include_labels)) return nullptr;
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, include_labels != 0, bounds)) return nullptr;
    return bounds_to_python(bounds);
}

// Uses the truncated middle, so the result can differ by half an integer unit from `x_mid` and
// `y_mid`, which keep the fraction. For x bounds 1 and 4 this gives 2 where `x_mid` is based on
// 2.5.
PyObject* reference_center(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_labels;
    if (!parse_include_labels(args, kwargs, "|p:center", include_labels)) return nullptr;
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, include_labels != 0, bounds)) return nullptr;
    return point_to_numpy(truncated_middle(bounds));
}

// Width and height are the differences max - min per axis. The cast on the first operand makes the
// whole subtraction 128 bits wide; casting only the finished difference would come after the
// overflow. Bounds -4 and 6 give 10, which is then converted to user units.
PyObject* reference_size(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_labels;
    if (!parse_include_labels(args, kwargs, "|p:size", include_labels)) return nullptr;
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, include_labels != 0, bounds)) return nullptr;
    // The span of a box within the coordinate range may exceed int64.
    return vector2_to_numpy({to_user_units(static_cast<double>(__int128(bounds.max[0]) - bounds.min[0])),
                             to_user_units(static_cast<double>(__int128(bounds.max[1]) - bounds.min[1]))});
}

// Asks the core for the hull directly instead of going through reference_extent, so it needs only
// a hull memo of its own.
PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_labels;
    if (!parse_include_labels(args, kwargs, "|p:convex_hull", include_labels)) return nullptr;
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    HullMemo hull_memo;
    const Settings settings = current_settings();
    std::vector<Point> hull;
    if (!run_core([&](ErrorHandler& error) {
            hull = reference->convex_hull(include_labels != 0, nullptr, -1, hull_memo, settings, error);
        }))
        return nullptr;
    PyObject* array = contour_to_numpy(hull);
    // Only a MemoryError gets the new text; another exception from the conversion reaches the
    // caller unchanged.
    if (!array && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return array;
}

// --- Bound attributes

constexpr const char* placement_bound_names[] = {"x_min", "y_min", "x_max", "y_max"};
// Indexed by axis, 0 for x and 1 for y, while the names above are indexed by bound slot 0 to 3.
constexpr const char* placement_mid_names[] = {"x_mid", "y_mid"};

// Each closure points at its index into (x_min, y_min, x_max, y_max), or at
// the axis of a middle.
constexpr int placement_slots[] = {0, 1, 2, 3};

// The closure is the pointer stored in the getset table, so it must point at an int that outlives
// the type; the table uses elements of the constant array above.
int slot_of(void* closure) { return *static_cast<const int*>(closure); }

// Splits a slot into corner and axis: slots 0 and 1 read the lower corner, 2 and 3 the upper one,
// and the remainder by 2 gives the axis. Slot 2 is max[0], that is x_max; slot 1 is min[1], that
// is y_min.
int64_t bound_at(const Bounds& bounds, int index) {
    return (index < 2 ? bounds.min : bounds.max)[static_cast<size_t>(index % 2)];
}

// Moves the origin along one axis by `distance`; nothing changes when the
// origin would leave the coordinate range.
int shift_along(Reference& reference, int axis, __int128 distance) {
    // Two int64 coordinates can lie up to 2^64 - 1 apart, so the distance arrives in 128 bits and
    // is tested before it is narrowed. Without the test a large distance would wrap and move the
    // reference the wrong way.
    if (distance > std::numeric_limits<int64_t>::max() || distance < std::numeric_limits<int64_t>::min()) {
        PyErr_SetString(PyExc_RuntimeError, "Reference origin out of range.");
        return -1;
    }
    Point translation{0, 0};
    translation[static_cast<size_t>(axis)] = static_cast<int64_t>(distance);
    // Translates success into the 0 or -1 that a Python attribute setter must return.
    return run_core([&](ErrorHandler& error) { reference.translate(translation, error); }) ? 0 : -1;
}

// Labels count here, which matches the default of `bounds`, so reading `x_min` agrees with calling
// bounds() without arguments.
PyObject* reference_get_bound(PyObject* self, void* closure) {
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, true, bounds)) return nullptr;
    return PyFloat_FromDouble(to_user_units(bound_at(bounds, slot_of(closure))));
}

// Moves the reference and never stretches it: the opposite bound shifts by the same distance. With
// x bounds 10 and 30, setting `x_max` to 50 gives a distance of 50 - 30 = 20 along axis 0, and
// `x_min` becomes 40 - 10 = 30. The value is converted first, so a bad one fails before the extent
// is computed.
int reference_set_bound(PyObject* self, PyObject* value, void* closure) {
    const int index = slot_of(closure);
    int64_t target;
    if (!coordinate_from_python(value, placement_bound_names[index], target)) return -1;
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, true, bounds)) return -1;
    return shift_along(*reference, index % 2, __int128(target) - bound_at(bounds, index));
}

PyObject* reference_get_mid(PyObject* self, void* closure) {
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, true, bounds)) return nullptr;
    const auto axis = static_cast<size_t>(slot_of(closure));
    // Halved in floating point, so an odd sum keeps its half unit.
    const __int128 sum = __int128(bounds.min[axis]) + bounds.max[axis];
    return PyFloat_FromDouble(to_user_units(static_cast<double>(sum) * 0.5));
}

// Measures the distance from the truncated middle, not from the value the getter returns, because
// a translation is a whole number of integer units. With bounds 1 and 4 and a target of 10, the
// distance is 10 - 2 = 8; the bounds become 9 and 12, and the getter then reads 10.5.
int reference_set_mid(PyObject* self, PyObject* value, void* closure) {
    const int axis = slot_of(closure);
    int64_t target;
    if (!coordinate_from_python(value, placement_mid_names[axis], target)) return -1;
    const auto reference = core_of<Reference>(self);
    Bounds bounds{};
    if (!reference || !reference_extent(*reference, true, bounds)) return -1;
    return shift_along(*reference, axis, __int128(target) - truncated_middle(bounds)[static_cast<size_t>(axis)]);
}

// --- Placed ports and terminals

template <typename T, typename Convert>
PyObject* placed_list(const std::vector<std::shared_ptr<T>>& items, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    // PyList_SET_ITEM steals the reference and does not release an earlier entry, which suits a
    // list fresh from PyList_New whose slots are all still null. If a conversion fails midway,
    // PyRef drops the partly filled list, and Python accepts the null slots left in it.
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Adds one entry per name to an existing dict, so planar and 3D ports can go into the same one.
// PyDict_SetItem takes its own references, unlike PyList_SET_ITEM, so key and value stay owned by
// their PyRefs. After a false return the dict may hold some of the entries, and the callers
// discard it.
template <typename T, typename Convert>
bool placed_dict_into(PyObject* dict, const std::map<std::string, std::vector<std::shared_ptr<T>>>& items,
                      Convert convert) {
    for (const auto& [name, placed] : items) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(placed_list(placed, convert));
        if (!key || !value || PyDict_SetItem(dict, key.get(), value.get()) < 0) return false;
    }
    return true;
}

// The "z" format turns None into a null pointer, so None and an absent name both select the dict
// of all ports. An empty string is not null and is looked up as a name.
PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", nullptr};
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z:get_ports", const_cast<char**>(keywords), &port_name))
        return nullptr;
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    const Settings settings = current_settings();
    if (port_name) {
        const std::string name(port_name);
        std::vector<std::shared_ptr<Port>> ports;
        std::vector<std::shared_ptr<Port3D>> ports3d;
        if (!run_core([&](ErrorHandler& error) {
                ports = reference->get_ports(name, settings, error);
                // 3D ports are looked up only when no planar port answers to the name, so a list
                // from a lookup by name never mixes the two kinds. If neither lookup yields a port
                // and no error is raised, the result is an empty list.
                if (ports.empty()) ports3d = reference->get_ports_3d(name, error);
            }))
            return nullptr;
        if (!ports.empty()) return placed_list(ports, port_to_python);
        return placed_list(ports3d, port3d_to_python);
    }
    std::map<std::string, std::vector<std::shared_ptr<Port>>> ports;
    std::map<std::string, std::vector<std::shared_ptr<Port3D>>> ports3d;
    if (!run_core([&](ErrorHandler& error) {
            ports = reference->get_all_ports(settings, error);
            ports3d = reference->get_all_ports_3d(error);
        }))
        return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !placed_dict_into(dict.get(), ports, port_to_python) ||
        !placed_dict_into(dict.get(), ports3d, port3d_to_python))
        return nullptr;
    return dict.release();
}

// Follows the same two forms as get_ports, a list for one name or a dict for all, but has a single
// kind of object to collect and so needs no second lookup.
PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"terminal_name", nullptr};
    const char* terminal_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|z:get_terminals", const_cast<char**>(keywords),
                                     &terminal_name))
        return nullptr;
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    const Settings settings = current_settings();
    if (terminal_name) {
        const std::string name(terminal_name);
        std::vector<std::shared_ptr<Terminal>> terminals;
        if (!run_core([&](ErrorHandler& error) { terminals = reference->get_terminals(name, settings, error); }))
            return nullptr;
        return placed_list(terminals, terminal_to_python);
    }
    std::map<std::string, std::vector<std::shared_ptr<Terminal>>> terminals;
    if (!run_core([&](ErrorHandler& error) { terminals = reference->get_all_terminals(settings, error); }))
        return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !placed_dict_into(dict.get(), terminals, terminal_to_python)) return nullptr;
    return dict.release();
}

// reference[name]: planar ports, 3D ports, then terminals of that name, one
// per instance; the object itself when exactly one results.
PyObject* reference_subscript(PyObject* self, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return nullptr;
    // The name is built from pointer and size, so a null character inside the key stays part of
    // the name instead of ending it. The text belongs to `key`, and the copy makes the lookups
    // independent of it.
    const std::string name(text, static_cast<size_t>(size));
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;
    if (!run_core([&](ErrorHandler& error) {
            ports = reference->get_ports(name, settings, error);
            ports3d = reference->get_ports_3d(name, error);
            terminals = reference->get_terminals(name, settings, error);
        }))
        return nullptr;
    const size_t total = ports.size() + ports3d.size() + terminals.size();
    // With a total of one, exactly one of the three vectors has an element, so the first that is
    // not empty holds it and the last return needs no test.
    if (total == 1) {
        if (!ports.empty()) return port_to_python(ports[0]);
        if (!ports3d.empty()) return port3d_to_python(ports3d[0]);
        return terminal_to_python(terminals[0]);
    }
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Takes ownership of the new object. PyList_Append adds a reference of its own, so the PyRef
    // must still drop ours or each element would leak. A null item from a failed conversion is
    // caught before the append.
    auto append = [&](PyObject* item) {
        PyRef held = PyRef::steal(item);
        return held && PyList_Append(list.get(), held.get()) == 0;
    };
    for (const auto& port : ports)
        if (!append(port_to_python(port))) return nullptr;
    for (const auto& port : ports3d)
        if (!append(port3d_to_python(port))) return nullptr;
    for (const auto& terminal : terminals)
        if (!append(terminal_to_python(terminal))) return nullptr;
    return list.release();
}

// --- Placed structures and labels

// The layer argument: absent or None selects every layer (false in `one`);
// names resolve in the placed component's technology.
bool placed_layer(const Reference& reference, PyObject* value, bool& one, Layer& layer) {
    one = value && value != Py_None;
    if (!one) return true;
    PyRef technology;
    if (reference.component) {
        technology = PyRef::steal(component_technology_object(*reference.component));
        if (!technology) return false;
    }
    return layer_from_object_with_technology(value, technology.get(), "layer", true, layer);
}

// Narrows the Python depth to the 32 bits used by the core. All negative values become -1, so -7
// and -1 mean the same, and 0 stays 0. A depth of 5000000000, possible where long has 64 bits,
// becomes 2147483647; a plain cast would have changed it to an unrelated depth.
int32_t clamped_depth(long depth) {
    if (depth > INT32_MAX) return INT32_MAX;
    if (depth < 0) return -1;
    return static_cast<int32_t>(depth);
}

// The layer argument decides the shape of the result as well as its content: one layer gives a
// list, no layer gives a dict by layer. The layer is resolved before the core is asked for
// structures, so an unknown layer costs no traversal.
PyObject* reference_get_structures(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer", "depth", nullptr};
    PyObject* layer_arg = nullptr;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ol:get_structures", const_cast<char**>(keywords), &layer_arg,
                                     &depth))
        return nullptr;
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    bool one;
    Layer layer;
    if (!placed_layer(*reference, layer_arg, one, layer)) return nullptr;
    const Settings settings = current_settings();
    const ComponentNameSet skip;
    if (one) {
        std::vector<std::shared_ptr<Structure>> structures;
        if (!run_core([&](ErrorHandler& error) {
                reference->get_structures(structures, layer, clamped_depth(depth), skip, settings, error);
            }))
            return nullptr;
        return structure_list_to_python(std::move(structures));
    }
    StructureMap structures;
    if (!run_core([&](ErrorHandler& error) {
            reference->get_all_structures(structures, clamped_depth(depth), skip, settings, error);
        }))
        return nullptr;
    return structure_map_to_python(std::move(structures));
}

// Mirrors get_structures in its arguments and in its two result forms; the label calls of the core
// take no settings, so none are read here.
PyObject* reference_get_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer", "depth", nullptr};
    PyObject* layer_arg = nullptr;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ol:get_labels", const_cast<char**>(keywords), &layer_arg,
                                     &depth))
        return nullptr;
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    bool one;
    Layer layer;
    if (!placed_layer(*reference, layer_arg, one, layer)) return nullptr;
    const ComponentNameSet skip;
    if (one) {
        std::vector<std::shared_ptr<Label>> labels;
        if (!run_core([&](ErrorHandler& error) {
                reference->get_labels(labels, layer, clamped_depth(depth), skip, error);
            }))
            return nullptr;
        return label_list_to_python(std::move(labels));
    }
    LabelMap labels;
    if (!run_core([&](ErrorHandler& error) { reference->get_all_labels(labels, clamped_depth(depth), skip, error); }))
        return nullptr;
    return label_map_to_python(std::move(labels));
}

// --- Single instances and the flattened instance

PyObject* reference_get_repetition(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"repetition_index", nullptr};
    long long index = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|L:get_repetition", const_cast<char**>(keywords), &index))
        return nullptr;
    const auto held = core_of<Reference>(self);
    if (!held) return nullptr;
    // Each instance's update dicts are built in Python, whose code (a
    // finaliser) may change the reference: the instances come from a copy,
    // with its own record of the dicts (a setter changes the shared record
    // in place), so that every instance is built from the same ones.
    std::optional<Reference> reference;
    if (!guarded([&] {
            reference.emplace(*held);
            // Inside this condition `kwargs` is the stored record and hides the function's
            // argument of that name. When there is no record, or it is of another type, the copy
            // keeps the pointer it was copied with.
            if (auto kwargs = dynamic_cast<const PyUpdateKwargs*>(reference->update_kwargs.get()))
                reference->update_kwargs = std::make_shared<PyUpdateKwargs>(kwargs->slots);
        }))
        return nullptr;
    if (index >= 0) {
        std::shared_ptr<Reference> single;
        if (!run_core([&](ErrorHandler& error) { single = reference->get_repetition(uint64_t(index), error); }))
            return nullptr;
        return reference_to_python(single);
    }
    std::vector<Reference> all;
    // Listing every instance of a huge array fails here as a MemoryError.
    if (!guarded([&] { all = reference->get_repetitions(); })) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < all.size(); ++i) {
        std::shared_ptr<Reference> held;
        // Each element is moved out exactly once, and `all` is not read for it again. The
        // allocation can throw, hence the guard; `held` here is the single instance and hides the
        // outer reference of the same name.
        if (!guarded([&] { held = std::make_shared<Reference>(std::move(all[i])); })) return nullptr;
        PyObject* item = reference_to_python(held);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "repetition_index", nullptr};
    const char* name = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|L:transformed_component", const_cast<char**>(keywords), &name,
                                     &index))
        return nullptr;
    // Refused here because the cast to uint64_t below would turn -1 into 2^64 - 1. In
    // get_repetition a negative index means every instance, but one flattened component needs one
    // instance.
    if (index < 0) {
        PyErr_SetString(PyExc_ValueError, "'repetition_index' cannot be negative.");
        return nullptr;
    }
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    const Settings settings = current_settings();
    std::shared_ptr<Component> result;
    if (!run_core([&](ErrorHandler& error) {
            result = reference->transformed_component(name, uint64_t(index), settings, error);
        }))
        return nullptr;
    // The core can return null without reporting an error. Passing that on as a null result with
    // no exception set would make Python raise a SystemError, so an exception is set first.
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Reference is missing a component.");
        return nullptr;
    }
    return component_to_python(result);
}

// The first line and the "--" after it follow CPython's signature convention: they become the
// method's text signature and are left out of `__doc__`. Keep them in step with the keyword list
// in reference_connect.
constexpr const char* connect_doc =
    "connect(self, port_name, to_port, repetition_index=0)\n--\n\n"
    "Move, turn and, where the port profiles ask for it, mirror this reference\n"
    "so that one of its ports meets another port, facing it.\n\n"
    "Args:\n"
    "    port_name (str): Port of the placed component.\n"
    "    to_port (Port): Port to meet.\n"
    "    repetition_index (int): Array instance whose port is connected.\n\n"
    "Returns:\n    Reference: This reference.\n\n"
    "The array spacing stays in the parent's frame: only the chosen\n"
    "instance's port is guaranteed to meet the target.";

constexpr const char* extent_note =
    "Args:\n    include_labels (bool): Whether labels count.\n\n";

}  // namespace

std::vector<PyMethodDef> reference_placement_methods() {
    // PyMethodDef stores only the pointer to its text, and Python reads it for as long as the
    // method exists. These four texts are joined at run time, so they are static strings; a local
    // string would leave the table pointing at freed memory.
    static const std::string bounds_doc = std::string("bounds(self, include_labels=True)\n--\n\n"
                                                      "Bounding box of every placed instance.\n\n") +
                                          extent_note + "Returns:\n    tuple[ndarray, ndarray]: Lower and upper corners.";
    static const std::string center_doc = std::string("center(self, include_labels=True)\n--\n\n"
                                                      "Center of the bounding box.\n\n") +
                                          extent_note + "Returns:\n    ndarray: (x, y).";
    static const std::string size_doc = std::string("size(self, include_labels=True)\n--\n\n"
                                                    "Size of the bounding box.\n\n") +
                                        extent_note + "Returns:\n    ndarray: (width, height).";
    static const std::string hull_doc = std::string("convex_hull(self, include_labels=True)\n--\n\n"
                                                    "Convex hull of every placed instance.\n\n") +
                                        extent_note + "Returns:\n    ndarray: Hull vertices, shape (N, 2).";
    // Both flags belong to functions that take self, args and kwargs, as every function listed
    // with them below does. method_cast hides the signature from the compiler, so a function
    // without kwargs must not be given these flags.
    constexpr int flags = METH_VARARGS | METH_KEYWORDS;
    std::vector<PyMethodDef> methods = transform_methods<ReferenceTransforms>();
    // The list names its element type because a bare braced list gives the loop nothing to deduce
    // PyMethodDef from. The entries follow those of transform_methods, and no null entry is
    // appended here, though a CPython method table must end with one.
    for (const PyMethodDef& method : std::initializer_list<PyMethodDef>{
             {"connect", method_cast(reference_connect), flags, connect_doc},
             {"bounds", method_cast(reference_bounds), flags, bounds_doc.c_str()},
             {"center", method_cast(reference_center), flags, center_doc.c_str()},
             {"size", method_cast(reference_size), flags, size_doc.c_str()},
             {"convex_hull", method_cast(reference_convex_hull), flags, hull_doc.c_str()},
             {"get_ports", method_cast(reference_get_ports), flags,
              "get_ports(self, port_name=None)\n--\n\n"
              "Ports of the placed component as each instance places them.\n\n"
              "Args:\n    port_name (str | None): Port to look up; None for all.\n\n"
              "Returns:\n    list | dict: One port per instance, in instance order,\n"
              "    or a dict from port name to such lists."},
             {"get_terminals", method_cast(reference_get_terminals), flags,
              "get_terminals(self, terminal_name=None)\n--\n\n"
              "Terminals of the placed component as each instance places them.\n\n"
              "Args:\n    terminal_name (str | None): Terminal to look up; None for all.\n\n"
              "Returns:\n    list | dict: One terminal per instance, in instance order,\n"
              "    or a dict from terminal name to such lists."},
             {"get_structures", method_cast(reference_get_structures), flags,
              "get_structures(self, layer=None, depth=-1)\n--\n\n"
              "Structures of the placed component in the parent's frame.\n\n"
              "Args:\n"
              "    layer (str | tuple[int, int] | None): Layer, or its name in the\n"
              "      placed component's technology; None for every layer.\n"
              "    depth (int): Levels of references followed; negative: all.\n\n"
              "Returns:\n    list | dict: Copies, one per structure and instance, or a\n"
              "    dict from (layer, datatype) to such lists."},
             {"get_labels", method_cast(reference_get_labels), flags,
              "get_labels(self, layer=None, depth=-1)\n--\n\n"
              "Labels of the placed component in the parent's frame.\n\n"
              "Args:\n"
              "    layer (str | tuple[int, int] | None): Layer, or its name in the\n"
              "      placed component's technology; None for every layer.\n"
              "    depth (int): Levels of references followed; negative: all.\n\n"
              "Returns:\n    list | dict: Copies, one per label and instance, or a\n"
              "    dict from (layer, datatype) to such lists."},
             {"get_repetition", method_cast(reference_get_repetition), flags,
              "get_repetition(self, repetition_index=-1)\n--\n\n"
              "Single-instance references of this array.\n\n"
              "Args:\n    repetition_index (int): Instance; negative for every instance.\n\n"
              "Returns:\n    Reference | list[Reference]: The instance's reference, with the\n"
              "    update dictionaries specialised to it, or all of them in order."},
             {"transformed_component", method_cast(reference_transformed_component), flags,
              "transformed_component(self, name, repetition_index=0)\n--\n\n"
              "New component holding what one instance places, in the parent's frame.\n\n"
              "Args:\n    name (str): Name of the new component.\n"
              "    repetition_index (int): Instance to flatten.\n\n"
              "Returns:\n    Component: Structures, labels, ports and references moved into\n"
              "    place, models shared; no terminals."},
             add_gds_property_method<Reference>(),
         })
        methods.push_back(method);
    return methods;
}

std::vector<PyGetSetDef> reference_placement_getset() {
    // The closure field is a plain void pointer, so const has to be cast away; slot_of only reads
    // through it. For the last two entries the slot is the axis and also indexes
    // placement_mid_names, so it must be 0 or 1.
    auto slot = [](int index) { return const_cast<int*>(&placement_slots[index]); };
    return {
        {"x_min", reference_get_bound, reference_set_bound, "float: Lower bound in the x axis.", slot(0)},
        {"y_min", reference_get_bound, reference_set_bound, "float: Lower bound in the y axis.", slot(1)},
        {"x_max", reference_get_bound, reference_set_bound, "float: Upper bound in the x axis.", slot(2)},
        {"y_max", reference_get_bound, reference_set_bound, "float: Upper bound in the y axis.", slot(3)},
        {"x_mid", reference_get_mid, reference_set_mid, "float: Bounding box center in the x axis.", slot(0)},
        {"y_mid", reference_get_mid, reference_set_mid, "float: Bounding box center in the y axis.", slot(1)},
    };
}

// The slots are length, subscript and assignment. Only the subscript is filled, so this mapping
// offers `reference[name]` for reading but neither a length nor item assignment or deletion.
PyMappingMethods reference_placement_mapping = {nullptr, reference_subscript, nullptr};

}  // namespace zelk::python
