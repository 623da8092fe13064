// The module function load_layout: reads a layout file into components with
// the interpreter released around the read.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "component/CallWithComponent.hpp"
#include "component/ComponentObject.hpp"
#include "geometry/LayerConverters.hpp"
#include "layout/LayoutLoading.hpp"
#include "object/ConfigObject.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PropertiesObject.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/StructureBinding.hpp"
#include "technology/TechnologyAccess.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Files this large on disk are compacted when `compact` is "auto": below it
// the compaction costs more than the memory it saves.
constexpr std::uintmax_t automatic_compaction_size = 268435456;
// Smaller files are compacted when "auto" finds that their element
// repetitions expand to this many shapes: such a file can be a few kilobytes.
constexpr uint64_t automatic_compaction_expansion = uint64_t{1} << 20;

// File-system path conversion that lets None through as "not given".
int path_or_none(PyObject* object, void* address) {
    // The address is that of a PyObject pointer, as the converter protocol of the argument parser
    // prescribes. On success with a real path the caller owns the bytes object stored there.
    auto* out = static_cast<PyObject**>(address);
    if (object == Py_None) {
        *out = nullptr;
        // Nonzero means success. PyUnicode_FSConverter reports it with Py_CLEANUP_SUPPORTED rather
        // than 1, so callers should test for zero only.
        return 1;
    }
    return PyUnicode_FSConverter(object, out);
}

// The argument must be a non-null bytes object, since these macros check neither. The path stays
// in the file-system encoding and is not decoded.
std::string bytes_text(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// True, false or "auto" (any str subclass); automatic compaction looks at the
// file's size without failing when it cannot be had (the open reports then),
// and below the size leaves the decision to what the repetitions expand to.
bool resolve_compact(PyObject* compact, const std::string& path, LayoutImportOptions& options) {
    bool& out = options.compact;
    // Only an omitted argument counts as "auto" here. An explicit None is neither a str nor a bool
    // and ends in the ValueError below.
    bool automatic = !compact;
    if (compact) {
        // The comparison is exact, so "AUTO" is refused too.
        if (PyUnicode_Check(compact) && PyUnicode_CompareWithASCIIString(compact, "auto") == 0) {
            // Takes in the size test further down, which settles the flag in place of a value from
            // the caller.
            automatic = true;
        } else if (Py_IS_TYPE(compact, &PyBool_Type)) {
            // Only the two bool objects get here; the integers 1 and 0 fail the type test and
            // raise.
            out = compact == Py_True;
        } else {
            PyErr_SetString(PyExc_ValueError, "'compact' must be True, False, or 'auto'.");
            return false;
        }
    }
    if (automatic) {
        // The overload taking an error code reports a missing file through it instead of throwing.
        std::error_code code;
        std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), code);
        // The error code has to be tested first, because file_size returns the largest possible
        // value on failure and would pass for a huge file. A file of exactly 268435456 bytes is
        // compacted; one of 4096 bytes leaves the flag false and sets the expansion threshold of
        // 1048576 instead.
        out = !code && size >= automatic_compaction_size;
        // Deciding by the expansion may read the file more than once: regular
        // files only.
        if (!out && !code) options.compact_above_expanded = automatic_compaction_expansion;
    }
    return true;
}

// A layer of the `layers` filter: a (layer, datatype) pair or a layer name of
// the technology. False, with no error of its own, for anything else (an
// error of the item's conversion stays pending).
bool try_layer_from_object(PyObject* item, const std::shared_ptr<Technology>& technology, Layer& out) {
    // Strings must be handled before the sequence test, since a str is a sequence as well and a
    // two-character layer name would otherwise be taken for a pair.
    if (PyUnicode_Check(item)) {
        Py_ssize_t size = 0;
        // The buffer belongs to the str and is valid only while item lives. A str with lone
        // surrogates has no UTF-8 form; the call then returns null with an error set.
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (!text) return false;
        const Layer* found = TechnologyLayers(technology).find(std::string_view(text, static_cast<size_t>(size)));
        if (!found) return false;
        out = *found;
        return true;
    }
    if (!PySequence_Check(item)) return false;
    // A tuple cannot change length, so the size test still holds while the numbers are converted,
    // even if a conversion runs Python code.
    PyRef items = sequence_tuple(item);
    if (!items || PyTuple_GET_SIZE(items.get()) != 2) return false;
    // The datatype is not converted once the layer number has failed, so no conversion starts with
    // an error pending. The output may then be half written, and the caller discards it.
    return layer_number_from_python(PyTuple_GET_ITEM(items.get(), 0), out.layer) &&
           layer_number_from_python(PyTuple_GET_ITEM(items.get(), 1), out.datatype);
}

