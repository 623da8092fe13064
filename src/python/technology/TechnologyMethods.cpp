// Technology methods: editing the tables, the parametric update, the two
// queries and the displays.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "geometry/LayerConverters.hpp"
#include "object/ModuleState.hpp"
#include "object/PackageHelpers.hpp"
#include "object/PyParametricData.hpp"
#include "technology/ExtrusionSpecObject.hpp"
#include "technology/LayerSpecObject.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/PortSpecObject.hpp"
#include "technology/TechnologyConverters.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

using zelk::Technology;

namespace {

// Inserts or replaces the entry `name` of a table with the core object of
// `spec`, which must be of `type`.
template <typename Map>
PyObject* technology_add_entry(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                               const char* name_keyword, const char* spec_keyword, PyTypeObject* type,
                               const char* message, Map Technology::*table) {
    using Spec = typename Map::mapped_type::element_type;
    // Not static, unlike in the other methods: the keyword names come from the caller and differ
    // between the layer and the port version.
    const char* keywords[] = {name_keyword, spec_keyword, nullptr};
    const char* name = nullptr;
    PyObject* spec = nullptr;
    // The "s" format gives a pointer into the argument's own text, valid while the call holds its
    // arguments, and refuses names with embedded null characters.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &name, &spec))
        return nullptr;
    if (!PyObject_TypeCheck(spec, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    // Tested before the table is touched, so that a specification without a core raises its error
    // and leaves the technology as it was.
    if (!core_of<Spec>(spec)) return nullptr;
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    // The member pointer chooses between the layer and the port table, so both public methods keep
    // the same replacing and sharing behaviour.
    Map& entries = technology.get()->*table;
    // The entry shares the core of `spec`, so editing that Python object afterwards also changes
    // the technology. Building the key and the map node may throw, hence guarded.
    if (!guarded([&] { entries.insert_or_assign(std::string(name), as_core_object<Spec>(spec)->core); }))
        return nullptr;
    // Editing methods return a new reference to the technology itself, which lets calls be
    // chained.
    return Py_NewRef(self);
}

// Counterpart of technology_add_entry, with the table again chosen by a member pointer. It drops
// only the table's share of the specification; Python objects that hold the same core keep it.
template <typename Map>
PyObject* technology_remove_entry(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                                  const char* keyword, Map Technology::*table) {
    const char* keywords[] = {keyword, nullptr};
    const char* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &name)) return nullptr;
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    Map& entries = technology.get()->*table;
    // The lookup works on a view of the name and needs no temporary string. Searching first also
    // makes an absent name a plain no-op.
    auto found = entries.find(std::string_view(name));
    if (found != entries.end()) entries.erase(found);
    return Py_NewRef(self);
}

// The part of the format after the colon is the method name that Python puts into argument errors,
// so it must match the name in the method table.
PyObject* technology_add_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return technology_add_entry(self, args, kwargs, "sO:add_layer", "layer_name", "layer_spec", &layer_spec_type,
                                "Argument 'layer_spec' must be an instance of LayerSpec.", &Technology::layers);
}

PyObject* technology_remove_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return technology_remove_entry(self, args, kwargs, "s:remove_layer", "layer_name", &Technology::layers);
}

PyObject* technology_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return technology_add_entry(self, args, kwargs, "sO:add_port", "port_name", "port_spec", &port_spec_type,
                                "Argument 'port_spec' must be an instance of PortSpec.", &Technology::ports);
}

PyObject* technology_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return technology_remove_entry(self, args, kwargs, "s:remove_port", "port_name", &Technology::ports);
}

// The two layer arguments of the connection methods, names resolved in the
// technology's layers; `technology` is kept alive through the conversions,
// which run Python code.
bool technology_layer_pair(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                           std::shared_ptr<Technology>& technology, Layer& a, Layer& b) {
    static const char* keywords[] = {"layer1", "layer2", nullptr};
    PyObject *first = nullptr, *second = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &first, &second))
        return false;
    // The core is tested first, then a shared pointer is taken from the same object. Callers go on
    // using that pointer after the conversions instead of fetching the core again.
    if (!core_of<Technology>(self)) return false;
    technology = as_core_object<Technology>(self)->core;
    // The conversions run in order and stop at the first failure, so `b` is not set when `layer1`
    // is bad. Callers use the layers only after a true result.
    return technology_layer_from_python(first, technology->layers, "layer1", a) &&
           technology_layer_from_python(second, technology->layers, "layer2", b);
}

