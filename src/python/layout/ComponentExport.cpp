// Writing a component's tree to a layout file.
#include "object/CoreCall.hpp"

#include <string>

#include "component/CallWithComponent.hpp"
#include "component/ComponentObject.hpp"
#include "layout/ComponentWrite.hpp"
#include "object/PropertiesObject.hpp"
#include "object/SignalInterrupt.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Arguments are converted to C++ values first, then the core writes the file while the interpreter
// lock stays held for the pre-export function. Success returns a new reference to self, so calls
// can be chained.
PyObject* component_write_gds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "fracture_limit", "pre_export_function",
                                     nullptr};
    // Stays null when no filename is given. If a later argument fails to parse, the parser calls
    // PyUnicode_FSConverter again to release the bytes it made, so the early return leaks nothing.
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    // Format "L" raises OverflowError for an integer that does not fit in 64 bits.
    long long fracture_limit = 0;
    PyObject* pre_export = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&pLO:write_gds", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &fracture_limit,
                                     &pre_export))
        return nullptr;
    // An omitted filename leaves this empty, which asks the core to derive the name from the
    // component.
    std::string filename;
    {
        // The converter handed over a new reference, and this holder releases it at the end of the
        // block, once the path has been copied.
        PyRef bytes = PyRef::steal(converted);
        if (bytes && !guarded([&] {
                // The copy goes by the length of the bytes object and may throw when memory runs
                // out, hence the guard around it.
                filename.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
            }))
            return nullptr;
    }
    // Checked before the write starts, so a wrong argument type cannot leave a partly written file
    // behind.
    if (!check_optional_callable(pre_export, "pre_export_function")) return nullptr;
    // The component is held through the call: the pre-export function runs
    // Python code that could drop the last other reference to it.
    const auto held = core_of<Component>(self);
    if (!held) return nullptr;
    // Read once before the write, so the whole export is given one Settings object even though
    // Python code may run in between.
    const Settings settings = current_settings();
    ErrorHandler error;
    const PreExportFunction callback = component_callback(pre_export);
    // Passed by address below, so it has to outlive the write.
    InterruptCheck interrupt = signal_interrupt_check();
    // The callback may enter Python, so this call uses guarded, where load_layout uses
    // without_interpreter. The guard turns C++ exceptions into Python ones; messages collected in
    // error are handled separately afterwards.
    if (!guarded([&] {
            write_gds(*held, filename, paths_to_polygons != 0, fracture_limit, callback, settings, error, &interrupt);
        }))
        return nullptr;
    // An exception of the pre-export function (or of a signal handler) is
    // what the caller sees.
    if (PyErr_Occurred()) return nullptr;
    // Reached only with no exception pending, so the conversion of the core's messages cannot
    // replace one raised by Python code.
    if (error_handler_to_python(error)) return nullptr;
    return Py_NewRef(self);
}

