// Electrical extraction from Python: the shared keyword parser and the nets
// and net conductors of a component.
#include <string>

#include "component/ComponentObject.hpp"
#include "component/ElectricalExtraction.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/PolygonObject.hpp"
#include "object/ConfigObject.hpp"
#include "object/CoreCall.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Adds the layers to `out`, where repeated ones count once. After a failure `out` may hold the
// layers read so far, so callers must drop it when the result is false.
bool layer_set_from_object(PyObject* value, PyObject* technology, const char* name, LayerSet& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument '%s' must be an iterable of layers.", name);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        Layer layer{};
        // `name` goes along so that an error can point to the argument that held the bad layer.
        if (!layer_from_object_with_technology(item.get(), technology, name, true, layer)) return false;
        out.insert(layer);
    }
    // Separates normal exhaustion from an iterator that raised, as both end the loop with null.
    return !PyErr_Occurred();
}

// Works like layer_set_from_object, but each item is itself a sequence of two layers, given as
// tuples or names in any mix.
bool layer_pairs_from_object(PyObject* value, PyObject* technology, const char* name, LayerPairSet& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument '%s' must be an iterable of layer pairs.", name);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // PySequence_Size returns -1 with a Python error when an item's length fails, which also
        // differs from 2 and takes the same branch.
        if (!PySequence_Check(item.get()) || PySequence_Size(item.get()) != 2) {
            raise_conversion_error(PyExc_TypeError, "All items in '%s' must contain exactly 2 layers.", name);
            return false;
        }
        Layer layers[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            // PySequence_GetItem returns a new reference, or null if the item's own access method
            // raises; the test on `element` keeps that null away from the layer converter.
            PyRef element = PyRef::steal(PySequence_GetItem(item.get(), i));
            if (!element || !layer_from_object_with_technology(element.get(), technology, name, true, layers[i]))
                return false;
        }
        // An empty result means that both entries are the same layer, which is refused: {(1, 0),
        // (1, 0)} is no connection between layers. The check is done on the resolved layers, so a
        // name and a tuple for one layer are caught as well.
        const auto pair = ordered_layer_pair(layers[0], layers[1]);
        if (!pair) {
            PyErr_SetString(PyExc_ValueError,
                            "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.");
            return false;
        }
        out.insert(*pair);
    }
    return !PyErr_Occurred();
}

// Collects components given as objects or by name. An object is taken as it is, without checking
// that it is placed below `component`; a name is searched for among the dependencies. `placed`
// caches those dependencies and belongs to the caller, so that several arguments can share it.
bool component_set_from_object(PyObject* value, const Component& component, const char* name, DependencyMap& out,
                               std::optional<DependencyMap>& placed) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument '%s' must be an iterable of Component instances or names.",
                               name);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (is_component(item.get())) {
            auto* object = as_core_object<Component>(item.get());
            if (!object->core) return false;
            // The address is the key, so the same component listed twice is entered once, while
            // the shared pointer beside it keeps the component alive as long as the map.
            out.emplace(object->core.get(), object->core);
        } else if (PyUnicode_Check(item.get())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
            if (!text) return false;
            // Built with the explicit length so that the whole Python string takes part in the
            // comparison, including any embedded null character.
            const std::string wanted(text, static_cast<size_t>(size));
            // The dependencies are gathered only when the first name turns up; a list made up of
            // Component objects never pays for it.
            if (!placed && !guarded([&] { placed = component.dependencies(); })) return false;
            bool found = false;
            // The loop does not stop at the first match, because names need not be unique: if two
            // placed components are called "pad", the name "pad" selects both.
            for (const auto& [address, dependency] : *placed)
                if (dependency->name == wanted) {
                    out.emplace(address, dependency);
                    found = true;
                }
            if (!found) {
                // An unmatched name is an error, so a misspelt one cannot pass unnoticed and leave
                // the extraction running without it.
                PyErr_Format(PyExc_ValueError, "Argument '%s' names no component '%s'.", name, wanted.c_str());
                return false;
            }
        } else {
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be Component instances or names.", name);
            return false;
        }
    }
    return !PyErr_Occurred();
}

// Shared by both extraction methods. The order is tied to the format strings and to the pointers
// in parse_arguments: five objects, the flag for "p", then two more objects. A new keyword has to
// be added at the same position in all of them.
const char* extraction_keywords[] = {"conductive_layers",  "connected_layers", "device_layers",
                                     "excluded_layers",    "excluded_layer_connections",
                                     "connect_by_abutment", "black_boxes",     "conductive_components",
                                     nullptr};

// Python writes only to the outputs of arguments that were given, so omitted ones keep the initial
// values of ExtractionArguments. The objects are borrowed and stay valid for the duration of the
// call. In the callers' formats, "|$" makes every argument optional and keyword-only.
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* format, ExtractionArguments& out) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(extraction_keywords),
                                       &out.conductive_layers, &out.connected_layers, &out.device_layers,
                                       &out.excluded_layers, &out.excluded_layer_connections,
                                       &out.connect_by_abutment, &out.black_boxes, &out.conductive_components);
}

