// Read-only measures of a component tree: gathered structures and labels,
// bounds, centre, size, convex hull, slice profile and the layers in use.
#include "object/CoreCall.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "object/FastCall.hpp"
#include "technology/PortSpecObject.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Answers read-only questions about a component tree for Python, leaving the geometry itself to
// the core. Each method parses its arguments, takes the core component out of the Python object,
// calls the core inside run_core or guarded, and turns the result into Python objects. A false or
// null return along this path means a Python error is set. Structure and label queries share one
// parser and one query record, while bounds, centre and size share one measuring helper. Nothing
// is kept between calls: filters, memos and results are locals. component_geometry_methods hands
// the methods over as a table.
constexpr const char* layers_message = "Argument 'layers' must be an iterable of layers or None.";

// A layer argument; names need the component's technology.
bool component_layer(const Component& component, PyObject* value, const char* name, Layer& out) {
    // Stays empty for a layer that is not a string, in which case None is passed below as the
    // technology. When filled, it keeps the technology object alive until the conversion has
    // returned.
    PyRef technology;
    if (PyUnicode_Check(value)) {
        technology = PyRef::steal(component_technology_object(component));
        if (!technology) return false;
    }
    return layer_from_object_with_technology(value, technology ? technology.get() : Py_None, name, true, out);
}

// The core's depth is 32 bits; anything negative means no limit.
int32_t core_depth(long depth) {
    if (depth < 0) return -1;
    // Clamped before the cast. Where long has 64 bits, a depth of 3000000000 becomes 2147483647; a
    // bare cast would give -1294967296, and a negative depth would lift the limit instead of
    // setting a very high one.
    return depth > INT32_MAX ? INT32_MAX : static_cast<int32_t>(depth);
}

// Collects names only, so passing a component or passing its name has the same effect. An omitted
// argument arrives as null and leaves the set empty. None is not treated as omitted: it cannot be
// iterated and ends in the error below. Inserting can throw, which is why the caller runs this
// inside guarded.
bool skip_set_from_python(PyObject* value, ComponentNameSet& out) {
    if (!value) return true;
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError,
                               "Argument 'skip_components' must be an iterable of components or names.");
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (is_component(item.get())) {
            const auto skipped = core_of<Component>(item.get());
            if (!skipped) return false;
            out.insert(skipped->name);
        } else if (PyUnicode_Check(item.get())) {
            // The explicit size keeps the whole name, even when it contains a null character. The
            // text belongs to the Python string, so it is copied into the set before the item is
            // released.
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
            if (!text) return false;
            out.emplace(text, static_cast<size_t>(size));
        } else {
            PyErr_SetString(PyExc_TypeError, "All 'skip_components' items must be a Component instance or a string.");
            return false;
        }
    }
    // PyIter_Next returns null both at the end of the iteration and when the iterator raises. Only
    // the pending error tells the two apart; without this test a failing generator would pass for
    // a short, complete list.
    return !PyErr_Occurred();
}

// None leaves `use` false (every layer).
bool layer_filter_from_python(const Component& component, PyObject* value, LayerFilter& out, bool& use) {
    // The flag is separate from the content because an empty iterable is still a filter. With
    // layers=None the callers pass the core a null pointer, with layers=[] a pointer to an empty
    // filter.
    use = value && value != Py_None;
    if (!use) return true;
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "%s", layers_message);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        Layer layer{};
        if (!component_layer(component, item.get(), "", layer)) {
            // Running out of memory is reported as it is. Any other failure, whatever its type, is
            // replaced by one RuntimeError, so callers see the same exception for every bad item.
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            PyErr_SetString(PyExc_RuntimeError, layer_item_message);
            return false;
        }
        out.insert(layer);
    }
    // As with the skipped names, the loop also ends when the iterator raises, so a pending error
    // has to turn the result into a failure.
    return !PyErr_Occurred();
}

// Parsed arguments of one structure or label query. It owns a share of the component, so the core
// object outlives the call even if Python code drops its own reference. The layer has a meaning
// only when single_layer is true, and a depth of -1 means no limit.
struct TreeQuery {
    std::shared_ptr<Component> component;
    bool single_layer = false;
    Layer layer{};
    int32_t depth = -1;
    ComponentNameSet skip;
};