PyObject* technology_add_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::shared_ptr<Technology> technology;
    Layer a, b;
    if (!technology_layer_pair(self, args, kwargs, "OO:add_connection", technology, a, b)) return nullptr;
    // Compares resolved layers, not the arguments: names "a" and "b" that both stand for layer (1,
    // 0) give no connection and end in the ValueError, just as the same name twice would.
    auto connection = Technology::connection(a, b);
    if (!connection) {
        PyErr_SetString(PyExc_ValueError, technology_self_connection);
        return nullptr;
    }
    if (!guarded([&] { technology->add_connection(*connection); })) return nullptr;
    return Py_NewRef(self);
}

// Arguments go through the same conversion as when adding. An absent connection is ignored, but a
// layer name unknown to the technology still raises ValueError, so connections of a removed layer
// have to be given by layer numbers.
PyObject* technology_remove_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    std::shared_ptr<Technology> technology;
    Layer a, b;
    if (!technology_layer_pair(self, args, kwargs, "OO:remove_connection", technology, a, b)) return nullptr;
    technology->remove_connection(a, b);
    return Py_NewRef(self);
}

PyObject* technology_get_background_medium(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:get_background_medium", const_cast<char**>(keywords),
                                     &classification))
        return nullptr;
    // Optical is 0 and electrical is 1, the same numbering that technology_port_media passes to
    // background_medium. The two must stay in step.
    unsigned index = 0;
    // The comparison is exact, so "Electrical" or an empty string ends in the ValueError.
    if (std::strcmp(classification, "electrical") == 0) {
        index = 1;
    } else if (std::strcmp(classification, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    // The core knows only the general medium type; a Python model exists only for the
    // OrthovexBaseModel kind. A missing medium, one of another kind and one without a model all
    // lead to the same RuntimeError.
    auto medium = std::dynamic_pointer_cast<OrthovexBaseModel>(technology->background_medium(index));
    if (!medium || !medium->model()) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
        return nullptr;
    }
    // The medium keeps its own reference to the model, so the caller gets an additional one to the
    // same object.
    return Py_NewRef(medium->model());
}

// The specification is checked before the position is worked out. Its core is then shared with the
// list, and the same one may be inserted more than once.
PyObject* technology_insert_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"index", "extrusion_spec", nullptr};
    long long index = 0;
    PyObject* spec = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:insert_extrusion_spec", const_cast<char**>(keywords), &index,
                                     &spec))
        return nullptr;
    if (!is_extrusion_spec(spec)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'extrusion_spec' must be an instance of ExtrusionSpec.");
        return nullptr;
    }
    if (!core_of<zelk::ExtrusionSpec>(spec)) return nullptr;
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    // As list.insert: from the end when negative, clamped to the list.
    auto& specs = technology->extrusion_specs;
    // Signed, because `index` may be negative: compared with an unsigned size it would turn into a
    // huge positive number.
    const auto size = static_cast<long long>(specs.size());
    // With three entries, -1 becomes 2 and inserts before the last one, -5 is held at 0, and 7 is
    // cut to 3 by the next line, which appends.
    if (index < 0) index = index + size < 0 ? 0 : index + size;
    if (index > size) index = size;
    // `index` now lies between 0 and the size, both included, so the iterator is valid and may be
    // the end. Growing the vector can throw, hence guarded.
    if (!guarded([&] { specs.insert(specs.begin() + index, as_core_object<zelk::ExtrusionSpec>(spec)->core); }))
        return nullptr;
    return Py_NewRef(self);
}

