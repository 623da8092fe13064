// The module function orthovex_structures_from_layout: one cell of a layout
// file extruded with the technology and converted into structures of the
// simulation package.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExtrusion.hpp"
#include "component/Reference.hpp"
#include "layout/LayoutLoading.hpp"
#include "object/ConfigObject.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "solid/Structure3D.hpp"
#include "solid/Structure3DBinding.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/TechnologyAccess.hpp"

namespace zelk::python {

namespace {

// Names that tools give to helper cells; a top-level cell named so is taken
// only when nothing else is left.
bool is_helper_name(const std::string& name) {
    // An unnamed cell counts as a helper too. The test looks at the first character alone, so
    // 'a$1' is an ordinary name while '$a' is not.
    return name.empty() || name[0] == '$' || name[0] == '.' || name[0] == '_';
}

// The top-level cell to convert, empty when the file has no cell. Warns
// (false on a warning turned into an error) when there was a choice.
bool guess_top_level(const layout::ComponentMap& components, std::string& chosen) {
    // Starts from the map's keys and strikes out the cells that some reference places; what
    // remains is placed by no cell of the file. If the cells place one another in a closed cycle,
    // nothing remains and chosen comes back empty.
    std::unordered_set<std::string> candidates;
    for (const auto& [name, component] : components) candidates.insert(name);
    for (const auto& [name, component] : components)
        for (const auto& reference : component->references)
            if (reference && reference->component) candidates.erase(reference->component->name);
    chosen.clear();
    if (candidates.empty()) return true;
    // The loop stops at the first ordinary name. With candidates '$x' and 'top' it ends on 'top'
    // in either order; with nothing but helper names, chosen keeps the last one visited. Set order
    // is unspecified, so between two ordinary names the pick is not predictable, and the warning
    // below tells the caller that there was a choice.
    for (const std::string& name : candidates) {
        chosen = name;
        if (!is_helper_name(name)) break;
    }
    if (candidates.size() > 1) {
        // Cell names are bytes in the file: undecodable ones are replaced.
        PyRef shown = PyRef::steal(utf8_to_python(chosen));
        if (!shown) return false;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "Multiple top-level cells found. Loading '%U'. Specify 'cell_name' to select a "
                             "specific cell.",
                             shown.get()) < 0)
            return false;
    }
    return true;
}

// A null return leaves a Python exception pending; a missing cell is no error and gives an empty
// list.
PyObject* structures_from_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "technology", "cell_name", "classification", nullptr};
    PyObject* filename_bytes = nullptr;
    PyObject* technology_object = nullptr;
    const char* cell_name = nullptr;
    const char* classification_arg = "optical";
    // The converter hands over a new bytes object, which filename_holder takes just after success.
    // PyUnicode_FSConverter supports cleanup, so if a later argument fails the parser releases the
    // bytes itself. 'z' lets None through as a null cell_name, which selects the guessing branch
    // further down.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|Ozs:orthovex_structures_from_layout",
                                     const_cast<char**>(keywords), PyUnicode_FSConverter, &filename_bytes,
                                     &technology_object, &cell_name, &classification_arg))
        return nullptr;
    PyRef filename_holder = PyRef::steal(filename_bytes);
    int classification = 0;
    if (std::strcmp(classification_arg, "electrical") == 0) {
        classification = 1;
    } else if (std::strcmp(classification_arg, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }

    LayoutImportOptions options;
    options.technology = technology_from_object(technology_object);
    if (!options.technology) return nullptr;
    options.compact = true;
    options.settings = current_settings();
    const Settings settings = options.settings;
    const std::filesystem::path path(
        std::string(PyBytes_AS_STRING(filename_bytes), static_cast<size_t>(PyBytes_GET_SIZE(filename_bytes))));

    ErrorHandler error;
    layout::ComponentMap components;
    // The string allocation can throw, and a C++ exception must not pass through the interpreter's
    // C frames, so the step is wrapped in guarded.
    if (!guarded([&] {
            if (cell_name) options.cell_names.emplace_back(cell_name);
        }))
        return nullptr;
    // The lambda works on C++ values alone; code that runs without the interpreter must not touch
    // Python objects. Problems are gathered in error and raised afterwards.
    if (!without_interpreter([&] { components = load_layout(path, options, error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    std::string chosen;
    if (cell_name) {
        chosen = cell_name;
    } else if (!guarded([&] { return guess_top_level(components, chosen); })) {
        return nullptr;
    }
    const auto found = components.find(chosen);
    if (found == components.end()) return PyList_New(0);

    std::vector<std::shared_ptr<Structure3D>> solids;
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    if (!guarded([&] {
            solids = extrude_component(*found->second, 0, 0, settings.tolerance, classification, used, settings,
                                       error);
        }))
        return nullptr;
    // Checked before the solids are converted, so a failed extrusion yields no partial list.
    if (error_handler_to_python(error)) return nullptr;

    // The list starts with null slots. Leaving the loop early is fine: freeing a partly filled
    // list skips the empty slots and drops the structures already stored.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(solids.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < solids.size(); ++i) {
        PyRef geometry = PyRef::steal(structure3d_to_orthovex_geometry(solids[i]));
        if (!geometry) return nullptr;
        PyObject* structure = orthovex_structure_from_geometry(geometry.get(), solids[i]->medium);
        if (!structure) return nullptr;
        // PyList_SET_ITEM takes over the reference, so structure stays a raw pointer and is not
        // released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), structure);
    }
    return list.release();
}

// The handler takes three parameters, unlike PyCFunction, so it is cast by way of a plain function
// pointer; METH_KEYWORDS makes the interpreter call it with the third one. The text before '--' is
// what Python shows as the signature, so it must follow the keywords array.
PyMethodDef orthovex_layout_methods[] = {
    {"orthovex_structures_from_layout",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(structures_from_layout_function)),
     METH_VARARGS | METH_KEYWORDS,
     "orthovex_structures_from_layout(filename, technology=None, cell_name=None, classification='optical')\n"
     "--\n\n"
     "Structures of the simulation package from one cell of a layout file.\n\n"
     "The cell is loaded as load_layout would load it and extruded with\n"
     "the technology's extrusion specifications.\n\n"
     "Args:\n"
     "    filename (str | bytes | PathLike): GDSII or OASIS file.\n"
     "    technology (Technology | None): Technology for loading and\n"
     "      extrusion; None uses the configured default.\n"
     "    cell_name (str | None): Cell to convert. None takes the cell that\n"
     "      no other cell places, preferring names that do not begin with\n"
     "      '$', '.' or '_' (with a RuntimeWarning when there are several).\n"
     "    classification (str): 'optical' or 'electrical': which medium of\n"
     "      each extrusion specification is used.\n\n"
     "Returns:\n"
     "    list: One structure per extruded solid; empty when the file has no\n"
     "    cells or lacks the requested one."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation with the table above, whose null entry marks its end.
RegisterFunctions orthovex_layout_registration(orthovex_layout_methods);

}  // namespace

}  // namespace zelk::python
