/*
 * Exposes the core S matrix to Python as a type that can be built from arrays, read from and
 * written to Touchstone files, indexed, compared and modified. Each Python object holds a shared
 * pointer to a core matrix, and methods fetch it first and return null with an exception when
 * there is none. Getters and indexing hand out NumPy copies, while force_symmetric and
 * apply_time_delay change the shared matrix in place and return the same object. Construction,
 * loading and phase estimation fill a separate matrix and attach it to an object only once it is
 * complete. Element keys are parsed by one function for both construction and indexing.
 */
#include "circuit/SMatrixObject.hpp"

#include <cmath>
#include <cstring>
#include <map>

#include "object/CoreCall.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortNameMaps.hpp"
#include "port/PortObject.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"

namespace zelk::python {

using zelk::SMatrix;

namespace {

// A named array because it is passed as a template argument to core_copy, where a string literal
// is not allowed.
constexpr char s_matrix_copy_failure[] = "Error copying S matrix.";
// In micrometers per second, so dividing by a frequency in Hz gives micrometers.
constexpr double speed_of_light_um = 2.99792458e14;
constexpr const char* key_message = "Keys in 'elements' must be sequences of 2 strings: input, output.";

// A plain function, since the type specification takes the comparison as a template argument.
bool s_matrix_equal(const SMatrix& a, const SMatrix& b) { return a == b; }

// Returns null so that a getter can set the error and return in one expression.
PyObject* array_failure() {
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// Fills a fresh matrix and installs it as the very last step, so a bad argument never leaves this
// object holding a half-read one. Frequencies come first because each element's length is checked
// against them.
int s_matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "elements", "ports", nullptr};
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    PyObject* ports = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:SMatrix", const_cast<char**>(keywords), &frequencies,
                                     &elements, &ports))
        return -1;
    auto matrix = std::make_shared<SMatrix>();
    matrix->frequencies = parse_double_vector(frequencies, "frequencies", true);
    if (PyErr_Occurred()) return -1;
    // Must run before the elements are read: the loop below adds a None port for each name not
    // known yet, and would otherwise do so for ports the caller did supply.
    if (!parse_ports(ports, *matrix)) return -1;
    if (!PyDict_Check(elements)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'elements' must be a mapping of port tuples to value arrays.");
        return -1;
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(elements, &position, &key, &value)) {
        // Reading the key and value may run Python code that changes the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        SMatrixKey label;
        if (!parse_element_key(key, label)) return -1;
        // Used only in messages, so that a bad value is reported with its key, such as
        // elements['P0@0', 'P1@0'].
        const std::string name = "elements['" + label.first + "', '" + label.second + "']";
        ComplexVector values = complex_vector_from_object(value, name.c_str(), true);
        if (PyErr_Occurred()) return -1;
        if (values.size() != matrix->frequencies.size()) {
            PyErr_Format(PyExc_ValueError, "%s has length %zu, but 'frequencies' has length %zu: same size expected.",
                         name.c_str(), values.size(), matrix->frequencies.size());
            return -1;
        }
        // Both ends of the element need an entry. With "P0@0" and "P1@0" and no `ports` argument,
        // P0 and P1 are each added once with a null port, however many elements name them.
        for (const std::string* text : {&label.first, &label.second}) {
            const std::string_view port = split_port_mode(*text).name;
            if (!knows_port(*matrix, port)) matrix->ports_3d.emplace(std::string(port), nullptr);
        }
        // Moved last, since the loop above still reads the strings in `label`. If two dict keys
        // parse to the same pair, such as a tuple and a custom sequence, the later one replaces
        // the earlier.
        matrix->elements[std::move(label)] = std::move(values);
    }
    install_core<SMatrix>(self, std::move(matrix));
    return 0;
}

// --- Attributes

PyObject* s_matrix_get_frequencies(PyObject* self, void*) {
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    PyObject* array = double_vector_to_array(matrix->frequencies);
    return array ? array : array_failure();
}

PyObject* s_matrix_get_wavelengths(PyObject* self, void*) {
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    std::vector<double> wavelengths(matrix->frequencies.size());
    // 2e14 Hz gives 1.49896229 micrometers. A zero frequency gives infinity rather than an error,
    // as floating-point division does not throw.
    for (size_t i = 0; i < wavelengths.size(); ++i) wavelengths[i] = speed_of_light_um / matrix->frequencies[i];
    PyObject* array = double_vector_to_array(wavelengths);
    return array ? array : array_failure();
}

