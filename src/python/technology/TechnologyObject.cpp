/*
 * Exposes zelk::Technology to Python as a type with a constructor, table and text attributes,
 * parametric data, copies and value comparison. Input goes one way: Python values are converted
 * into local C++ containers, which are swapped or moved into the technology once the conversion
 * has succeeded. Output takes two forms: a view object made by the package's Python side, or a new
 * dict or list built from a snapshot of the C++ container. The accessors reach the shared C++
 * object through core_of and give up when it returns null. prepare_technology gathers the slots,
 * methods and attributes into one spec and fills technology_type from it; the registration object
 * after it names it as the step to run.
 */
#include "technology/TechnologyObject.hpp"

#include <string>
#include <utility>
#include <vector>

#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/PackageHelpers.hpp"
#include "object/PyParametricData.hpp"
#include "object/Registry.hpp"
#include "technology/ExtrusionSpecObject.hpp"
#include "technology/LayerSpecObject.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/PortSpecObject.hpp"
#include "technology/TechnologyConverters.hpp"

namespace zelk::python {

using zelk::Technology;

namespace {

// A named array rather than a literal at the points of use, because the message is also passed as
// a template argument to core_copy and core_deepcopy, and C++ does not accept a string literal
// there.
constexpr char technology_copy_failure[] = "Error copying technology.";

// Compares by value through Technology's own operator==, so two separate objects with equal
// contents are equal. It is a plain function so that it can be a template argument of
// core_type_spec.
bool technology_equal(const Technology& a, const Technology& b) { return a == b; }

// Copy-constructs the technology. The layer, port and extrusion containers hold shared pointers,
// so the copy gets its own containers but points at the same specifications: replacing a layer in
// the copy leaves the source alone, while editing a shared LayerSpec shows in both. The memo is
// unused; the parameter is there to match the signature the copy helpers call.
std::shared_ptr<Technology> technology_shallow_copy(const std::shared_ptr<Technology>& source, DeepCopyMap&) {
    return std::make_shared<Technology>(*source);
}

// Builds a complete new technology before touching self. If a conversion fails, the local shared
// pointer drops the partial result and self keeps what it had.
int technology_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order must match the format string below: two strings, four required objects, then
    // connected_layers as the optional one after the bar. The null pointer ends the list for the
    // parser.
    static const char* keywords[] = {"name",  "version",           "layers",           "extrusion_specs",
                                     "ports", "background_medium", "connected_layers", nullptr};
    // Both pointers are borrowed from the str arguments, so they hold only as long as the
    // arguments do; the lambda below copies the text into the technology. The "s" format refuses
    // None and strings with embedded null characters.
    const char* name = nullptr;
    const char* version = nullptr;
    PyObject *layers = nullptr, *extrusion_specs = nullptr, *ports = nullptr, *medium = nullptr,
             *connections = nullptr;
    // The optional argument leaves connections null when it is omitted, which the conversion below
    // takes as no connected layers.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssOOOO|O:Technology", const_cast<char**>(keywords), &name,
                                     &version, &layers, &extrusion_specs, &ports, &medium, &connections))
        return -1;
    std::shared_ptr<Technology> technology;
    // The lambda allocates and can throw, and an exception must not pass into the interpreter's C
    // code, hence guarded. The conversions are chained with && so the first failure stops the rest
    // and its Python error is the one reported. Layers come before connections because connections
    // may name layers, which are looked up in the table just filled.
    if (!guarded([&] {
            technology = std::make_shared<Technology>();
            technology->name = name;
            technology->version = version;
            return technology_layers_from_python(layers, technology->layers) &&
                   technology_extrusion_specs_from_python(extrusion_specs, technology->extrusion_specs) &&
                   technology_ports_from_python(ports, technology->ports) &&
                   (!connections ||
                    technology_connections_from_python(connections, technology->layers,
                                                       technology->connected_layers)) &&
                   media_from_object(medium, "background_medium", true, technology->background_media);
        }))
        return -1;
    // Reached only with every table converted, so the object takes over a complete technology.
    install_core(self, std::move(technology));
    return 0;
}

// --- Tables