// Accepts an arbitrary iterable and merges duplicates in the set. Passing the bare pair (1, 0)
// fails: its first item, 1, is neither a string nor a sequence, so the RuntimeError below is
// raised. The pair has to be wrapped, as in [(1, 0)].
bool read_layer_filter(PyObject* layers, const std::shared_ptr<Technology>& technology,
                       std::unordered_set<Layer>& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(layers));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Unable to get iterator from argument 'layers'.");
        return false;
    }
    // Each item is a new reference, released at the end of its turn of the loop.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        Layer layer;
        if (!try_layer_from_object(item.get(), technology, layer)) {
            raise_conversion_error(PyExc_RuntimeError, "Unable to get layer from 'layers'.");
            return false;
        }
        out.insert(layer);
    }
    // PyIter_Next returns null both at the end and when the iterator raises; only the pending
    // error tells the two apart.
    return !PyErr_Occurred();
}

// Names are collected in iteration order with duplicates kept. On false an exception is set, and
// names read before the failure may remain in the output.
bool read_cell_names(PyObject* cell_names, std::vector<std::string>& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(cell_names));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Unable to get iterator from argument 'cell_names'.");
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, "Items in 'cell_names' must be strings.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (!text) return false;
        // Copied at once, because the text lives in the item's own buffer and the item is released
        // before the next one is fetched.
        out.emplace_back(text, static_cast<size_t>(size));
    }
    return !PyErr_Occurred();
}

// Works in three stages: convert the arguments into options, read the file without the interpreter
// lock, then run the post-load function and build the result with the lock held again. Everything
// the read needs must therefore be plain C++ data by the end of the first stage.
PyObject* load_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename",          "technology",         "layers",  "cell_names",
                                     "library_properties", "post_load_function", "compact", "temp_dir",
                                     nullptr};
    // Null marks an argument that was not given. The parser lends its objects without a new
    // reference, except for the filename, where the converter creates bytes that this function
    // owns.
    PyObject* filename_bytes = nullptr;
    PyObject* technology_object = nullptr;
    PyObject* layers = nullptr;
    PyObject* cell_names = nullptr;
    int return_library_properties = 0;
    PyObject* post_load_function = nullptr;
    PyObject* compact = nullptr;
    PyObject* temp_dir = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|OOOpOOO:load_layout", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename_bytes, &technology_object, &layers,
                                     &cell_names, &return_library_properties, &post_load_function, &compact,
                                     &temp_dir))
        return nullptr;
    // Taken over directly after parsing, so the early returns below release the bytes. The
    // filename is a required argument, so the pointer is not null here.
    PyRef filename_holder = PyRef::steal(filename_bytes);
    const std::string filename = bytes_text(filename_bytes);

    LayoutImportOptions options;
    if (!resolve_compact(compact, filename, options)) return nullptr;
    if (temp_dir) {
        PyObject* converted = nullptr;
        if (!path_or_none(temp_dir, &converted)) return nullptr;
        // Holds either the converted bytes or null for None; in the latter case temp_dir keeps its
        // initial value.
        PyRef holder = PyRef::steal(converted);
        if (converted) options.temp_dir = bytes_text(converted);
    }
    if (!check_optional_callable(post_load_function, "post_load_function")) return nullptr;
    // None and an omitted argument are folded into one null pointer, so a single test suffices
    // after the load.
    if (post_load_function == Py_None) post_load_function = nullptr;
    // Must be resolved before the layer filter, which looks layer names up in this technology.
    options.technology = technology_from_object(technology_object);
    if (!options.technology) return nullptr;
    // None skips the filter and leaves the set empty, the same state an empty iterable produces,
    // so both keep every layer.
    if (layers && layers != Py_None && !read_layer_filter(layers, options.technology, options.layers))
        return nullptr;
    if (cell_names && cell_names != Py_None && !read_cell_names(cell_names, options.cell_names)) return nullptr;
    options.settings = current_settings();
    // Ctrl-C ends the read, which runs without the lock (a pipe may wait for
    // its writer, or never end).
    InterruptCheck interrupt = throttled_signal_interrupt_check();
    // The options hold only a pointer, so interrupt must stay in scope until the read has
    // returned.
    options.interrupt = &interrupt;

    ErrorHandler error;
    layout::ComponentMap components;
    // The lambda uses the copied filename, the options and the error handler, and no Python
    // object, as it must while other threads may run Python code.
    if (!without_interpreter([&] { components = load_layout(std::filesystem::path(filename), options, error); }))
        return nullptr;
    // Comes before the post-load function, so that function never runs on a load that is being
    // reported as failed.
    if (error_handler_to_python(error)) return nullptr;

    // Runs over the whole map before the dictionary is built. If one call raises, the remaining
    // components are skipped and no result is returned.
    if (post_load_function)
        for (const auto& [name, component] : components)
            if (!call_with_component(post_load_function, component)) return nullptr;

    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    // Keys come from the map of the load, not from the components, so a rename made by the
    // post-load function does not alter them.
    for (const auto& [name, component] : components) {
        // Names are bytes in the file: undecodable ones are replaced, as the
        // component's name attribute replaces them.
        PyRef key = PyRef::steal(utf8_to_python(name));
        // A failed key leaves the value null as well, so the one test below covers both.
        // PyDict_SetItem takes its own references, and the two holders release theirs on each
        // turn.
        PyRef value = PyRef::steal(key ? component_to_python(component) : nullptr);
        if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (!return_library_properties) return result.release();

    // Read from the options after the load, where the reader leaves what it found in the file.
    std::shared_ptr<Properties> library_properties = options.library_properties;
    // An empty set stands in for a file without properties, so the second tuple element is a
    // Properties object in either case.
    if (!library_properties) library_properties = std::make_shared<Properties>();
    PyRef properties = PyRef::steal(get_properties_object(library_properties));
    if (!properties) return nullptr;
    // PyTuple_Pack adds its own references, so both holders can release theirs as the function
    // returns.
    return PyTuple_Pack(2, result.get(), properties.get());
}