PyObject* s_matrix_get_elements(PyObject* self, void*) {
    const auto matrix = core_of<SMatrix>(self);
    return matrix ? element_arrays_to_python(matrix->elements) : nullptr;
}

PyObject* s_matrix_get_ports(PyObject* self, void*) {
    const auto matrix = core_of<SMatrix>(self);
    return matrix ? named_ports_to_python(*matrix) : nullptr;
}

// --- Methods

std::shared_ptr<SMatrix> s_matrix_copy_of(const std::shared_ptr<SMatrix>& source, DeepCopyMap&) {
    // The map goes unused, so copy, __copy__ and __deepcopy__ all end in this same core copy.
    return source->copy();
}

PyObject* s_matrix_deepcopy(PyObject* self, PyObject*, PyObject*) {
    DeepCopyMap memo;
    return copy_to_python<SMatrix, s_matrix_to_python>(self, memo, s_matrix_copy_failure, s_matrix_copy_of);
}

PyObject* s_matrix_write_snp(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:write_snp", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path))
        return nullptr;
    // Owns the bytes object made by the converter; the lambda below reads its buffer while
    // writing.
    PyRef held = PyRef::steal(path);
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    // Writing keeps the interpreter lock, so it uses the plain check and not the released one that
    // loading needs.
    InterruptCheck interrupt = signal_interrupt_check();
    return core_call(self,
                     [&](ErrorHandler& error) { matrix->write_snp(PyBytes_AS_STRING(path), error, &interrupt); });
}

// Turns ["in", ("out", 2)] into ("in", 1), ("out", 2). A missing argument succeeds and leaves the
// list empty. On failure `out` may already hold the earlier items, so callers must drop it.
bool parse_snp_ports(PyObject* ports, std::vector<std::pair<std::string, uint64_t>>& out) {
    if (!ports) return true;
    if (!PySequence_Check(ports)) {
        PyErr_SetString(PyExc_TypeError, "'ports' must be a sequence of strings.");
        return false;
    }
    const Py_ssize_t size = PySequence_Size(ports);
    if (size < 0) {
        raise_conversion_error(PyExc_RuntimeError, "Unable to get lenght of 'ports'.");
        return false;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(ports, i));
        if (!item) return false;
        auto fail = [&] {
            raise_conversion_error(PyExc_TypeError, "'ports[%zd]' is not a string or tuple[string, int].", i);
            return false;
        };
        PyObject* name = item.get();
        uint64_t modes = 1;
        // Declared outside the branch because `name` borrows from pair_name and is read after the
        // branch ends.
        PyRef pair_name, pair_modes;
        // A str is itself a sequence, so it must be recognized before the pair test.
        if (!PyUnicode_Check(name)) {
            if (!PySequence_Check(name) || PySequence_Size(name) != 2) return fail();
            pair_name = PyRef::steal(PySequence_GetItem(item.get(), 0));
            pair_modes = PyRef::steal(PySequence_GetItem(item.get(), 1));
            if (!pair_name || !pair_modes || !PyUnicode_Check(pair_name.get()) || !PyLong_Check(pair_modes.get()))
                return fail();
            name = pair_name.get();
            // A negative or oversized count raises OverflowError, which is passed on unchanged
            // instead of being replaced by the message in `fail`.
            modes = PyLong_AsUnsignedLongLong(pair_modes.get());
            if (PyErr_Occurred()) return false;
        }
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &length);
        if (!text) return false;
        out.emplace_back(std::string(text, static_cast<size_t>(length)), modes);
    }
    return true;
}