// The shared arguments of get_structures and get_labels.
bool parse_tree_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, TreeQuery& query) {
    // The order must match the format string, which each caller supplies so that parsing errors
    // carry its own method name. All three arguments are optional, and those left out keep the
    // initial values set below.
    static const char* keywords[] = {"layer", "depth", "skip_components", nullptr};
    PyObject* layer_arg = nullptr;
    PyObject* skip_arg = nullptr;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &layer_arg, &depth,
                                     &skip_arg))
        return false;
    if (!core_of<Component>(self)) return false;
    // Held: converting the arguments runs Python code.
    query.component = as_core_object<Component>(self)->core;
    query.depth = core_depth(depth);
    // An omitted layer and an explicit None both ask for every layer, which also changes the shape
    // of the answer from a list to a dictionary.
    query.single_layer = layer_arg && layer_arg != Py_None;
    if (query.single_layer && !component_layer(*query.component, layer_arg, "layer", query.layer)) return false;
    // The skipped names are converted last, so an error in the layer is the one reported when both
    // arguments are bad.
    return guarded([&] { return skip_set_from_python(skip_arg, query.skip); });
}

// Chooses between two core calls by whether a layer was given: one fills a flat vector, the other
// a map grouped by layer. Both receive the same depth and skipped names. The result is moved to
// Python only after the core call has succeeded, so a partly filled container is dropped on error.
PyObject* component_get_structures_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    TreeQuery query;
    if (!parse_tree_query(self, args, kwargs, "|OlO:get_structures", query)) return nullptr;
    // Read after parsing, when the Python code that the argument conversion may run has already
    // finished. The core call then works with this one copy from start to end.
    const Settings settings = current_settings();
    if (query.single_layer) {
        std::vector<std::shared_ptr<Structure>> found;
        if (!run_core([&](ErrorHandler& error) {
                query.component->get_structures(found, query.layer, query.depth, query.skip, settings, error);
            }))
            return nullptr;
        return structure_list_to_python(std::move(found));
    }
    StructureMap found;
    if (!run_core([&](ErrorHandler& error) {
            query.component->get_structures_by_layer(found, query.depth, query.skip, settings, error);
        }))
        return nullptr;
    return structure_map_to_python(std::move(found));
}

// Follows the same two branches as the structure query and shares its parser, but the core calls
// for labels take no settings.
PyObject* component_get_labels_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    TreeQuery query;
    if (!parse_tree_query(self, args, kwargs, "|OlO:get_labels", query)) return nullptr;
    if (query.single_layer) {
        std::vector<std::shared_ptr<Label>> found;
        if (!run_core([&](ErrorHandler& error) {
                query.component->get_labels(found, query.layer, query.depth, query.skip, error);
            }))
            return nullptr;
        return label_list_to_python(std::move(found));
    }
    LabelMap found;
    if (!run_core([&](ErrorHandler& error) {
            query.component->get_labels_by_layer(found, query.depth, query.skip, error);
        }))
        return nullptr;
    return label_map_to_python(std::move(found));
}

// Bounds in database units; false with the Python error.
bool measured_bounds(const Component& component, bool include_ports, bool include_labels,
                     const LayerFilter* layers, Bounds& out) {
    const Settings settings = current_settings();
    // Both memos start empty and end with this call. The component can be changed between calls,
    // so a stored result could not simply be reused by the next one.
    BoundsMemo memo;
    HullMemo hull_memo;
    // When this returns false the output must not be used; the callers test the result before they
    // read the corners.
    return run_core([&](ErrorHandler& error) {
        out = component.grid_bounds(include_ports, include_labels, layers, memo, hull_memo, settings, error);
    });
}