// Without an argument the last specification is taken, as list.pop does. The Python object is made
// before anything is erased, so a failure leaves the list complete.
PyObject* technology_pop_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"index", nullptr};
    long long index = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|L:pop_extrusion_spec", const_cast<char**>(keywords), &index))
        return nullptr;
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    auto& specs = technology->extrusion_specs;
    const auto size = static_cast<long long>(specs.size());
    // Positions are not clamped here, unlike on insertion: three entries allow -3 to 2. An empty
    // list allows none, so even the default of -1 raises IndexError.
    if (index < -size || index >= size) {
        PyErr_SetString(PyExc_IndexError, "Index out of range.");
        return nullptr;
    }
    // The range test above makes the sum non-negative: -1 with three entries becomes 2.
    if (index < 0) index += size;
    // A copy of the shared pointer, not a reference into the vector. It keeps the specification
    // alive and comparable even if the list is changed or reallocated while the Python object is
    // made.
    const std::shared_ptr<zelk::ExtrusionSpec> spec = specs[static_cast<size_t>(index)];
    PyObject* popped = extrusion_spec_to_python(spec);
    if (!popped) return nullptr;
    // Where it is now: making its Python object may have run Python code
    // that changed the list.
    auto found = static_cast<size_t>(index) < specs.size() && specs[static_cast<size_t>(index)] == spec
                     ? specs.begin() + index
                     : std::find(specs.begin(), specs.end(), spec);
    // The original position is tried first, so with a specification listed twice the requested one
    // goes; only if it has moved is the first match taken. If other code has already removed it,
    // nothing is erased and the object is still returned.
    if (found != specs.end()) specs.erase(found);
    return popped;
}

// The set lists a layer once however many masks use it. An empty list of specifications gives an
// empty set.
PyObject* technology_extrusion_layers(PyObject* self, PyObject*) {
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    std::unordered_set<Layer> layers;
    // Only core code runs inside this block, and the conversion to Python follows on the local
    // set. Python code run by that conversion can therefore not disturb the walk over the
    // specifications.
    if (!guarded([&] {
            for (const auto& spec : technology->extrusion_specs)
                if (spec && spec->mask_spec) spec->mask_spec->collect_layers(layers);
        }))
        return nullptr;
    return layer_set_to_python(layers);
}

// Calls the registered function and moves its result into the existing core. Every failure before
// the swap leaves this technology unchanged by this method, and on success the caller gets the
// same Python object back, not the one the function made.
PyObject* technology_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!core_of<Technology>(self)) return nullptr;
    // Held through the call, which may replace or change this technology.
    std::shared_ptr<Technology> technology = as_core_object<Technology>(self)->core;
    // Filled in by call_registered_function; used afterwards only to name the function in the
    // error message.
    PyRef name;
    PyRef result = call_registered_function(module_state().technology_registry.get(), technology->parametric_data.get(),
                                            "technology", args, kwargs, name);
    if (!result) return nullptr;
    // A registered function may return anything, so the type is checked before the result is
    // treated as a technology.
    if (!is_technology(result.get())) {
        PyErr_Format(PyExc_TypeError, "Updated object returned by parametric function '%S' is not a 'Technology' "
                     "instance.", name.get());
        return nullptr;
    }
    if (!core_of<Technology>(result.get())) return nullptr;
    std::shared_ptr<Technology> updated = as_core_object<Technology>(result.get())->core;
    // The contents change inside the same core, so everything that already shares this technology
    // sees the update; replacing a pointer would reach only one holder. If the function returned
    // this very technology, there is nothing to exchange.
    if (updated != technology && !guarded([&] { technology->swap_contents(*updated); })) return nullptr;
    return Py_NewRef(self);
}

// The HTML is made by a Python helper that gets the technology object itself. Its result or its
// exception is passed on as it is.
PyObject* technology_repr_html(PyObject* self, PyObject*) {
    if (!core_of<Technology>(self)) return nullptr;
    const PackageHelpers* helpers = load_package_helpers();
    return helpers ? PyObject_CallOneArg(helpers->technology_html.get(), self) : nullptr;
}

