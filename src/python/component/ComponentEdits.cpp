// Bulk edits of a component: flattening, clipping to a box and the layer
// remapping and filtering of structures and labels.
#include "object/CoreCall.hpp"

#include <unordered_map>
#include <unordered_set>

#include "component/ComponentObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"

namespace zelk::python {

using zelk::Component;

namespace {


// The component held for the call: converting arguments runs Python code
// that may re-initialise `self`. Null with the Python error.
std::shared_ptr<Component> held_component(PyObject* self) {
    // The test comes before the copy so that an object without a core yields null here, and
    // callers only need to check the returned pointer.
    if (!core_of<Component>(self)) return nullptr;
    return as_core_object<Component>(self)->core;
}

// Layer arguments resolve names in the component's technology, fetched once
// and only when a name turns up.
class LayerReader {
public:
    // Stores a reference and no ownership, so the component must outlive the reader. The callers
    // ensure this by creating it from the pointer that held_component returned.
    explicit LayerReader(const Component& component) : component_(component) {}

    // For a mix such as (1, 0), "a", "b", the tuple is read with None as technology, "a" triggers
    // the fetch and "b" reuses it. If the fetch fails, the Python error stays set and nothing is
    // cached.
    bool read(PyObject* value, const char* name, Layer& out) {
        if (PyUnicode_Check(value) && !technology_) {
            technology_ = PyRef::steal(component_technology_object(component_));
            if (!technology_) return false;
        }
        return layer_from_object_with_technology(value, technology_ ? technology_.get() : Py_None, name, true, out);
    }

private:
    const Component& component_;
    // Null until the first layer name is read, then owned until the reader goes out of scope.
    PyRef technology_;
};

// The lambda works on the held pointer rather than on `self`, while core_call gets `self` as the
// Python object of the call.
PyObject* component_flatten(PyObject* self, PyObject*) {
    std::shared_ptr<Component> component = held_component(self);
    if (!component) return nullptr;
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) { component->flatten(settings, error); });
}

// Builds the complete box before touching the component, so a bad argument leaves the geometry
// unchanged.
PyObject* component_set_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bounds", nullptr};
    PyObject* bounds_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_bounds", const_cast<char**>(keywords), &bounds_arg))
        return nullptr;
    // Fetched before the points are parsed, because parsing runs Python code that could swap the
    // core of `self`.
    std::shared_ptr<Component> component = held_component(self);
    if (!component) return nullptr;
    const std::vector<Vec2> points = parse_point_vector(bounds_arg, "bounds", true);
    // An empty vector could be either a failed parse or an empty argument; the pending Python
    // error decides, and must be looked at before the count.
    if (PyErr_Occurred()) return nullptr;
    if (points.size() != 2) {
        PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.", points.size());
        return nullptr;
    }
    // Both corners are converted to integers first, so min and max are chosen from the rounded
    // coordinates that the core will use.
    Point corners[2];
    for (int i = 0; i < 2; ++i)
        if (!to_database_units(points[i], "bounds", corners[i])) return nullptr;
    Bounds box;
    // Sorting each axis on its own accepts any two opposite corners: (4, 1) and (0, 3) give min
    // (0, 1) and max (4, 3).
    for (int i = 0; i < 2; ++i) {
        box.min[i] = std::min(corners[0][i], corners[1][i]);
        box.max[i] = std::max(corners[0][i], corners[1][i]);
    }
    const Settings settings = current_settings();
    return core_call(self, [&](ErrorHandler& error) { component->set_bounds(box, settings, error); });
}

using RemapCall = void (Component::*)(const std::unordered_map<Layer, Layer>&, bool, ErrorHandler&);

// Shared body of the two remap methods. `call` picks the member function to run, and `format` must
// describe the same two arguments for both, differing only in the function name that Python shows
// in its error messages.
PyObject* remap(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, RemapCall call) {
    static const char* keywords[] = {"layer_map", "include_dependencies", nullptr};
    PyObject* map_arg = nullptr;
    int include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &map_arg,
                                     &include_dependencies))
        return nullptr;
    // Dictionaries and their subclasses pass; other mapping types are refused, since PyDict_Items
    // below works on dictionaries only.
    if (!PyDict_Check(map_arg)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_map' must be a dictionary.");
        return nullptr;
    }
    std::shared_ptr<Component> component = held_component(self);
    if (!component) return nullptr;
    // The pairs as they are now: converting a key or value runs Python code
    // that may change the dictionary.
    PyRef items = PyRef::steal(PyDict_Items(map_arg));
    if (!items) return nullptr;
    LayerReader reader(*component);
    std::unordered_map<Layer, Layer> map;
    const bool ok = guarded([&] {
        // PyDict_Items builds a list of two-element tuples, which is why the unchecked access
        // macros fit here. The pairs are borrowed from `items`, which holds them for the whole
        // loop.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Layer from{}, to{};
            // The key is read before the value, and the first failure ends the loop with the
            // converter's own error left in place.
            if (!reader.read(PyTuple_GET_ITEM(pair, 0), "layer_map keys", from) ||
                !reader.read(PyTuple_GET_ITEM(pair, 1), "layer_map[...]", to))
                return false;
            // Different keys can name the same layer. If "a" stands for (1, 0), the map {"a": (2,
            // 0), (1, 0): (3, 0)} ends up sending (1, 0) to (3, 0), because the later entry of the
            // dictionary overwrites the earlier one.
            map[from] = to;
        }
        return true;
    });
    if (!ok) return nullptr;
    // The component is modified only here, once every pair has been converted, so an invalid entry
    // cannot leave the layers half remapped.
    return core_call(self, [&](ErrorHandler& error) { ((*component).*call)(map, include_dependencies, error); });
}