// Follows the same sequence as component_write_gds, with a compression level in place of the
// fracture limit and optional properties for the file itself.
PyObject* component_write_oas(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "compression_level", "library_properties",
                                     "pre_export_function", nullptr};
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    // Must be an unsigned char, because format "b" stores exactly one byte through the pointer. An
    // integer outside 0 to 255 raises OverflowError during parsing.
    unsigned char compression_level = 9;
    PyObject* library_properties = Py_None;
    PyObject* pre_export = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&pbOO:write_oas", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &compression_level,
                                     &library_properties, &pre_export))
        return nullptr;
    std::string filename;
    {
        // Ownership passes to the holder before anything else can fail, so the path bytes are
        // released on each way out of this block.
        PyRef bytes = PyRef::steal(converted);
        if (bytes && !guarded([&] {
                filename.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
            }))
            return nullptr;
    }
    if (!check_optional_callable(pre_export, "pre_export_function")) return nullptr;
    // Remains an empty pointer when the argument is None or omitted, and is passed to the writer
    // in that state.
    std::shared_ptr<Properties> library;
    if (library_properties != Py_None) {
        // The type test must precede the cast below, which reinterprets the object's memory
        // without a check of its own.
        if (!is_properties_object(library_properties)) {
            PyErr_SetString(PyExc_TypeError, "'library_properties' must be a Properties instance.");
            return nullptr;
        }
        // Taking a shared pointer keeps the properties alive through the write, even if the
        // pre-export function drops the last reference to the Python object. The contents are
        // shared with that object, not duplicated.
        library = reinterpret_cast<PropertiesObject*>(library_properties)->properties;
    }
    // Held through the call: the pre-export function runs Python code.
    const auto held = core_of<Component>(self);
    if (!held) return nullptr;
    const Settings settings = current_settings();
    ErrorHandler error;
    const PreExportFunction callback = component_callback(pre_export);
    InterruptCheck interrupt = signal_interrupt_check();
    if (!guarded([&] {
            // The library pointer is moved because it is not needed again here; the component,
            // callback and settings stay owned by this function for the duration of the write.
            write_oas(*held, filename, paths_to_polygons != 0, compression_level, std::move(library), callback,
                      settings, error, &interrupt);
        }))
        return nullptr;
    // A pending exception from Python code takes precedence, so this test must stay ahead of the
    // conversion of the collected messages.
    if (PyErr_Occurred()) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    return Py_NewRef(self);
}

}  // namespace

// The entries carry string literals, so their name and docstring pointers remain valid after the
// vector is copied or destroyed. No null entry closes the list; Python requires one at the end of
// the finished method table.
std::vector<PyMethodDef> component_export_methods() {
    return {
        {"write_gds", method_cast(component_write_gds), METH_VARARGS | METH_KEYWORDS,
         "write_gds(self, filename='', paths_to_polygons=True, fracture_limit=0, pre_export_function=None)\n--\n\n"
         "Write this component and everything it places to a GDSII file.\n\n"
         "The components in memory are never changed: names are made non-empty\n"
         "and unique, and the pre-export function is run, on shallow copies.\n\n"
         "Args:\n"
         "    filename (str | bytes | os.PathLike): Output path; when empty, the\n"
         "      component's name with unusable characters removed, plus '.gds'.\n"
         "    paths_to_polygons (bool): Write paths as polygons; otherwise paths\n"
         "      of constant width and plain segments are written as paths. Paths\n"
         "      without width, or of no length with flush ends, have no outline\n"
         "      and are always written as paths.\n"
         "    fracture_limit (int): Polygons with more vertices are written as\n"
         "      triangles; values up to 4 disable fracturing.\n"
         "    pre_export_function (Callable[[Component], Any] | None): Called\n"
         "      with a shallow copy of each component before it is written.\n\n"
         "Returns:\n    Component: This component."},
        {"write_oas", method_cast(component_write_oas), METH_VARARGS | METH_KEYWORDS,
         "write_oas(self, filename='', paths_to_polygons=True, compression_level=9, library_properties=None, "
         "pre_export_function=None)\n--\n\n"
         "Write this component and everything it places to an OASIS file.\n\n"
         "The components in memory are never changed: names are made non-empty\n"
         "and unique, and the pre-export function is run, on shallow copies.\n"
         "Cell names, property names and label texts that OASIS cannot hold and\n"
         "placement cycles are refused before the file is created.\n\n"
         "Args:\n"
         "    filename (str | bytes | os.PathLike): Output path; when empty, the\n"
         "      component's name with unusable characters removed, plus '.oas'.\n"
         "    paths_to_polygons (bool): Write paths as polygons; otherwise paths\n"
         "      of constant width, plain segments and square ends are written as\n"
         "      paths. Paths without width, or of no length with flush ends, have\n"
         "      no outline and are always written as paths.\n"
         "    compression_level (int): 0 writes cell contents as they are, 1 to 9\n"
         "      compress each cell's contents at that level.\n"
         "    library_properties (Properties | None): Properties of the file.\n"
         "    pre_export_function (Callable[[Component], Any] | None): Called\n"
         "      with a shallow copy of each component before it is written.\n\n"
         "Returns:\n    Component: This component."},
    };
}

}  // namespace zelk::python
