// Module functions converting between S, Y and Z matrices.
#include <complex>
#include <string>
#include <type_traits>
#include <vector>

#include "circuit/NetworkConversions.hpp"
#include "circuit/SMatrixObject.hpp"
#include "circuit/TerminalMatrixObject.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

// The docstrings in the method table state this default as text, so the two have to change
// together.
constexpr double default_impedance = 50.0;

// `impedances` as the core takes it: None or absent gives every name 50, a
// dict gives exactly its entries (names it lacks stay missing), any other
// number gives every name that number.
bool parse_impedances(PyObject* object, const std::vector<std::string>& names, ImpedanceMap& map) {
    // An omitted argument arrives as a null pointer and an explicit None as an object. Both mean
    // the default.
    if (!object || object == Py_None) {
        for (const std::string& name : names) map[name] = default_impedance;
        return true;
    }
    if (PyDict_Check(object)) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        // Entries are taken without comparing them to `names`, so a name the matrix does not have
        // also enters the map. For names a and b and the dict {"a": 75}, the map holds a alone and
        // b gets no default.
        while (PyDict_Next(object, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "'impedances' dict keys must be strings (terminal names).");
                return false;
            }
            Py_ssize_t size = 0;
            // The text belongs to the key object and is copied into the map only after the value's
            // conversion, so the key has to stay alive until then.
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (!text) return false;
            // The value's conversion may run Python code that changes the dict.
            PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
            const Py_complex number = PyComplex_AsCComplex(value);
            // A real part of -1 is what a failed conversion returns, but it is also a legal
            // number. Only the pending error tells them apart, so -1+0j passes.
            if (number.real == -1.0 && PyErr_Occurred()) {
                raise_conversion_error(PyExc_TypeError, "'impedances' dict values must be numbers (float or complex).");
                return false;
            }
            // Built with the explicit size, so names with embedded null characters stay whole.
            map[std::string(text, static_cast<size_t>(size))] = {number.real, number.imag};
        }
        return true;
    }
    // Reached for everything that is not None or a dict. Objects that Python can convert to
    // complex, such as int and float, are accepted along with complex itself.
    const Py_complex number = PyComplex_AsCComplex(object);
    if (number.real == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(
            PyExc_TypeError,
            "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers.");
        return false;
    }
    // With no names the map stays empty, but the number has been checked by then, so a bad
    // argument fails regardless of the matrix.
    for (const std::string& name : names) map[name] = {number.real, number.imag};
    return true;
}

// Checks the type before the cast to the core object, which is valid only for an instance of
// `type` or of a subclass. An instance without a core is refused through core_of, whose error is
// passed on. The shared pointer in `out` then holds the matrix itself, independently of the Python
// object.
template <typename Core>
bool matrix_argument(PyObject* object, PyTypeObject* type, const char* message, std::shared_ptr<Core>& out) {
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    if (!core_of<Core>(object)) return false;
    out = as_core_object<Core>(object)->core;
    return true;
}

// The S conversions: the names that receive a default or single impedance
// are those the core converts over.
template <typename Input, typename Output, PyObject* (*to_python)(const std::shared_ptr<Output>&)>
PyObject* convert_with_impedances(PyObject* args, PyObject* kwargs, const char* format, const char* keyword,
                                  PyTypeObject* type, const char* type_message,
                                  std::shared_ptr<Output> (*conversion)(const std::shared_ptr<Input>&,
                                                                        const ImpedanceMap&, ErrorHandler&)) {
    // The matrix keyword differs between the four conversions, so the list is built on each call.
    // The parser reads it up to the null entry, and its order has to match the format string.
    const char* keywords[] = {keyword, "impedances", nullptr};
    PyObject* matrix_object = nullptr;
    // Stays null when the argument is omitted, which parse_impedances treats like None.
    PyObject* impedances = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &matrix_object,
                                     &impedances))
        return nullptr;
    std::shared_ptr<Input> matrix;
    if (!matrix_argument(matrix_object, type, type_message, matrix)) return nullptr;
    // Filled before the conversion because a default or a single number has to be spread over the
    // matrix's own names first.
    ImpedanceMap map;
    // Collecting names may throw C++ exceptions, which must not cross into the interpreter. The
    // lambda's own result comes back through the guard, so a false from parse_impedances also ends
    // the call with its Python error.
    if (!guarded([&] {
            std::vector<std::string> names;
            // Empty for an S matrix the core refuses: it then reports why.
            if constexpr (std::is_same_v<Input, SMatrix>)
                names = s_matrix_port_names(*matrix);
            else
                names = matrix->sorted_terminal_names();
            return parse_impedances(impedances, names, map);
        }))
        return nullptr;
    std::shared_ptr<Output> result;
    // A failure reported through the error handler ends the call here, so the result is wrapped
    // only after a conversion that succeeded.
    if (!run_core([&](ErrorHandler& error) { result = conversion(matrix, map, error); })) return nullptr;
    return to_python(result);
}