// The full form of bounds, reached through component_bounds_fast whenever an argument is given.
PyObject* component_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_ports", "include_labels", "layers", nullptr};
    // These are int rather than bool because the "p" format writes a whole int. The value 1 is the
    // default for an omitted flag.
    int include_ports = 1, include_labels = 1;
    PyObject* layers_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppO:bounds", const_cast<char**>(keywords), &include_ports,
                                     &include_labels, &layers_arg))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    // Own share of the component, taken before the layers are read: iterating over them can run
    // Python code that releases other references.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    LayerFilter filter;
    bool use_filter = false;
    if (!guarded([&] { return layer_filter_from_python(*component, layers_arg, filter, use_filter); }))
        return nullptr;
    Bounds bounds{};
    // The filter is passed by address and lives in this frame, which is long enough because the
    // core uses it during the call.
    if (!measured_bounds(*component, include_ports, include_labels, use_filter ? &filter : nullptr, bounds))
        return nullptr;
    return bounds_to_python(bounds);
}

// bounds() without arguments, the usual call, skips the argument parser.
PyObject* component_bounds_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Any keyword leads to the parser, even one that repeats a default such as include_ports=True.
    // An empty keyword tuple counts as no keywords.
    if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0))
        return call_with_tuple(self, args, nargs, kwnames, component_bounds);
    const auto component = core_of<Component>(self);
    Bounds bounds{};
    // These constants repeat the defaults of component_bounds: ports and labels counted, no layer
    // filter. A default changed there has to change here too, or bounds() and
    // bounds(include_ports=True) would disagree.
    if (!component || !measured_bounds(*component, true, true, nullptr, bounds)) return nullptr;
    return bounds_to_python(bounds);
}

// Both flags must hold their defaults on entry, since the parser leaves the variables of omitted
// arguments untouched.
bool parse_box_flags(PyObject* args, PyObject* kwargs, const char* format, int& include_ports,
                     int& include_labels) {
    static const char* keywords[] = {"include_ports", "include_labels", nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &include_ports,
                                       &include_labels);
}

// Takes the midpoint of the same box that bounds reports for these flags, without a layer filter.
PyObject* component_center(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_ports = 1, include_labels = 1;
    if (!parse_box_flags(args, kwargs, "|pp:center", include_ports, include_labels)) return nullptr;
    const auto component = core_of<Component>(self);
    Bounds bounds{};
    if (!component || !measured_bounds(*component, include_ports, include_labels, nullptr, bounds)) return nullptr;
    // Truncated toward zero in database units, without overflow.
    Point middle;
    // Corners at -5 and 2 add up to -3 and give -1, not -2. The midpoint lies between the two
    // corners, so narrowing it back to 64 bits loses nothing.
    for (int i = 0; i < 2; ++i)
        middle[i] = static_cast<int64_t>((static_cast<__int128>(bounds.min[i]) + bounds.max[i]) / 2);
    return point_to_numpy(middle);
}

// Unlike the centre, the extents are computed in floating point and scaled to user units here.
// Each corner is converted to double before the subtraction, because subtracting the integers
// first could overflow.
PyObject* component_size(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_ports = 1, include_labels = 1;
    if (!parse_box_flags(args, kwargs, "|pp:size", include_ports, include_labels)) return nullptr;
    const auto component = core_of<Component>(self);
    Bounds bounds{};
    if (!component || !measured_bounds(*component, include_ports, include_labels, nullptr, bounds)) return nullptr;
    // A span can exceed the 64-bit range; it is exact in double up to rounding.
    return vector2_to_numpy({to_user_units(static_cast<double>(bounds.max[0]) - static_cast<double>(bounds.min[0])),
                             to_user_units(static_cast<double>(bounds.max[1]) - static_cast<double>(bounds.min[1]))});
}

// Reads the layers by the same rules as bounds, so None and an empty iterable differ here too.
// There is no flag for ports.
PyObject* component_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_labels", "layers", nullptr};
    int include_labels = 1;
    PyObject* layers_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pO:convex_hull", const_cast<char**>(keywords), &include_labels,
                                     &layers_arg))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    LayerFilter filter;
    bool use_filter = false;
    if (!guarded([&] { return layer_filter_from_python(*component, layers_arg, filter, use_filter); }))
        return nullptr;
    const Settings settings = current_settings();
    // Lives for one call only, like the memos behind bounds.
    HullMemo memo;
    Contour hull;
    if (!run_core([&](ErrorHandler& error) {
            hull = component->convex_hull(include_labels, use_filter ? &filter : nullptr, memo, settings, error);
        }))
        return nullptr;
    return contour_to_numpy(hull);
}