// A view made by the package's Python side, called with the technology.
PyObject* technology_view(PyObject* self, PyRef PackageHelpers::*view) {
    // Tests for a core first, so that an object without one fails here and not later inside the
    // Python view code.
    if (!core_of<Technology>(self)) return nullptr;
    const PackageHelpers* helpers = load_package_helpers();
    // The pointer to member selects which callable of the helpers to use. The result is a new
    // reference, or null with the exception the view's constructor raised.
    return helpers ? PyObject_CallOneArg((helpers->*view).get(), self) : nullptr;
}

// Fixes the helper at compile time, which gives each table attribute a getter with the plain
// signature the attribute table requires and needs no closure pointer.
template <PyRef PackageHelpers::*view>
PyObject* technology_get_view(PyObject* self, void*) {
    return technology_view(self, view);
}

// Shared by layers and ports: the map type and the converter of one specification are template
// parameters. The mapped type must be a smart pointer with an element_type, as the converter's
// signature is derived from it.
template <typename Map, PyObject* (*to_python)(const std::shared_ptr<typename Map::mapped_type::element_type>&)>
PyObject* named_dict(const Map& source) {
    // Iterates over a copy because creating Python objects can run other Python code, for example
    // through a garbage collection, and that code may change the map and invalidate its iterators.
    const auto entries = copied_items(source);
    if (!entries) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, spec] : *entries) {
        // Names read from files need not be UTF-8; surrogateescape shows them.
        PyRef key = PyRef::steal(
            PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
        // PyDict_SetItem takes its own references, so key and value stay owned here and are
        // released at the end of each round. On failure the partly filled dict is released by its
        // PyRef as well.
        PyRef value = PyRef::steal(to_python(spec));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Returns a new dict on each call. Adding or removing keys in it does not change the technology;
// assigning the dict back through the setter does.
PyObject* technology_get_layer_dict(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? named_dict<Technology::LayerMap, layer_spec_to_python>(technology->layers) : nullptr;
}

PyObject* technology_get_port_dict(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? named_dict<Technology::PortMap, port_spec_to_python>(technology->ports) : nullptr;
}

// Setters convert the whole table first; a failure leaves the old one.
int technology_set_layers(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "layers")) return -1;
    Technology::LayerMap layers;
    if (!guarded([&] { return technology_layers_from_python(value, layers); })) return -1;
    const auto technology = core_of<Technology>(self);
    if (!technology) return -1;
    technology->layers.swap(layers);
    return 0;
}

// Follows the same order as technology_set_layers: convert, fetch the core, swap, release the old
// table on return.
int technology_set_ports(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "ports")) return -1;
    Technology::PortMap ports;
    if (!guarded([&] { return technology_ports_from_python(value, ports); })) return -1;
    const auto technology = core_of<Technology>(self);
    if (!technology) return -1;
    technology->ports.swap(ports);
    return 0;
}

PyObject* technology_get_extrusion_list(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    // A snapshot for the same reason as in named_dict. It also keeps the length fixed between
    // creating the list and filling it.
    const auto specs = copied_items(technology->extrusion_specs);
    if (!specs) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(specs->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < specs->size(); ++i) {
        PyObject* spec = extrusion_spec_to_python((*specs)[i]);
        if (!spec) return nullptr;
        // PyList_SET_ITEM takes over the reference to spec, so nothing is released here. If a
        // later element fails, the list is dropped with its remaining slots null, which list
        // deallocation accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), spec);
    }
    return list.release();
}

// Replaces the whole sequence and keeps the given order; the swap hands the old specifications to
// the local vector for release.
int technology_set_extrusion_specs(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "extrusion_specs")) return -1;
    std::vector<std::shared_ptr<zelk::ExtrusionSpec>> specs;
    if (!guarded([&] { return technology_extrusion_specs_from_python(value, specs); })) return -1;
    const auto technology = core_of<Technology>(self);
    if (!technology) return -1;
    technology->extrusion_specs.swap(specs);
    return 0;
}

PyObject* technology_get_connections(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    if (!technology) return nullptr;
    const auto connections = copied_items(technology->connected_layers);
    if (!connections) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(connections->size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& [a, b] : *connections) {
        // Each pair becomes a nested tuple: layers (1, 0) and (2, 0) give ((1, 0), (2, 0)). The
        // casts are needed because the "k" format reads an unsigned long from the variable
        // arguments, whatever the width of the fields.
        PyObject* pair = Py_BuildValue("((kk)(kk))", static_cast<unsigned long>(a.layer),
                                       static_cast<unsigned long>(a.datatype), static_cast<unsigned long>(b.layer),
                                       static_cast<unsigned long>(b.datatype));
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), i++, pair);
    }
    return list.release();
}