PyObject* s_matrix_load_snp(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "ports", nullptr};
    PyObject* path = nullptr;
    PyObject* ports = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O:load_snp", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path, &ports))
        return nullptr;
    PyRef held = PyRef::steal(path);
    std::vector<std::pair<std::string, uint64_t>> port_list;
    if (!parse_snp_ports(ports, port_list)) return nullptr;
    std::shared_ptr<SMatrix> matrix;
    // Allocated while the lock is held, so that running out of memory is reported before any file
    // is read.
    if (!guarded([&] { matrix = std::make_shared<SMatrix>(); })) return nullptr;
    // Read without the lock, as load_snp reads.
    const char* name = PyBytes_AS_STRING(path);
    ErrorHandler error;
    InterruptCheck interrupt = released_signal_interrupt_check();
    if (!without_interpreter([&] {
            // Reads into a local matrix and moves it out only on success, so `matrix` never holds
            // part of a file. Errors gather in `error` and become Python exceptions after the lock
            // is taken again.
            SMatrix read(name, port_list, error, &interrupt);
            if (!error.has_error()) *matrix = std::move(read);
        }))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    return s_matrix_to_python(matrix);
}

PyObject* s_matrix_force_symmetric(PyObject* self, PyObject*) {
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    if (!guarded([&] { matrix->force_symmetric(); })) return nullptr;
    // A new reference to the same object, which lets calls be chained.
    return Py_NewRef(self);
}

PyObject* s_matrix_estimate_delays(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"lossless", nullptr};
    int lossless = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:estimate_delays", const_cast<char**>(keywords), &lossless))
        return nullptr;
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    // The core fills this map first and the dict is built from it afterwards, so the result lists
    // elements in the map's key order.
    std::map<SMatrixKey, double> delays;
    if (!guarded([&] { matrix->estimate_delays(lossless != 0, delays); })) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, delay] : delays) {
        PyRef tuple = PyRef::steal(key_to_python(key));
        PyRef value = PyRef::steal(PyFloat_FromDouble(delay));
        if (!tuple || !value || PyDict_SetItem(dict.get(), tuple.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* s_matrix_estimate_phase(PyObject* self, PyObject*) {
    if (!core_of<SMatrix>(self)) return nullptr;
    std::shared_ptr<SMatrix> copy;
    if (!guarded([&] {
            // The copy is made before estimating, so this object keeps its own phases. The test
            // above has already raised if there is no core matrix to copy.
            copy = as_core_object<SMatrix>(self)->core->copy();
            copy->estimate_phase();
        }))
        return nullptr;
    return s_matrix_to_python(copy);
}

PyObject* s_matrix_apply_time_delay(PyObject* self, PyObject* args) {
    double delay = 0;
    if (!PyArg_ParseTuple(args, "d:apply_time_delay", &delay)) return nullptr;
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    const size_t count = matrix->frequencies.size();
    // Without frequencies there is nothing to scale, and the object is returned as it is.
    if (count == 0) return Py_NewRef(self);
    if (!guarded([&] {
            // The phase factors depend only on frequency, so they are computed once and shared by
            // all elements. This is also the only allocation, and it comes before any element
            // changes, so a failure here leaves the matrix untouched. A delay of 0.25e-12 s at
            // 1e12 Hz gives exp(j pi/2), a quarter turn.
            std::vector<std::complex<double>> factors(count);
            for (size_t k = 0; k < count; ++k)
                factors[k] = std::exp(std::complex<double>(0.0, delay * matrix->frequencies[k] * 6.283185307179586));
            // The smaller of the two sizes bounds the loop, so an element whose length differs
            // from the frequency list is never read or written past its end.
            for (auto& [key, values] : matrix->elements)
                for (size_t k = 0; k < std::min(count, values.size()); ++k) values[k] *= factors[k];
        }))
        return nullptr;
    return Py_NewRef(self);
}

// A stored element is returned as a copy, so writing to the array does not change the matrix. A
// pair without an element reads as zeros when both port names are known, and raises KeyError
// otherwise.
PyObject* s_matrix_subscript(PyObject* self, PyObject* key) {
    SMatrixKey label;
    if (!parse_element_key(key, label)) return nullptr;
    const auto matrix = core_of<SMatrix>(self);
    if (!matrix) return nullptr;
    auto it = matrix->elements.find(label);
    if (it != matrix->elements.end()) return complex_vector_to_array(it->second.data(), it->second.size());
    // Only the port name is looked up, not the mode, so a known port with a mode that no element
    // uses also reads as zeros.
    for (const std::string* text : {&label.first, &label.second}) {
        const std::string port(split_port_mode(*text).name);
        if (!knows_port(*matrix, port)) {
            PyErr_Format(PyExc_KeyError, "'%s' is not a valid port name.", port.c_str());
            return nullptr;
        }
    }
    // One zero per frequency, which gives the array the same length as a stored element.
    std::vector<std::complex<double>> zeros(matrix->frequencies.size());
    return complex_vector_to_array(zeros.data(), zeros.size());
}

// The null slots are length and item assignment: len() and matrix[key] = value raise TypeError.
PyMappingMethods s_matrix_mapping = {nullptr, s_matrix_subscript, nullptr};

// == and != between any two S matrices, whatever their subclasses: scripts
// may derive their own classes from the type.
PyObject* s_matrix_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &s_matrix_type) ||
        !PyObject_TypeCheck(other, &s_matrix_type))
        Py_RETURN_NOTIMPLEMENTED;
    // Held: ports holding Python media run Python code as they compare.
    const std::shared_ptr<SMatrix> a = as_core_object<SMatrix>(self)->core;
    const std::shared_ptr<SMatrix> b = as_core_object<SMatrix>(other)->core;
    // The same object or the same core matrix counts as equal without comparing values, so a
    // matrix equals itself even if it holds NaN. Two distinct objects that both lack a core matrix
    // are unequal.
    const bool same = self == other || (a && a == b);
    const bool result = same || (a && b && s_matrix_equal(*a, *b));
    // Ports holding Python media may fail to compare.
    if (!same && PyErr_Occurred()) return nullptr;
    // For == this yields `result` and for != its opposite: unequal matrices give false == false,
    // which is true.
    return PyBool_FromLong((op == Py_EQ) == result);
}

