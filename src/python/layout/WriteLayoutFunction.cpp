// The module function that writes components to one layout file.
#include "object/CoreCall.hpp"

#include <string>
#include <vector>

#include "component/CallWithComponent.hpp"
#include "component/ComponentObject.hpp"
#include "layout/GdsFileWriter.hpp"
#include "layout/OasWriter.hpp"
#include "object/PropertiesObject.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/Utilities.hpp"

namespace zelk::python {

namespace {

// Writes the given components to a GDSII or OASIS file, the format following from the file name.
// The filename and components are taken by hand from the positional tuple, and the options are
// parsed separately by keyword. Argument types are checked before a writer starts, and shared
// pointers to the components are held until it returns. Failures arrive along two paths, a pending
// Python exception and the error handler; the exception is looked at first. A null return means
// that an exception is set.
PyObject* write_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // The tuple macros below do no bounds check, so this test guards item 0 and also keeps count -
    // 1 from going negative.
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "write_layout() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &converted)) return nullptr;
    PyRef bytes = PyRef::steal(converted);

    static const char* keywords[] = {"paths_to_polygons", "compression_level",  "fracture_limit",
                                     "library_name",      "library_properties", "pre_export_function",
                                     nullptr};
    int paths_to_polygons = 1;
    unsigned char compression_level = 9;
    long long fracture_limit = 0;
    const char* library_name = "LIBRARY";
    PyObject* library_properties = Py_None;
    PyObject* pre_export = Py_None;
    // Parsing against an empty tuple makes the options keyword-only: positional values after the
    // filename are components, however many there are. It also means that filename=... is refused,
    // as an unknown keyword here or, with no positional argument, as missing above.
    PyRef no_positional = PyRef::steal(PyTuple_New(0));
    if (!no_positional) return nullptr;
    // 'b' refuses values outside 0 to 255 and 'L' those beyond long long, so a negative
    // compression level fails here.
    if (!PyArg_ParseTupleAndKeywords(no_positional.get(), kwargs, "|pbLsOO:write_layout",
                                     const_cast<char**>(keywords), &paths_to_polygons, &compression_level,
                                     &fracture_limit, &library_name, &library_properties, &pre_export))
        return nullptr;

    std::vector<const Component*> components;
    // Owns the components during the write. The other vector holds raw pointers to the same
    // objects, and the callback can run Python code that drops or alters the caller's own
    // references.
    std::vector<std::shared_ptr<Component>> held;
    // Reserving inside guarded means that the push_back calls in the loop need no allocation and
    // can't throw outside it.
    if (!guarded([&] {
            components.reserve(static_cast<size_t>(count - 1));
            held.reserve(static_cast<size_t>(count - 1));
        }))
        return nullptr;
    for (Py_ssize_t i = 1; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (!is_component(item)) {
            // Positions count from 1 with the filename as the first, so the item at index 2 is
            // reported as position 3.
            PyErr_Format(PyExc_TypeError, "Argument in position %zd is not an instance of 'Component'.", i + 1);
            return nullptr;
        }
        if (!core_of<Component>(item)) return nullptr;
        held.push_back(as_core_object<Component>(item)->core);
        components.push_back(held.back().get());
    }
    if (!check_optional_callable(pre_export, "pre_export_function")) return nullptr;
    // This type check is what makes the cast to PropertiesObject further down valid.
    if (library_properties != Py_None && !is_properties_object(library_properties)) {
        PyErr_SetString(PyExc_TypeError, "'library_properties' must be a Properties instance.");
        return nullptr;
    }

    std::string path;
    std::string name;
    bool oasis = false;
    if (!guarded([&] {
            path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
            name = library_name;
            oasis = is_oasis_file(path, false);
        }))
        return nullptr;
    const Settings settings = current_settings();
    ErrorHandler error;
    const PreExportFunction callback = component_callback(pre_export);
    // Stays null when no properties were given. It is moved into the OASIS writer and is not used
    // after that.
    std::shared_ptr<Properties> library;
    if (library_properties != Py_None) library = reinterpret_cast<PropertiesObject*>(library_properties)->properties;
    bool written = false;
    // Polled at every record or element: a few milliseconds of work between
    // questions.
    InterruptCheck interrupt = signal_interrupt_check();
    if (!guarded([&] {
            // Options of the other format are dropped without a message: fracture_limit and name
            // go to the GDSII writer, compression_level and library to the OASIS one.
            written = oasis ? layout::write_oasis_file(path, components, paths_to_polygons != 0, compression_level,
                                                       std::move(library), callback, settings, error, &interrupt)
                            : layout::write_gdsii_file(path, components, paths_to_polygons != 0, fracture_limit,
                                                       name, callback, settings, error, &interrupt);
        }))
        return nullptr;
    // An exception of the pre-export function (or of a signal handler) is
    // what the caller sees.
    if (PyErr_Occurred()) return nullptr;
    // A writer can return false without recording a reason. This supplies one, as the function
    // would otherwise return None as if the file had been written.
    if (!written && !error.has_error())
        error.error(oasis ? "Unable to prepare components for OASIS export."
                          : "Unable to prepare components for GDSII export.");
    if (error_handler_to_python(error)) return nullptr;
    Py_RETURN_NONE;
}

// Both flags are needed: the filename and components arrive in args, the options in kwargs, which
// is null when no keyword was given.
PyMethodDef write_layout_methods[] = {
    {"write_layout", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_layout_function)),
     METH_VARARGS | METH_KEYWORDS,
     "write_layout(filename, *components, paths_to_polygons=True, compression_level=9, fracture_limit=0, "
     "library_name='LIBRARY', library_properties=None, pre_export_function=None)\n--\n\n"
     "Write components, with everything they place, to one GDSII or OASIS\n"
     "file.\n\n"
     "Names are made non-empty and unique, and the pre-export function is\n"
     "run, on shallow copies: the components in memory are never changed.\n"
     "A component tree with a placement cycle is refused before the file is\n"
     "created. File names ending in '.oas', '.OAS', '.oasis' or '.OASIS' are\n"
     "written as OASIS, all others as GDSII. Names and texts that OASIS\n"
     "cannot hold are refused before an OASIS file is created. KLayout's\n"
     "context information that components hold (their properties\n"
     "'KLAYOUT_CONTEXT' and 'KLAYOUT_LIBRARY_CONTEXT', and the library\n"
     "context of the files they were loaded from) is written in the form\n"
     "KLayout reads; libraries that give one meta information key different\n"
     "values are refused before the file is created.\n\n"
     "Args:\n"
     "    filename (str | bytes | os.PathLike): Output path.\n"
     "    *components (Component): Top components, in order.\n"
     "    paths_to_polygons (bool): Write paths as polygons (paths without\n"
     "      width, or of no length with flush ends, which have no outline, stay\n"
     "      paths).\n"
     "    compression_level (int): Compression level of OASIS files: 0 writes\n"
     "      cell contents as they are, 1 to 9 compress each cell's contents.\n"
     "    fracture_limit (int): Polygons with more vertices are written as\n"
     "      triangles; values up to 4 disable fracturing.\n"
     "    library_name (str): Name of the GDSII library.\n"
     "    library_properties (Properties | None): Properties of an OASIS\n"
     "      library.\n"
     "    pre_export_function (Callable[[Component], Any] | None): Called\n"
     "      with a shallow copy of each component before it is written."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions write_layout_registration(write_layout_methods);

}  // namespace

}  // namespace zelk::python