// Names resolve against the current layers; deleting empties the set.
int technology_set_connections(PyObject* self, PyObject* value, void*) {
    const auto technology = core_of<Technology>(self);
    if (!technology) return -1;
    // The layers as they are now: converting runs Python code, which may
    // give the technology other layers.
    Technology::ConnectionSet connections;
    // A null value means the attribute is being deleted: the conversion is skipped and the empty
    // local set is swapped in. Otherwise a failed conversion returns before the swap and the old
    // connections stay.
    if (value && !guarded([&] {
            const auto layers = technology->layers;
            return technology_connections_from_python(value, layers, connections);
        }))
        return -1;
    technology->connected_layers.swap(connections);
    return 0;
}

PyObject* technology_get_media(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? media_to_object(technology->background_media) : nullptr;
}

// Deleting gives the error of None.
int technology_set_media(PyObject* self, PyObject* value, void*) {
    zelk::Media media;
    // Converts into a local first, so a rejected medium leaves the current one in place.
    if (!media_from_object(value, "background_medium", true, media)) return -1;
    const auto technology = core_of<Technology>(self);
    if (!technology) return -1;
    technology->background_media = std::move(media);
    return 0;
}

// --- Parametric data

PyObject* technology_get_parametric_function(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? parametric_function_getter(technology->parametric_data) : nullptr;
}

int technology_set_parametric_function(PyObject* self, PyObject* value, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? parametric_function_setter(technology->parametric_data, value) : -1;
}

PyObject* technology_get_parametric_kwargs(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? parametric_kwargs_getter(technology->parametric_data) : nullptr;
}

int technology_set_parametric_kwargs(PyObject* self, PyObject* value, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? parametric_kwargs_setter(technology->parametric_data, value) : -1;
}

PyObject* technology_get_random_variables(PyObject* self, void*) {
    const auto technology = core_of<Technology>(self);
    // Besides the parametric data, this getter is handed the owner of the core, which the other
    // two parametric getters do not need.
    return technology ? random_variables_getter(technology->parametric_data, technology.owner()) : nullptr;
}

int technology_set_random_variables(PyObject* self, PyObject* value, void*) {
    const auto technology = core_of<Technology>(self);
    return technology ? random_variables_setter(technology->parametric_data, value) : -1;
}

// --- Copies

PyObject* technology_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    DeepCopyMap memo;
    if (deep) return copy_to_python<Technology, technology_to_python>(self, memo, technology_copy_failure,
                                                                        &Technology::copy);
    return copy_to_python<Technology, technology_to_python>(self, memo, technology_copy_failure,
                                                            technology_shallow_copy);
}

// The first line up to the "--" marker is the signature that Python's introspection reads from a C
// type; the text after it is the visible documentation.
constexpr const char* technology_doc =
    "Technology(name, version, layers, extrusion_specs, ports, background_medium, connected_layers=())\n--\n\n"
    "Description of a fabrication process.\n\n"
    "Args:\n"
    "    name (str): Technology name.\n"
    "    version (str): Technology version.\n"
    "    layers (dict[str, LayerSpec]): Layer specifications by name.\n"
    "    extrusion_specs (Sequence[ExtrusionSpec]): Extrusion specifications,\n"
    "      in order.\n"
    "    ports (dict[str, PortSpec]): Port specifications by name.\n"
    "    background_medium (Medium | dict): Background medium, or a dict with\n"
    "      the keys 'optical' and 'electrical'.\n"
    "    connected_layers (Iterable): Pairs of layers (names or (layer,\n"
    "      datatype) tuples) whose geometry connects electrically.\n\n"
    "Specifications are shared, not copied: a change of a LayerSpec given\n"
    "here is a change of every technology that holds it.";