// Runs in three stages: keywords into ExtractionArguments, those into ExtractionOptions, and the
// core's nets into nested Python lists. The order of nets and members is the one the core
// delivers.
PyObject* component_extract_connectivity(PyObject* self, PyObject* args, PyObject* kwargs) {
    ExtractionArguments arguments;
    if (!parse_arguments(args, kwargs, "|$OOOOOpOO:extract_connectivity", arguments)) return nullptr;
    const auto component = core_of<Component>(self);
    ExtractionOptions options;
    if (!component || !parse_extraction_options(*component, arguments, options)) return nullptr;
    const Settings settings = current_settings();
    std::vector<std::vector<VirtualNetMember>> nets;
    bool bypassed = false;
    // The error handler is kept here instead of going through run_core, because the `bypassed`
    // flag has to be weighed against its state before anything is passed to Python.
    ErrorHandler error;
    if (!guarded([&] { nets = component->electrical_nets(options, settings, error, &bypassed); })) return nullptr;
    // With `bypassed` set and no error from the core, a Python exception still pending is dropped,
    // as returning a result with an exception set is an error in CPython. This must precede
    // error_handler_to_python, or it would erase an exception raised there.
    if (bypassed && error.ok()) PyErr_Clear();
    if (error_handler_to_python(error)) return nullptr;
    // The list grows by appending, so it holds no empty slots at any time. Each append adds its
    // own reference, and an early return frees everything built so far.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& net : nets) {
        PyRef members = PyRef::steal(PyList_New(0));
        if (!members) return nullptr;
        for (const VirtualNetMember& member : net) {
            PyRef item = PyRef::steal(net_member_to_python(member));
            if (!item || PyList_Append(members.get(), item.get()) < 0) return nullptr;
        }
        if (PyList_Append(list.get(), members.get()) < 0) return nullptr;
    }
    return list.release();
}

// Follows the same path as component_extract_connectivity up to the options, but returns (layer,
// polygon) pairs for each net instead of terminals.
PyObject* component_extract_net_conductors(PyObject* self, PyObject* args, PyObject* kwargs) {
    ExtractionArguments arguments;
    if (!parse_arguments(args, kwargs, "|$OOOOOpOO:_extract_net_conductors", arguments)) return nullptr;
    const auto component = core_of<Component>(self);
    ExtractionOptions options;
    if (!component || !parse_extraction_options(*component, arguments, options)) return nullptr;
    const Settings settings = current_settings();
    std::vector<std::vector<TaggedPolygon>> nets;
    // The core passes on only an error, never warnings.
    if (!run_core([&](ErrorHandler& error) { nets = component->extract_net_conductors(options, settings, error); }))
        return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // The loop variables are not const because the polygons are moved out below; `nets` must not
    // be read again afterwards.
    for (auto& net : nets) {
        PyRef shapes = PyRef::steal(PyList_New(0));
        if (!shapes) return nullptr;
        for (TaggedPolygon& shape : net) {
            PyRef layer = PyRef::steal(layer_to_tuple(tag_layer(shape.tag)));
            std::shared_ptr<Polygon> polygon;
            // Moving avoids copying the vertices into the shared polygon. The allocation may
            // throw, and a C++ exception must not escape into the Python interpreter, so it runs
            // inside guarded.
            if (!guarded([&] { polygon = std::make_shared<Polygon>(std::move(shape.polygon)); })) return nullptr;
            PyRef object = PyRef::steal(polygon_to_python(polygon));
            if (!layer || !object) return nullptr;
            // PyTuple_Pack adds its own references, so `layer` and `object` still release theirs
            // at the end of the pass.
            PyRef pair = PyRef::steal(PyTuple_Pack(2, layer.get(), object.get()));
            if (!pair || PyList_Append(shapes.get(), pair.get()) < 0) return nullptr;
        }
        if (PyList_Append(list.get(), shapes.get()) < 0) return nullptr;
    }
    return list.release();
}

// Holds the argument text common to both docstrings. As a constant pointer to a literal it is
// ready before the strings below are built from it at start-up.
constexpr const char* extraction_args_doc =
    "Args:\n"
    "    conductive_layers (Sequence[str | tuple[int, int]] | None): Layers\n"
    "      that conduct; None uses the technology's conductive layers.\n"
    "    connected_layers (Sequence[tuple[layer, layer]] | None): Layer\n"
    "      pairs whose geometry connects; None uses the technology's.\n"
    "    device_layers (Sequence[layer] | None): Layers whose shapes remove\n"
    "      the conductor beneath them; None uses the technology's markers.\n"
    "    excluded_layers (Sequence[layer]): Layers that never conduct.\n"
    "    excluded_layer_connections (Sequence[tuple[layer, layer]]): Pairs\n"
    "      that do not connect.\n"
    "    connect_by_abutment (bool): Whether geometry on two connected\n"
    "      layers that only shares an edge or a corner connects.\n"
    "    black_boxes (Sequence[Component | str]): Components read only\n"
    "      through their terminals.\n"
    "    conductive_components (Sequence[Component | str]): Components read\n"
    "      in full although their model describes their terminals.\n\n";