// The docstrings open with a signature line closed by "--", which Python splits off and offers to
// inspect.signature as the text signature.
PyMethodDef layout_load_methods[] = {
    {"load_layout", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(load_layout_function)),
     METH_VARARGS | METH_KEYWORDS,
     "load_layout(filename, technology=None, layers=None, cell_names=None, library_properties=False, "
     "post_load_function=None, compact='auto', temp_dir=None)\n--\n\n"
     "Load the cells of a GDSII or OASIS layout file as components.\n\n"
     "The format is recognised from the file's content, not its name (a\n"
     "gzip-compressed file raises RuntimeError). Every\n"
     "cell becomes a component; cells whose names repeat in the file are\n"
     "renamed, and placements of one cell by another become references\n"
     "(an axis-aligned array as one reference with columns and rows).\n"
     "Defects that cannot change the geometry are reported as one\n"
     "RuntimeWarning; anything else raises RuntimeError naming the place in\n"
     "the file. KLayout's context information (meta information of the\n"
     "library and of cells) loads as properties, never as a cell: a cell's\n"
     "under 'KLAYOUT_CONTEXT', the library's under 'KLAYOUT_CONTEXT' of the\n"
     "library properties. Every component of the load (and every copy of\n"
     "one, in store documents and design files too) keeps those library\n"
     "properties, one set shared by all, and writing any of them writes the\n"
     "library's context they hold, as changed since the load.\n\n"
     "Args:\n"
     "    filename (str | bytes | PathLike): File to read.\n"
     "    technology (Technology | None): Technology of the new components;\n"
     "      None uses the configured default technology.\n"
     "    layers (Iterable | None): Only these layers, each a (layer, datatype)\n"
     "      pair or a layer name of the technology; None or an empty iterable\n"
     "      keeps every layer.\n"
     "    cell_names (Iterable[str] | None): Only these cells, with every cell\n"
     "      they place; names not in the file add nothing. None or an empty\n"
     "      iterable keeps every cell.\n"
     "    library_properties (bool): Also return the library's properties.\n"
     "    post_load_function (Callable | None): Called once with each loaded\n"
     "      component (every one, placed cells included, in no defined order);\n"
     "      its result is ignored and an exception it raises ends the load.\n"
     "    compact (bool | str): Gather repeated placements and shapes into\n"
     "      arrays; 'auto' does so for files of 256 MiB or more and for files\n"
     "      whose shape repetitions expand to 2**20 shapes or more.\n"
     "    temp_dir (str | bytes | PathLike | None): Directory for temporary\n"
     "      files of a compacting load; None uses anonymous temporary files.\n\n"
     "Returns:\n"
     "    dict[str, Component] | tuple[dict[str, Component], Properties]: The\n"
     "    components by cell name, with the library properties (an empty set\n"
     "    when the file has none) when asked for.\n\n"
     "Example:\n"
     "    >>> cells = load_layout('chip.gds', layers=[(1, 0)], cell_names=['TOP'])\n"
     "    >>> top = cells['TOP']"},
    {nullptr, nullptr, 0, nullptr},
};

// Holds the address of the table above, so that array must keep static storage and may not become
// a local.
RegisterFunctions layout_load_registration(layout_load_methods);

}  // namespace

}  // namespace zelk::python