// Attributes with a leading underscore return plain containers while their public twins return
// views; both share one setter, so a change to a setter affects both names.
int prepare_technology() {
    CoreTypeSpec spec =
        core_type_spec<Technology, technology_equal>("zelphane.Technology", technology_doc, technology_init);
    spec.repr = technology_report;
    spec.methods = {
        {"copy", method_cast(technology_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False)\n--\n\n"
         "Create a copy of this technology.\n\n"
         "Args:\n"
         "    deep (bool): Also copy the specifications, media and parametric\n"
         "      data; a shallow copy shares them.\n\n"
         "Returns:\n    New copy."},
        {"__copy__",
         core_copy<Technology, technology_to_python, technology_shallow_copy, technology_copy_failure>,
         METH_NOARGS, "__copy__(self)\n--\n\nShallow copy of this technology."},
        {"__deepcopy__",
         method_cast(core_deepcopy<Technology, technology_to_python, &Technology::copy, technology_copy_failure>),
         METH_VARARGS | METH_KEYWORDS, "__deepcopy__(self, memo=None)\n--\n\nDeep copy of this technology."},
    };
    // Adds the methods defined apart from this table, before the spec is handed over; methods
    // appended after fill_core_type would not reach the type.
    for (const PyMethodDef& method : technology_methods()) spec.methods.push_back(method);
    spec.getset = {
        text_member_getset<Technology, &Technology::name>("name", "str: Technology name."),
        text_member_getset<Technology, &Technology::version>("version", "str: Technology version."),
        text_member_getset<Technology, &Technology::pda_id>(
            "_pda_id", "str: Explicit identifier under which stores refer to the technology (empty: none)."),
        {"layers", technology_get_view<&PackageHelpers::layer_table>, technology_set_layers,
         "LayerTable: Layer specifications by name; set a dict to replace them all.", nullptr},
        {"_layers", technology_get_layer_dict, technology_set_layers,
         "dict[str, LayerSpec]: New dict of the layer specifications.", nullptr},
        {"extrusion_specs", technology_get_view<&PackageHelpers::extrusion_table>, technology_set_extrusion_specs,
         "ExtrusionTable: Extrusion specifications in order; set a sequence to replace them all.", nullptr},
        {"_extrusion_specs", technology_get_extrusion_list, technology_set_extrusion_specs,
         "list[ExtrusionSpec]: New list of the extrusion specifications.", nullptr},
        {"ports", technology_get_view<&PackageHelpers::port_spec_table>, technology_set_ports,
         "PortSpecTable: Port specifications by name; set a dict to replace them all.", nullptr},
        {"_ports", technology_get_port_dict, technology_set_ports,
         "dict[str, PortSpec]: New dict of the port specifications.", nullptr},
        {"connected_layers", technology_get_connections, technology_set_connections,
         "list: Pairs of connected layers, smaller layer first.", nullptr},
        {"background_medium", technology_get_media, technology_set_media,
         "Background medium: the optical model alone, or a dict with 'optical' and 'electrical'.", nullptr},
        {"parametric_function", technology_get_parametric_function, technology_set_parametric_function,
         "str | None: Registered name of the function that made this technology.", nullptr},
        {"parametric_kwargs", technology_get_parametric_kwargs, technology_set_parametric_kwargs,
         "dict: Keyword arguments of the parametric function.", nullptr},
        {"random_variables", technology_get_random_variables, technology_set_random_variables,
         "list[RandomVariable]: Random variables of the parametric function.", nullptr},
        properties_getset<Technology>(),
        id_getset<Technology>(),
    };
    // The spec is moved from and must not be used afterwards.
    fill_core_type(technology_type, std::move(spec));
    return 0;
}

// A static object, so its constructor runs when the module's library is loaded. It takes the
// address of technology_type, which the header declares and which is defined further down, outside
// the unnamed namespace.
RegisterType register_technology(core_binding<Technology, technology_to_python>(&technology_type, "Technology",
                                                                                prepare_technology,
                                                                                TypeId::Technology));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Holds little more than the object header until prepare_technology fills it. It has external
// linkage because is_technology in the header compares against it.
PyTypeObject technology_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Counterpart of core_of for the other direction; the copy functions above use it as a template
// argument to wrap their results.
PyObject* technology_to_python(const std::shared_ptr<Technology>& technology) {
    return core_to_python<Technology>(&technology_type, technology);
}

}  // namespace zelk::python