// The text of a background medium in the report.
PyObject* technology_medium_text(const std::shared_ptr<zelk::Medium>& medium) {
    // A technology may lack a background medium; the report then shows the word None and does not
    // fail.
    if (!medium) return PyUnicode_FromString("None");
    std::string text;
    // The text is built by core code that may throw, so it is guarded and only then turned into a
    // Python string.
    if (!guarded([&] { text = medium->str(true); })) return nullptr;
    return utf8_to_python(text);
}

}  // namespace

PyObject* technology_report(PyObject* self) {
    const auto held = core_of<Technology>(self);
    if (!held) return nullptr;
    // The parts are read by Python calls, each of which may change the
    // technology (or let another thread do so): they read a copy no other
    // code has, so that the report is of one state.
    std::shared_ptr<Technology> technology;
    // Taken in one step of core code, before the first helper runs. From here on everything is
    // read from `technology` or its wrapper `copy`, never from `held`; mixing the two could put
    // two states into one report.
    if (!guarded([&] { technology = std::make_shared<Technology>(*held); })) return nullptr;
    // The table views and the connected_layers attribute work on a Python object, so the private
    // copy needs a wrapper of its own.
    PyRef copy = PyRef::steal(technology_to_python(technology));
    if (!copy) return nullptr;
    const PackageHelpers* helpers = load_package_helpers();
    if (!helpers) return nullptr;
    // Calls one view helper with the copy and returns the repr of what it makes. An empty PyRef
    // means a Python error is set, and each use below tests it before making the next table, so no
    // Python call starts with an exception pending.
    auto table = [&](const PyRef& view) {
        PyRef made = PyRef::steal(PyObject_CallOneArg(view.get(), copy.get()));
        return made ? PyRef::steal(PyObject_Repr(made.get())) : PyRef();
    };
    PyRef name = PyRef::steal(utf8_to_python(technology->name));
    PyRef version = PyRef::steal(utf8_to_python(technology->version));
    if (!name || !version) return nullptr;
    PyRef layers = table(helpers->layer_table);
    if (!layers) return nullptr;
    PyRef extrusions = table(helpers->extrusion_table);
    if (!extrusions) return nullptr;
    PyRef ports = table(helpers->port_spec_table);
    if (!ports) return nullptr;
    // 0 asks for the optical medium and 1, further down, for the electrical one. The docstring of
    // get_background_medium tells that the optical one is used when no electrical one is set, so
    // both lines of the report can show the same text.
    PyRef optical = PyRef::steal(technology_medium_text(technology->background_medium(0)));
    if (!optical) return nullptr;
    PyRef electrical = PyRef::steal(technology_medium_text(technology->background_medium(1)));
    if (!electrical) return nullptr;
    // Read through the Python attribute, so that the report prints the connections just as Python
    // users see them.
    PyRef connections = PyRef::steal(PyObject_GetAttrString(copy.get(), "connected_layers"));
    if (!connections) return nullptr;
    // %U needs a non-null str, which is why each part was tested before this call. %R takes any
    // object and calls its repr, so `connections` goes in unconverted and can still raise here.
    return PyUnicode_FromFormat(
        "Name: %U\nVersion: %U\n\nLayers:\n%U\n\nExtrusion Specs:\n%U\n\nPorts:\n%U\n\nBackground medium:\n"
        "- Optical: %U\n- Electrical: %U\n\nConnected layers: %R",
        name.get(), version.get(), layers.get(), extrusions.get(), ports.get(), optical.get(), electrical.get(),
        connections.get());
}