// Kept at namespace scope because the method table stores only the c_str() pointer; a string local
// to component_extraction_methods would be gone when Python reads the docstring. The first piece
// is wrapped in std::string since two character pointers cannot be joined with a plus sign.
const std::string extract_connectivity_doc =
    std::string("extract_connectivity(self, *, conductive_layers=None, connected_layers=None, device_layers=None, "
                "excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, black_boxes=(), "
                "conductive_components=())\n--\n\n"
                "Electrical nets formed by the conductive geometry of this component.\n\n") +
    extraction_args_doc +
    "Returns:\n    list[list[tuple[Reference | None, str | tuple[str, str], int]]]: One list\n"
    "    per net of (reference, terminal, repetition index) members; the\n"
    "    reference is None for this component's own terminals and the\n"
    "    terminal is (port name, terminal name) for a port's terminal.";

// The signature text repeats the keywords and defaults by hand, so it has to change together with
// extraction_keywords.
const std::string extract_net_conductors_doc =
    std::string("_extract_net_conductors(self, *, conductive_layers=None, connected_layers=None, "
                "device_layers=None, excluded_layers=(), excluded_layer_connections=(), "
                "connect_by_abutment=True, black_boxes=(), conductive_components=())\n--\n\n"
                "Conductor of each net of extract_connectivity, in the same order.\n\n") +
    extraction_args_doc + "Returns:\n    list[list[tuple[tuple[int, int], Polygon]]]: Layer and polygon pieces.";

}  // namespace

// Translates the raw Python arguments into core options, resolving names through the component's
// technology. It stops at the first bad argument with a Python error set, and `options` may then
// be partly filled and should not be used.
bool parse_extraction_options(const Component& component, const ExtractionArguments& arguments,
                              ExtractionOptions& options) {
    if (!component.technology) {
        PyErr_SetString(PyExc_RuntimeError, "Connectivity extraction requires a component technology.");
        return false;
    }
    // One technology object serves every layer argument. `technology` owns it until the function
    // returns, while `tech` is merely a borrowed pointer to it.
    PyRef technology = PyRef::steal(component_technology_object(component));
    if (!technology) return false;
    PyObject* tech = technology.get();
    // Null and None both leave the optional empty, which stands for the technology's own layers.
    // An empty iterable is different: emplace() creates the set first, so the option is present
    // with no layers in it. The call to emplace() is reached only after both tests pass.
    if (arguments.conductive_layers && arguments.conductive_layers != Py_None &&
        !layer_set_from_object(arguments.conductive_layers, tech, "conductive_layers",
                               options.conductive_layers.emplace()))
        return false;
    if (arguments.connected_layers && arguments.connected_layers != Py_None &&
        !layer_pairs_from_object(arguments.connected_layers, tech, "connected_layers",
                                 options.connected_layers.emplace()))
        return false;
    if (arguments.device_layers && arguments.device_layers != Py_None &&
        !layer_set_from_object(arguments.device_layers, tech, "device_layers", options.device_layers.emplace()))
        return false;
    // Here only an omitted argument is skipped. None is handed on and fails with a TypeError as it
    // is not iterable; "nothing excluded" is written as an empty sequence.
    if (arguments.excluded_layers &&
        !layer_set_from_object(arguments.excluded_layers, tech, "excluded_layers", options.excluded_layers))
        return false;
    if (arguments.excluded_layer_connections &&
        !layer_pairs_from_object(arguments.excluded_layer_connections, tech, "excluded_layer_connections",
                                 options.excluded_layer_connections))
        return false;
    options.connect_by_abutment = arguments.connect_by_abutment != 0;
    // Shared by the two component arguments, so names in both lead to a single gathering of the
    // dependencies. It lasts for this call only, and a later extraction sees the tree as it is
    // then.
    std::optional<DependencyMap> placed;
    if (arguments.black_boxes &&
        !component_set_from_object(arguments.black_boxes, component, "black_boxes", options.black_boxes, placed))
        return false;
    if (arguments.conductive_components &&
        !component_set_from_object(arguments.conductive_components, component, "conductive_components",
                                   options.conductive_components, placed))
        return false;
    return true;
}

// The doc pointers refer to the constant strings above, which live until the program ends, so the
// returned entries can be copied and kept freely.
std::vector<PyMethodDef> component_extraction_methods() {
    return {
        {"extract_connectivity", method_cast(component_extract_connectivity), METH_VARARGS | METH_KEYWORDS,
         extract_connectivity_doc.c_str()},
        {"_extract_net_conductors", method_cast(component_extract_net_conductors), METH_VARARGS | METH_KEYWORDS,
         extract_net_conductors_doc.c_str()},
    };
}

}  // namespace zelk::python