// Validates in a fixed order: axis, component, centre, then length. The centre has to come before
// the length, because the default length is worked out from it.
PyObject* component_slice_profile(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis", "center", "length", "depth", nullptr};
    const char* axis_text = nullptr;
    PyObject* center_arg = nullptr;
    // Starts as None instead of null, so one comparison below covers both an omitted length and an
    // explicit None.
    PyObject* length_arg = Py_None;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|Ol:slice_profile", const_cast<char**>(keywords), &axis_text,
                                     &center_arg, &length_arg, &depth))
        return nullptr;
    const std::string_view axis(axis_text);
    // The match is exact: "X" or "xy" raises ValueError before the component or the centre is
    // looked at.
    if (axis != "x" && axis != "y") {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be one of 'x' or 'y'.");
        return nullptr;
    }
    const int32_t axis_index = axis == "x" ? 0 : 1;
    if (!core_of<Component>(self)) return nullptr;
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    Point center;
    if (!point_from_python(center_arg, "center", true, center)) return nullptr;
    int64_t length = 0;
    if (length_arg == Py_None) {
        // The whole coordinate range on both sides of the centre.
        const int64_t along = center[1 - axis_index];
        // Taking off the distance from the origin keeps centre plus length within 64 bits. A
        // centre at 10 gives the maximum minus 10, and so does one at -10, where the centre minus
        // the length is then the negated maximum.
        length = std::numeric_limits<int64_t>::max() - (along < 0 ? -along : along);
    } else {
        const double value = PyFloat_AsDouble(length_arg);
        // A result of -1.0 is also what a failed conversion returns, so the pending error decides
        // whether the number is real.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_units(value, "length", length)) return nullptr;
    }
    const Settings settings = current_settings();
    std::vector<ProfileEntry> profile;
    if (!run_core([&](ErrorHandler& error) {
            profile = component->slice_profile(axis_index, center, length, core_depth(depth), settings, error);
        }))
        return nullptr;
    // The list is created at its final size with empty slots. If building an item fails, the PyRef
    // releases the list together with the items already stored, and the empty slots are allowed
    // for.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(profile.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < profile.size(); ++i) {
        PyObject* item = path_profile_tuple({profile[i].width, profile[i].offset, profile[i].layer});
        if (!item) return nullptr;
        // Takes over the reference to the item, so it must not be released here as well.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Has two sources. With dependencies the core gathers the layers; without them, the keys of this
// component's own structure and label maps are enough. A layer used by both structures and labels
// appears once, because the result is a set.
PyObject* component_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_dependencies", "include_structures", "include_labels", nullptr};
    int include_dependencies = 0, include_structures = 1, include_labels = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppp:layers", const_cast<char**>(keywords),
                                     &include_dependencies, &include_structures, &include_labels))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::unordered_set<Layer> layers;
    if (!guarded([&] {
            if (include_dependencies) {
                layers = component->layers(include_structures, include_labels);
                // Leaves only the lambda; the conversion to a Python set after it still runs.
                return;
            }
            // Works from the map keys alone and does not look at the entries behind them. With
            // both flags off the result is an empty set.
            if (include_structures)
                for (const auto& entry : component->structures) layers.insert(entry.first);
            if (include_labels)
                for (const auto& entry : component->labels) layers.insert(entry.first);
        }))
        return nullptr;
    return layer_set_to_python(layers);
}

}  // namespace