// The vertical bar in the format makes include_dependencies optional, with 0 as its default in
// remap.
PyObject* component_remap_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, "O|p:remap_layers", &Component::remap_layers);
}

PyObject* component_remap_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, "O|p:remap_label_layers", &Component::remap_label_layers);
}

using FilterCall = void (Component::*)(const std::unordered_set<Layer>&, bool, bool, ErrorHandler&);

// Shared body of the two filter methods, arranged like remap. The format places `keep` before the
// vertical bar, so the caller has to state it and its initial 0 never acts as a default.
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, FilterCall call) {
    static const char* keywords[] = {"layers", "keep", "include_dependencies", nullptr};
    PyObject* layers_arg = nullptr;
    int keep = 0, include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &layers_arg, &keep,
                                     &include_dependencies))
        return nullptr;
    std::shared_ptr<Component> component = held_component(self);
    if (!component) return nullptr;
    // The component is already held at this point, because asking for the iterator may run the
    // caller's __iter__.
    PyRef iterator = PyRef::steal(PyObject_GetIter(layers_arg));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument 'layers' must be an iterable of layers.");
        return nullptr;
    }
    LayerReader reader(*component);
    // A layer given twice, or once by name and once as a tuple, counts once. An empty iterable is
    // accepted and hands an empty set to the core.
    std::unordered_set<Layer> layers;
    const bool ok = guarded([&] {
        while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
            Layer layer{};
            // Unlike in remap, the converter's error is replaced by one common message for bad
            // items. Running out of memory is the exception and is passed on as it is, since it
            // says nothing about the item.
            if (!reader.read(item.get(), "layers", layer)) {
                if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
                PyErr_SetString(PyExc_RuntimeError, layer_item_message);
                return false;
            }
            layers.insert(layer);
        }
        // The loop also ends when the iterator raises. Returning true then would filter by an
        // incomplete set with an exception still pending.
        return !PyErr_Occurred();
    });
    if (!ok) return nullptr;
    // As in remap, the core runs only after all layers are known, so a failing iterator changes
    // nothing.
    return core_call(self,
                     [&](ErrorHandler& error) { ((*component).*call)(layers, keep, include_dependencies, error); });
}

PyObject* component_filter_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, "Op|p:filter_layers", &Component::filter_layers);
}

PyObject* component_filter_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, "Op|p:filter_label_layers", &Component::filter_label_layers);
}

}  // namespace

// flatten uses METH_NOARGS and already has the plain two-argument signature, so it needs no
// method_cast. The others take a third argument for keywords and must carry both flags, or Python
// would call them with the wrong number of arguments.
std::vector<PyMethodDef> component_edit_methods() {
    return {
        {"flatten", component_flatten, METH_NOARGS,
         "flatten(self)\n--\n\n"
         "Replace every reference by copies of the structures and labels it\n"
         "places, at any depth and for every array instance.\n\n"
         "The virtual connections and nets go with the references; ports,\n"
         "terminals and models stay. More than 16777216 structures and labels\n"
         "to place raise MemoryError and leave the component as it was.\n\n"
         "Returns:\n    Component: This component."},
        {"set_bounds", method_cast(component_set_bounds), METH_VARARGS | METH_KEYWORDS,
         "set_bounds(self, bounds)\n--\n\n"
         "Clip this component to a rectangle.\n\n"
         "Whatever lies inside (edges included) stays, whatever lies outside\n"
         "goes. Structures crossing the edge are cut, references crossing it\n"
         "are flattened (arrays are first split into single references).\n"
         "Labels, ports and terminals stay only when wholly inside. The\n"
         "placed components themselves do not change.\n\n"
         "Args:\n"
         "    bounds (Sequence[Sequence[float]]): Two opposite corners, in any\n"
         "      order.\n\n"
         "Returns:\n    Component: This component."},
        {"remap_layers", method_cast(component_remap_layers), METH_VARARGS | METH_KEYWORDS,
         "remap_layers(self, layer_map, include_dependencies=False)\n--\n\n"
         "Move structures between layers.\n\n"
         "Each layer is looked up once in the map, so {A: B, B: A} swaps two\n"
         "layers. Structures meeting on one layer are ordered by their source\n"
         "layers.\n\n"
         "Args:\n"
         "    layer_map (dict): Source layer to target layer (tuples or layer\n"
         "      names of this component's technology).\n"
         "    include_dependencies (bool): Also remap every component placed\n"
         "      below this one, each once.\n\n"
         "Returns:\n    Component: This component."},
        {"remap_label_layers", method_cast(component_remap_label_layers), METH_VARARGS | METH_KEYWORDS,
         "remap_label_layers(self, layer_map, include_dependencies=False)\n--\n\n"
         "Move labels between layers, as remap_layers moves structures.\n\n"
         "Returns:\n    Component: This component."},
        {"filter_layers", method_cast(component_filter_layers), METH_VARARGS | METH_KEYWORDS,
         "filter_layers(self, layers, keep, include_dependencies=False)\n--\n\n"
         "Keep or drop the structures of the given layers.\n\n"
         "Args:\n"
         "    layers (Iterable): Layer tuples or layer names.\n"
         "    keep (bool): True keeps only these layers, False drops them.\n"
         "    include_dependencies (bool): Also filter every component placed\n"
         "      below this one.\n\n"
         "Returns:\n    Component: This component."},
        {"filter_label_layers", method_cast(component_filter_label_layers), METH_VARARGS | METH_KEYWORDS,
         "filter_label_layers(self, layers, keep, include_dependencies=False)\n--\n\n"
         "Keep or drop the labels of the given layers, as filter_layers does\n"
         "for structures.\n\n"
         "Returns:\n    Component: This component."},
    };
}

}  // namespace zelk::python