constexpr const char* s_matrix_doc =
    "SMatrix(frequencies, elements, ports=None)\n--\n\n"
    "S matrix object.\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequency samples in Hz.\n"
    "    elements (dict[tuple[str, str], Sequence[complex]]): Values keyed by\n"
    "      (input, output) port-mode names such as \"P0@0\", one value per\n"
    "      frequency.\n"
    "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Ports the\n"
    "      names refer to; ports named only by elements are added as None.";

// Completes the zero-filled type object. The specification is moved into fill_core_type, so every
// method and getter must be in it before that call.
int prepare_s_matrix() {
    CoreTypeSpec spec = core_type_spec<SMatrix, s_matrix_equal>("zelphane.SMatrix", s_matrix_doc, s_matrix_init);
    spec.methods = {
        {"copy", core_copy<SMatrix, s_matrix_to_python, s_matrix_copy_of, s_matrix_copy_failure>, METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this S matrix; ports are shared.\n\nReturns:\n    SMatrix: New copy."},
        {"__copy__", core_copy<SMatrix, s_matrix_to_python, s_matrix_copy_of, s_matrix_copy_failure>, METH_NOARGS,
         nullptr},
        {"__deepcopy__", method_cast(s_matrix_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"write_snp", method_cast(s_matrix_write_snp), METH_VARARGS | METH_KEYWORDS,
         "write_snp(self, filename)\n--\n\nWrite this S matrix as a Touchstone 2.0 file.\n\n"
         "Args:\n    filename (str | bytes | PathLike): Output file.\n\nReturns:\n    SMatrix: This object."},
        {"load_snp", method_cast(s_matrix_load_snp), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
         "load_snp(cls, filename, ports=())\n--\n\nLoad an S matrix from a Touchstone file.\n\n"
         "Values given for other reference impedances (the option line's, [Reference],\n"
         "or each frequency's \"! Port Impedance\" comments) are referred to 50 ohms.\n\n"
         "Args:\n    filename (str | bytes | PathLike): Input file.\n"
         "    ports (Sequence[str | tuple[str, int]]): Port names, or names with\n"
         "      their number of modes, in file order; P0, P1, ... when empty.\n\n"
         "Returns:\n    SMatrix: Loaded S matrix."},
        {"force_symmetric", s_matrix_force_symmetric, METH_NOARGS,
         "force_symmetric(self)\n--\n\nMake this S matrix reciprocal in place.\n\nReturns:\n    SMatrix: This object."},
        {"estimate_delays", method_cast(s_matrix_estimate_delays), METH_VARARGS | METH_KEYWORDS,
         "estimate_delays(self, lossless=False)\n--\n\nEstimate the delay of every element.\n\n"
         "Args:\n    lossless (bool): Remove the minimum-phase part of the phase change.\n\n"
         "Returns:\n    dict[tuple[str, str], float]: Delays in seconds."},
        {"estimate_phase", s_matrix_estimate_phase, METH_NOARGS,
         "estimate_phase(self)\n--\n\nMinimum-phase estimate of this S matrix.\n\n"
         "Returns:\n    SMatrix: New S matrix with the estimated phases."},
        {"apply_time_delay", s_matrix_apply_time_delay, METH_VARARGS,
         "apply_time_delay(self, delay)\n--\n\nMultiply every element by exp(2j pi f delay), in place.\n\n"
         "Args:\n    delay (float): Delay in seconds.\n\nReturns:\n    SMatrix: This object."},
    };
    spec.getset = {
        {"frequencies", s_matrix_get_frequencies, nullptr, "ndarray: S matrix frequencies (read only).", nullptr},
        {"wavelengths", s_matrix_get_wavelengths, nullptr, "ndarray: S matrix wavelengths (read only).", nullptr},
        {"elements", s_matrix_get_elements, nullptr, "dict[tuple[str, str], ndarray]: S matrix elements (read only).",
         nullptr},
        {"ports", s_matrix_get_ports, nullptr,
         "dict[str, Port | FiberPort | GaussianPort | None]: S matrix ports (read only).", nullptr},
    };
    spec.getset.push_back(properties_getset<SMatrix>());
    spec.getset.push_back(id_getset<SMatrix>());
    fill_core_type(s_matrix_type, std::move(spec));
    // Set after fill_core_type so that these settings stand whatever it writes. The flag allows
    // Python subclasses, which the comparison above accepts through PyObject_TypeCheck.
    s_matrix_type.tp_flags |= Py_TPFLAGS_BASETYPE;
    s_matrix_type.tp_richcompare = s_matrix_richcompare;
    s_matrix_type.tp_as_mapping = &s_matrix_mapping;
    return 0;
}

// Hands the type, its converter and its prepare function to the registry during static
// initialization.
RegisterType register_s_matrix(shared_in_native_values(
    core_binding<SMatrix, s_matrix_to_python>(&s_matrix_type, "SMatrix", prepare_s_matrix, TypeId::SMatrix)));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here and the rest is zero. The type becomes usable once
// prepare_s_matrix has filled it in.
PyTypeObject s_matrix_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Accepts any sequence of two strings, so a list works as well as a tuple. `out` is meaningful
// only when the result is true, since its first half may already be written when the second fails.
bool parse_element_key(PyObject* key, SMatrixKey& out) {
    if (!PySequence_Check(key) || PySequence_Size(key) != 2) {
        raise_conversion_error(PyExc_TypeError, "%s", key_message);
        return false;
    }
    std::string* parts[2] = {&out.first, &out.second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(key, i));
        if (!item || !PyUnicode_Check(item.get())) {
            raise_conversion_error(PyExc_TypeError, "%s", key_message);
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        // The exception from the UTF-8 conversion, for instance over a lone surrogate, is kept in
        // place of the general key message.
        if (!text) return false;
        parts[i]->assign(text, static_cast<size_t>(size));
    }
    return true;
}

// Builds the (input, output) tuple in the same order parse_element_key reads it, so a returned key
// can be used for indexing again.
PyObject* key_to_python(const SMatrixKey& key) {
    PyRef input = PyRef::steal(name_to_python(key.first));
    PyRef output = PyRef::steal(name_to_python(key.second));
    if (!input || !output) return nullptr;
    return PyTuple_Pack(2, input.get(), output.get());
}

PyObject* s_matrix_to_python(const std::shared_ptr<SMatrix>& matrix) {
    return core_to_python<SMatrix>(&s_matrix_type, matrix);
}

// Copies `count` values into a new array that owns its memory, so the caller may free or change
// the source at once. The raw copy works because std::complex<double> is stored as a real and an
// imaginary double, as NPY_CDOUBLE is.
PyObject* complex_vector_to_array(const std::complex<double>* values, size_t count) {
    npy_intp size = static_cast<npy_intp>(count);
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_CDOUBLE);
    if (!array) {
        // NumPy's own exception is replaced by the MemoryError that the other array getters raise.
        PyErr_Clear();
        return array_failure();
    }
    // Skipped for zero values, when `values` may be null.
    if (count) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values, count * sizeof(*values));
    return array;
}

}  // namespace zelk::python