// Each flag set must agree with the signature of its function, since method_cast hides a mismatch
// from the compiler. Only bounds uses the fast call convention. The first line of each text up to
// the "--" marker is what Python reads as the signature, so it has to be kept in step with the
// keywords and defaults in the code. No null entry ends the list.
std::vector<PyMethodDef> component_geometry_methods() {
    return {
        {"get_structures", method_cast(component_get_structures_query), METH_VARARGS | METH_KEYWORDS,
         "get_structures(self, layer=None, depth=-1, skip_components=())\n--\n\n"
         "Copies of the structures of this component and of the components it\n"
         "places, in this component's coordinates. A tree that expands to more\n"
         "than 16777216 structures raises MemoryError before any is copied.\n\n"
         "Args:\n"
         "    layer (str | tuple[int, int] | None): Only this layer; None gathers\n"
         "      every layer.\n"
         "    depth (int): Reference levels to descend; 0 gives this component's\n"
         "      own structures, a negative depth has no limit.\n"
         "    skip_components (Iterable[Component | str]): Components (by name)\n"
         "      whose own structures are left out; what they place still counts.\n\n"
         "Returns:\n"
         "    list | dict: A list for one layer, else {(layer, datatype): [...]}."},
        {"get_labels", method_cast(component_get_labels_query), METH_VARARGS | METH_KEYWORDS,
         "get_labels(self, layer=None, depth=-1, skip_components=())\n--\n\n"
         "Copies of the labels of this component and of the components it\n"
         "places, in this component's coordinates; arguments and the limit as\n"
         "in get_structures.\n\n"
         "Returns:\n"
         "    list | dict: A list for one layer, else {(layer, datatype): [...]}."},
        {"bounds", method_cast(component_bounds_fast), METH_FASTCALL | METH_KEYWORDS,
         "bounds(self, include_ports=True, include_labels=True, layers=None)\n--\n\n"
         "Bounding box of the component tree.\n\n"
         "Args:\n"
         "    include_ports (bool): Count this component's ports and terminals.\n"
         "    include_labels (bool): Count label origins.\n"
         "    layers (Iterable | None): Only these layers; None for all.\n\n"
         "Returns:\n"
         "    tuple[ndarray, ndarray]: Minimum and maximum corners; zeros when\n"
         "    nothing counts."},
        {"center", method_cast(component_center), METH_VARARGS | METH_KEYWORDS,
         "center(self, include_ports=True, include_labels=True)\n--\n\n"
         "Centre of the bounding box, on the database grid.\n\n"
         "Returns:\n    ndarray: (x, y)."},
        {"size", method_cast(component_size), METH_VARARGS | METH_KEYWORDS,
         "size(self, include_ports=True, include_labels=True)\n--\n\n"
         "Width and height of the bounding box.\n\n"
         "Returns:\n    ndarray: (width, height)."},
        {"convex_hull", method_cast(component_convex_hull), METH_VARARGS | METH_KEYWORDS,
         "convex_hull(self, include_labels=True, layers=None)\n--\n\n"
         "Convex hull of the component tree.\n\n"
         "Args:\n"
         "    include_labels (bool): Count label origins.\n"
         "    layers (Iterable | None): Only these layers; None for all.\n\n"
         "Returns:\n    ndarray: Hull vertices, shape (n, 2)."},
        {"slice_profile", method_cast(component_slice_profile), METH_VARARGS | METH_KEYWORDS,
         "slice_profile(self, axis, center, length=None, depth=-1)\n--\n\n"
         "Cross-section of the structures along a line segment.\n\n"
         "Args:\n"
         "    axis (str): 'x' cuts along the line x = center[0] and measures\n"
         "      along y; 'y' the other way round.\n"
         "    center (Sequence[float] | complex): Centre of the segment.\n"
         "    length (float | None): Segment length; None for no limit.\n"
         "    depth (int): Reference levels to descend (negative: no limit).\n\n"
         "Returns:\n"
         "    list[tuple[float, float, tuple[int, int]]]: (width, offset, layer)\n"
         "    per crossing, offsets from the centre, in layer order."},
        {"layers", method_cast(component_layers), METH_VARARGS | METH_KEYWORDS,
         "layers(self, include_dependencies=False, include_structures=True, include_labels=True)\n--\n\n"
         "Layers in use.\n\n"
         "Args:\n"
         "    include_dependencies (bool): Also the layers of placed components.\n"
         "    include_structures (bool): Layers of structures.\n"
         "    include_labels (bool): Layers of labels.\n\n"
         "Returns:\n    set[tuple[int, int]]"},
    };
}

}  // namespace zelk::python