// The wrapper function is a template argument and the conversion an ordinary one. In the format,
// the bar makes the impedances optional, and the text after the colon is the function name that
// Python shows in argument errors, so it should agree with the method table.
PyObject* s_to_y_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_with_impedances<SMatrix, TerminalMatrix<YMatrixTag>, y_matrix_to_python>(
        args, kwargs, "O|O:s_to_y_matrix", "s_matrix", &s_matrix_type, "'s_matrix' must be an SMatrix instance.",
        s_to_y_matrix);
}

// Shares the S matrix handling of s_to_y_function, including port names as the impedance names;
// only the output type, its wrapper and the core conversion differ.
PyObject* s_to_z_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_with_impedances<SMatrix, TerminalMatrix<ZMatrixTag>, z_matrix_to_python>(
        args, kwargs, "O|O:s_to_z_matrix", "s_matrix", &s_matrix_type, "'s_matrix' must be an SMatrix instance.",
        s_to_z_matrix);
}

// The input here is a terminal matrix, so a default or single impedance is spread over its sorted
// terminal names rather than over port names.
PyObject* y_to_s_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_with_impedances<TerminalMatrix<YMatrixTag>, SMatrix, s_matrix_to_python>(
        args, kwargs, "O|O:y_to_s_matrix", "y_matrix", &y_matrix_type, "'y_matrix' must be a YMatrix instance.",
        y_to_s_matrix);
}

// The impedance counterpart of y_to_s_function. The type object and the template input must name
// the same matrix kind, because the cast in matrix_argument relies on the type check.
PyObject* z_to_s_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert_with_impedances<TerminalMatrix<ZMatrixTag>, SMatrix, s_matrix_to_python>(
        args, kwargs, "O|O:z_to_s_matrix", "z_matrix", &z_matrix_type, "'z_matrix' must be a ZMatrix instance.",
        z_to_s_matrix);
}

// Y and Z are inverses of each other and need no reference impedance, so this path takes the
// matrix alone. Otherwise it follows convert_with_impedances: parse, check the type, run the core,
// wrap the result.
template <typename Input, typename Output, PyObject* (*to_python)(const std::shared_ptr<Output>&)>
PyObject* invert(PyObject* args, PyObject* kwargs, const char* format, const char* keyword, PyTypeObject* type,
                 const char* type_message,
                 std::shared_ptr<Output> (*inversion)(const Input&, ErrorHandler&)) {
    const char* keywords[] = {keyword, nullptr};
    PyObject* matrix_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &matrix_object))
        return nullptr;
    std::shared_ptr<Input> matrix;
    if (!matrix_argument(matrix_object, type, type_message, matrix)) return nullptr;
    std::shared_ptr<Output> result;
    // The inversion takes a plain reference, and the shared pointer above keeps the matrix alive
    // for its duration. A reported failure returns before the result is used.
    if (!run_core([&](ErrorHandler& error) { result = inversion(*matrix, error); })) return nullptr;
    return to_python(result);
}

// For a single terminal, an admittance of 0.02 gives an impedance of 50.
PyObject* y_to_z_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return invert<TerminalMatrix<YMatrixTag>, TerminalMatrix<ZMatrixTag>, z_matrix_to_python>(
        args, kwargs, "O:y_to_z_matrix", "y_matrix", &y_matrix_type, "'y_matrix' must be a YMatrix instance.",
        y_to_z_matrix);
}

// The same inversion in the other direction: a single impedance of 50 gives an admittance of 0.02.
PyObject* z_to_y_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return invert<TerminalMatrix<ZMatrixTag>, TerminalMatrix<YMatrixTag>, y_matrix_to_python>(
        args, kwargs, "O:z_to_y_matrix", "z_matrix", &z_matrix_type, "'z_matrix' must be a ZMatrix instance.",
        z_to_y_matrix);
}

// A string literal that the compiler joins with its neighbours in the docstrings. The trailing
// blank line separates it from the Args section. For one port with Z = 100 and Zr = 50, F cancels
// and S = (100 - 50) / (100 + 50) = 1/3; the second form with Y = 0.01 gives (1 - 0.5) / (1 +
// 0.5), the same.
#define CONVERSION_CONVENTION                                                                             \
    "Travelling-wave S parameters with one complex reference impedance Zr_i per\n"                        \
    "port: S = F^-1 (Z - Zr) (Z + Zr)^-1 F = F^-1 (I - Zr Y) (I + Zr Y)^-1 F,\n"                          \
    "with Zr = diag(Zr_i) and F = diag(sqrt(Re Zr_i)). The phase correction\n"                            \
    "factor of the full travelling-wave definition is omitted: exact for\n"                               \
    "lossless reference media, close for low-loss ports.\n\n"