// Each entry ties a Python name to its function, flags and docstring. The signature line before
// "--" in a docstring is what Python shows as the text signature, so it has to follow the keywords
// and defaults parsed in the function, such as index=-1 for pop_extrusion_spec.
std::vector<PyMethodDef> technology_methods() {
    return {
        {"add_layer", method_cast(technology_add_layer), METH_VARARGS | METH_KEYWORDS,
         "add_layer(self, layer_name, layer_spec)\n--\n\n"
         "Add a layer specification, replacing one of the same name.\n\n"
         "Args:\n"
         "    layer_name (str): Name of the layer.\n"
         "    layer_spec (LayerSpec): Specification (shared, not copied).\n\n"
         "Returns:\n    This technology."},
        {"remove_layer", method_cast(technology_remove_layer), METH_VARARGS | METH_KEYWORDS,
         "remove_layer(self, layer_name)\n--\n\n"
         "Remove a layer specification; an absent name is ignored.\n\n"
         "Returns:\n    This technology."},
        {"add_port", method_cast(technology_add_port), METH_VARARGS | METH_KEYWORDS,
         "add_port(self, port_name, port_spec)\n--\n\n"
         "Add a port specification, replacing one of the same name.\n\n"
         "Args:\n"
         "    port_name (str): Name of the port specification.\n"
         "    port_spec (PortSpec): Specification (shared, not copied).\n\n"
         "Returns:\n    This technology."},
        {"remove_port", method_cast(technology_remove_port), METH_VARARGS | METH_KEYWORDS,
         "remove_port(self, port_name)\n--\n\n"
         "Remove a port specification; an absent name is ignored.\n\n"
         "Returns:\n    This technology."},
        {"add_connection", method_cast(technology_add_connection), METH_VARARGS | METH_KEYWORDS,
         "add_connection(self, layer1, layer2)\n--\n\n"
         "Connect two layers electrically. The layer specifications of both\n"
         "layers in this technology become conductive.\n\n"
         "Args:\n"
         "    layer1 (str | tuple[int, int]): First layer, or its name.\n"
         "    layer2 (str | tuple[int, int]): Second layer, or its name.\n\n"
         "Returns:\n    This technology."},
        {"remove_connection", method_cast(technology_remove_connection), METH_VARARGS | METH_KEYWORDS,
         "remove_connection(self, layer1, layer2)\n--\n\n"
         "Remove the connection of two layers, given in either order; an\n"
         "absent connection is ignored. Conductive flags stay.\n\n"
         "Returns:\n    This technology."},
        {"get_background_medium", method_cast(technology_get_background_medium), METH_VARARGS | METH_KEYWORDS,
         "get_background_medium(self, classification)\n--\n\n"
         "Background medium for a classification.\n\n"
         "Args:\n"
         "    classification (str): 'optical' or 'electrical' (the optical\n"
         "      medium when no electrical one is set).\n\n"
         "Returns:\n    The medium model."},
        {"insert_extrusion_spec", method_cast(technology_insert_extrusion_spec), METH_VARARGS | METH_KEYWORDS,
         "insert_extrusion_spec(self, index, extrusion_spec)\n--\n\n"
         "Insert an extrusion specification before a position, as list.insert\n"
         "does.\n\n"
         "Args:\n"
         "    index (int): Position; negative counts from the end.\n"
         "    extrusion_spec (ExtrusionSpec): Specification (shared, not copied).\n\n"
         "Returns:\n    This technology."},
        {"pop_extrusion_spec", method_cast(technology_pop_extrusion_spec), METH_VARARGS | METH_KEYWORDS,
         "pop_extrusion_spec(self, index=-1)\n--\n\n"
         "Remove an extrusion specification and return it.\n\n"
         "Args:\n"
         "    index (int): Position; negative counts from the end.\n\n"
         "Returns:\n    ExtrusionSpec"},
        {"extrusion_layers", technology_extrusion_layers, METH_NOARGS,
         "extrusion_layers(self)\n--\n\nSet of the layers used by the masks of the extrusion specifications."},
        {"update", method_cast(technology_update), METH_VARARGS | METH_KEYWORDS,
         "update(self, *args, **kwargs)\n--\n\n"
         "Rebuild a parametric technology in place by calling its registered\n"
         "function with the stored keyword arguments updated by these.\n\n"
         "Returns:\n    This technology."},
        {"_repr_html_", technology_repr_html, METH_NOARGS, "_repr_html_(self)\n--\n\nHTML display."},
    };
}

}  // namespace zelk::python