// Continues an Args section already begun by the text before it, hence the indentation, and ends
// with the blank line before Returns.
#define IMPEDANCES_ARGUMENT                                                                               \
    "    impedances (float | complex | dict[str, float | complex]): Reference\n"                          \
    "      impedance of every port or terminal, or a dict by name (names it\n"                            \
    "      lacks have no impedance).\n\n"

// The table's field has the two-argument type, while these functions also take keywords. Python
// casts the pointer back before the call because the entry carries METH_KEYWORDS, so that flag
// must stay on each entry that uses this. The step through void (*)() keeps compilers from warning
// about the mismatched signatures.
PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Python keeps pointers into this table, so it has to live as long as the functions made from it;
// static storage gives that. The first docstring line together with the "--" line is what Python
// turns into the signature for introspection, and the null entry ends the table.
PyMethodDef network_conversion_methods[] = {
    {"y_to_z_matrix", as_function(y_to_z_function), METH_VARARGS | METH_KEYWORDS,
     "y_to_z_matrix(y_matrix)\n--\n\nInvert an admittance matrix at every frequency.\n\n"
     "Args:\n    y_matrix (YMatrix): Admittance matrix.\n\nReturns:\n    ZMatrix: Impedance matrix."},
    {"z_to_y_matrix", as_function(z_to_y_function), METH_VARARGS | METH_KEYWORDS,
     "z_to_y_matrix(z_matrix)\n--\n\nInvert an impedance matrix at every frequency.\n\n"
     "Args:\n    z_matrix (ZMatrix): Impedance matrix.\n\nReturns:\n    YMatrix: Admittance matrix."},
    {"s_to_y_matrix", as_function(s_to_y_function), METH_VARARGS | METH_KEYWORDS,
     "s_to_y_matrix(s_matrix, impedances=50.0)\n--\n\nAdmittance matrix of a scattering matrix.\n\n"
     CONVERSION_CONVENTION
     "Args:\n    s_matrix (SMatrix): Scattering matrix with one mode per port.\n" IMPEDANCES_ARGUMENT
     "Returns:\n    YMatrix: Admittance matrix over the port names, keyed (row,\n"
     "      column), that is (output, input): the transpose of the SMatrix\n"
     "      keys (input, output), so that element (r, c) goes with\n"
     "      s_matrix[(\"c@0\", \"r@0\")]."},
    {"y_to_s_matrix", as_function(y_to_s_function), METH_VARARGS | METH_KEYWORDS,
     "y_to_s_matrix(y_matrix, impedances=50.0)\n--\n\nScattering matrix of an admittance matrix.\n\n"
     CONVERSION_CONVENTION
     "Args:\n    y_matrix (YMatrix): Admittance matrix.\n" IMPEDANCES_ARGUMENT
     "Returns:\n    SMatrix: Scattering matrix, mode 0 of one port per terminal."},
    {"s_to_z_matrix", as_function(s_to_z_function), METH_VARARGS | METH_KEYWORDS,
     "s_to_z_matrix(s_matrix, impedances=50.0)\n--\n\nImpedance matrix of a scattering matrix.\n\n"
     CONVERSION_CONVENTION
     "Args:\n    s_matrix (SMatrix): Scattering matrix with one mode per port.\n" IMPEDANCES_ARGUMENT
     "Returns:\n    ZMatrix: Impedance matrix over the port names, keyed (row,\n"
     "      column), that is (output, input): the transpose of the SMatrix\n"
     "      keys (input, output), so that element (r, c) goes with\n"
     "      s_matrix[(\"c@0\", \"r@0\")]."},
    {"z_to_s_matrix", as_function(z_to_s_function), METH_VARARGS | METH_KEYWORDS,
     "z_to_s_matrix(z_matrix, impedances=50.0)\n--\n\nScattering matrix of an impedance matrix.\n\n"
     CONVERSION_CONVENTION
     "Args:\n    z_matrix (ZMatrix): Impedance matrix.\n" IMPEDANCES_ARGUMENT
     "Returns:\n    SMatrix: Scattering matrix, mode 0 of one port per terminal."},
    {nullptr, nullptr, 0, nullptr},
};

#undef CONVERSION_CONVENTION
#undef IMPEDANCES_ARGUMENT

// Has to stay below the table: objects of one source file are initialised in the order of their
// definitions, and the entries made by as_function may be filled in only at that time.
RegisterFunctions network_conversion_registration(network_conversion_methods);

}  // namespace

}  // namespace zelk::python
