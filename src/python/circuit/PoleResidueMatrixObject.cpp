/*
 * Exposes the C++ PoleResidueMatrix to Python as a type that can be built, read, copied, called at
 * frequencies and corrected for passivity. matrix_init turns the Python arguments into a core
 * matrix and install_core puts it into the Python object; the getters and numerical methods fetch
 * it with core_of and return nullptr when that yields nothing. Engine work runs inside guarded,
 * whose false result also ends the method with nullptr. The type object starts almost empty:
 * prepare_pole_residue_matrix supplies its methods, attributes and call slot, and the static
 * registration object passes both on.
 */
#include "circuit/PoleResidueMatrixObject.hpp"

#include <cmath>
#include <string>

#include "circuit/PassivityEnforcement.hpp"
#include "circuit/SMatrixObject.hpp"
#include "component/ElementConverters.hpp"
#include "object/CopiedItems.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortNameMaps.hpp"
#include "port/PortObject.hpp"

namespace zelk::python {

using zelk::PoleResidueMatrix;

namespace {

// An array and not a pointer, because core_copy takes it as a template argument: a named array
// with static storage is allowed there, a string literal is not. empty_frequencies is only passed
// at run time, so a pointer is enough for it.
constexpr char pole_residue_copy_failure[] = "Error copying pole-residue matrix.";
constexpr const char* empty_frequencies = "Argument 'frequencies' cannot be empty.";

// Gives operator== a plain function name, which core_type_spec needs as a template argument.
bool matrix_equal(const PoleResidueMatrix& a, const PoleResidueMatrix& b) { return a == b; }

// Fills matrix.residues and adds port names not yet known. matrix.poles must be set beforehand,
// since it fixes the length of every array. On false a Python error is set and the matrix may be
// partly filled; matrix_init then drops it.
bool parse_residues(PyObject* residues, PoleResidueMatrix& matrix) {
    // PyDict_Next below works on real dicts only, so other mapping types are turned away here.
    if (!PyDict_Check(residues)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'residues' must be a mapping of port tuples to value arrays.");
        return false;
    }
    // One residue per pole plus the constant term: 2 poles need 3 values per element, and a model
    // without poles needs just 1.
    const size_t expected = matrix.poles.size() + 1;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(residues, &position, &key, &value)) {
        // Reading the key and value may run Python code that changes the dict.
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        SMatrixKey label;
        if (!parse_element_key(key, label)) return false;
        const std::string name = "residues['" + label.first + "', '" + label.second + "']";
        ComplexVector values = complex_vector_from_object(value, name.c_str(), true);
        // The converter returns a plain vector, so a failure can only be told from a valid result
        // by the pending Python error.
        if (PyErr_Occurred()) return false;
        if (values.size() != expected) {
            PyErr_Format(PyExc_ValueError, "%s has length %zu, but %zu expected.", name.c_str(), values.size(),
                         expected);
            return false;
        }
        // Both names of the key are reduced to their port part, so several modes of one port share
        // one entry. With only 'A' declared, the key ('A', 'B') adds 'B' with a null port and
        // leaves 'A' as it was. This has to come before label is moved from, because the views
        // refer to its strings.
        for (const std::string* text : {&label.first, &label.second}) {
            const std::string_view port = split_port_mode(*text).name;
            if (!knows_port(matrix, port)) matrix.ports_3d.emplace(std::string(port), nullptr);
        }
        matrix.residues.emplace(std::move(label), std::move(values));
    }
    return true;
}

// Accepts nothing, a dict of delays per element, or one number for all elements. The number form
// reads matrix.residues, so parse_residues must have run first. False means a Python error is set.
bool parse_delays(PyObject* delays, PoleResidueMatrix& matrix) {
    // The delay map stays empty in this case; no zeros are stored.
    if (!delays || delays == Py_None) return true;
    if (PyDict_Check(delays)) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(delays, &position, &key, &value)) {
            // Reading the key and value may run Python code that changes the dict.
            PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
            SMatrixKey label;
            if (!parse_element_key(key, label)) return false;
            const std::string name = "delays['" + label.first + "', '" + label.second + "']";
            const double delay = PyFloat_AsDouble(value);
            // PyFloat_AsDouble returns -1.0 on failure, but -1.0 can also be a real input. Only a
            // pending error marks a failure; a real -1.0 goes on to the sign test and gets the
            // error about negative delays.
            if (delay == -1.0 && PyErr_Occurred()) {
                raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s'.", name.c_str());
                return false;
            }
            // Negative infinity is caught here and gets the negative message. NaN compares false
            // with 0, so it passes this test and is stopped by the isfinite test that follows.
            if (delay < 0) {
                PyErr_Format(PyExc_ValueError, "Delays cannot be negative (negative value in '%s').", name.c_str());
                return false;
            }
            if (!std::isfinite(delay)) {
                PyErr_Format(PyExc_ValueError, "Delays must be finite (non-finite value in '%s').", name.c_str());
                return false;
            }
            matrix.delays.emplace(std::move(label), delay);
        }
        return true;
    }
    const double delay = PyFloat_AsDouble(delays);
    if (delay == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError,
                               "Argument 'delays' must be a mapping of port tuples to values, or a single number.");
        return false;
    }
    if (delay < 0) {
        PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
        return false;
    }
    if (!std::isfinite(delay)) {
        PyErr_SetString(PyExc_ValueError, "Delays must be finite.");
        return false;
    }
    // Copies the number to each element that has residues: with keys ('A', 'A') and ('A', 'B') and
    // a delay of 2e-12, both entries hold 2e-12. Without residues nothing is stored.
    for (const auto& [key, values] : matrix.residues) matrix.delays.emplace(key, delay);
    return true;
}

// Serves as the type's __init__: returns 0 on success and -1 with a Python error set. It can be
// called again on an existing object, which then gets a new matrix.
int matrix_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"poles", "residues", "frequency_scaling", "ports", "delays", nullptr};
    PyObject* poles = nullptr;
    PyObject* residues = nullptr;
    double scaling = PoleResidueMatrix::default_frequency_scaling;
    // Optional arguments that are not passed leave their variables untouched, so these defaults
    // stand. The object pointers are borrowed and are not released here.
    PyObject* ports = Py_None;
    PyObject* delays = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|dOO:PoleResidueMatrix", const_cast<char**>(keywords), &poles,
                                     &residues, &scaling, &ports, &delays))
        return -1;
    // JSON has no form for a non-finite number: such a matrix could not be read back.
    if (!std::isfinite(scaling)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'frequency_scaling' must be finite.");
        return -1;
    }
    // Built aside: a failure leaves the object's previous matrix in place.
    auto matrix = std::make_shared<PoleResidueMatrix>(scaling);
    matrix->poles = complex_vector_from_object(poles, "poles", true);
    if (PyErr_Occurred()) return -1;
    // The order matters and || stops at the first failure. Declared ports go in before residues,
    // so that parse_residues adds null entries only for names still unknown. Delays come last
    // because a single number is spread over the residue keys.
    if (!parse_ports(ports, *matrix) || !parse_residues(residues, *matrix) || !parse_delays(delays, *matrix))
        return -1;
    install_core<PoleResidueMatrix>(self, std::move(matrix));
    return 0;
}

// --- Attributes

PyObject* matrix_get_poles(PyObject* self, void*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    return complex_vector_to_array(matrix->poles.data(), matrix->poles.size());
}

PyObject* matrix_get_residues(PyObject* self, void*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    return matrix ? element_arrays_to_python(matrix->residues) : nullptr;
}

PyObject* matrix_get_frequency_scaling(PyObject* self, void*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    return matrix ? PyFloat_FromDouble(matrix->frequency_scaling) : nullptr;
}

PyObject* matrix_get_delays(PyObject* self, void*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    // The loop below creates Python objects, which can trigger garbage collection and with it
    // other Python code. It therefore walks the result of copied_items and not matrix->delays
    // itself.
    const auto delays = copied_items(matrix->delays);
    if (!delays) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, delay] : *delays) {
        PyRef tuple = PyRef::steal(key_to_python(key));
        PyRef value = PyRef::steal(PyFloat_FromDouble(delay));
        // PyDict_SetItem takes its own references, so tuple and value still release theirs at the
        // end of each pass. An early return also frees the half-built dict.
        if (!tuple || !value || PyDict_SetItem(dict.get(), tuple.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* matrix_get_ports(PyObject* self, void*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    return matrix ? named_ports_to_python(*matrix) : nullptr;
}

// --- Methods

std::shared_ptr<PoleResidueMatrix> copy_of(const std::shared_ptr<PoleResidueMatrix>& source, DeepCopyMap&) {
    return source->copy();
}

// Nothing inside the matrix is a Python value: the memo has nothing to do.
PyObject* matrix_deepcopy(PyObject* self, PyObject*, PyObject*) {
    // Only fills the parameter of copy_to_python. Python's copy.deepcopy records the returned
    // object in its own memo, so two references to one matrix in a structure still end up as one
    // copy.
    DeepCopyMap memo;
    return copy_to_python<PoleResidueMatrix, pole_residue_matrix_to_python>(
        self, memo, pole_residue_copy_failure, copy_of);
}

// Implements matrix(frequencies) through tp_call and returns an SMatrix, also when a single number
// is given.
PyObject* matrix_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__call__", const_cast<char**>(keywords), &argument))
        return nullptr;
    std::vector<double> frequencies;
    // A Python float or int, bool included, becomes a vector of one frequency; anything else is
    // parsed as a sequence. An int too large for a double, such as 10**400, fails in
    // PyFloat_AsDouble, while a frequency of -1.0 is accepted.
    if (PyFloat_Check(argument) || PyLong_Check(argument)) {
        const double f = PyFloat_AsDouble(argument);
        if (f == -1.0 && PyErr_Occurred()) return nullptr;
        frequencies.push_back(f);
    } else {
        frequencies = parse_double_vector(argument, "frequencies", true);
        if (PyErr_Occurred()) return nullptr;
    }
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, empty_frequencies);
        return nullptr;
    }
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    std::shared_ptr<SMatrix> result;
    if (!guarded([&] { result = matrix->evaluate(frequencies); })) return nullptr;
    return s_matrix_to_python(result);
}

PyObject* matrix_get_rms_error(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"s_matrix", nullptr};
    PyObject* data = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_rms_error", const_cast<char**>(keywords), &data))
        return nullptr;
    // core_of<SMatrix> below treats data as an SMatrix object, so the type, or a subclass of it,
    // is established first.
    if (!PyObject_TypeCheck(data, &s_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_matrix' must be an SMatrix instance.");
        return nullptr;
    }
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    const auto samples = core_of<SMatrix>(data);
    if (!samples) return nullptr;
    double error = 0;
    if (!guarded([&] { error = matrix->get_rms_error(*samples); })) return nullptr;
    return PyFloat_FromDouble(error);
}

PyObject* matrix_is_passive(PyObject* self, PyObject*) {
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    bool passive = false;
    // Asked between samples and steps of the eigenvalue solve, each a few
    // milliseconds at most: every query asks.
    InterruptCheck interrupt = signal_interrupt_check(1);
    // An interrupted solve can return normally, leaving passive without a meaningful value.
    // stopped() is therefore checked even when guarded succeeds, and no verdict is returned.
    if (!guarded([&] { passive = matrix->is_passive(&interrupt); }) || interrupt.stopped()) return nullptr;
    return PyBool_FromLong(passive);
}

// Changes the matrix held by self and returns whether it ended up passive. A verdict other than
// passive gives False and not an exception, so callers have to look at the result.
PyObject* matrix_enforce_passivity(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "max_iterations", "real", "feedthrough", nullptr};
    PyObject* argument = nullptr;
    long max_iterations = 20;
    int real = 0, feedthrough = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|lpp:enforce_passivity", const_cast<char**>(keywords), &argument,
                                     &max_iterations, &real, &feedthrough))
        return nullptr;
    std::vector<double> frequencies = parse_double_vector(argument, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, empty_frequencies);
        return nullptr;
    }
    // Must precede the cast to uint64_t below, where -1 would turn into 18446744073709551615
    // iterations.
    if (max_iterations <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_iterations' must be positive.");
        return nullptr;
    }
    const auto matrix = core_of<PoleResidueMatrix>(self);
    if (!matrix) return nullptr;
    bool passive = false;
    // Ctrl-C leaves the corrections made so far, as the iteration limit does.
    // The engine's last test is the verdict; a model it left untested is
    // tested here.
    InterruptCheck interrupt = signal_interrupt_check(1);
    if (!guarded([&] {
            PassivityVerdict verdict = PassivityVerdict::untested;
            matrix->enforce_passivity(real != 0, feedthrough != 0, frequencies, static_cast<uint64_t>(max_iterations),
                                      1e-6, 1e-4, &interrupt, &verdict);
            // After an interrupt the verdict is not used and no further test is started; the
            // stopped() check after the lambda then ends the call.
            if (interrupt.stopped()) return;
            passive = verdict == PassivityVerdict::untested ? matrix->is_passive(&interrupt)
                                                            : verdict == PassivityVerdict::passive;
        }) ||
        interrupt.stopped())
        return nullptr;
    return PyBool_FromLong(passive);
}

// The first line and the "--" marker are split off by CPython as the text signature; the rest
// becomes __doc__. The default scaling is written out by hand, so a change to
// default_frequency_scaling has to be repeated here.
constexpr const char* matrix_doc =
    "PoleResidueMatrix(poles, residues, frequency_scaling=6.283185, ports=None, delays=None)\n--\n\n"
    "Rational model of an S matrix.\n\n"
    "Every element v is exp(2j pi f d_v) (sum_n r_vn / (s - p_n) + r_vN), with\n"
    "s = -1j * frequency_scaling * f.\n\n"
    "Args:\n"
    "    poles (Sequence[complex]): Poles shared by every element.\n"
    "    residues (dict[tuple[str, str], Sequence[complex]]): Per element, one\n"
    "      residue per pole followed by the constant term.\n"
    "    frequency_scaling (float): Factor between frequency and the model\n"
    "      variable.\n"
    "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Ports the\n"
    "      names refer to; ports named only by residues are added as None.\n"
    "    delays (dict[tuple[str, str], float] | float): Element delays in\n"
    "      seconds, or one delay for every element.";

// Describes the type and fills pole_residue_matrix_type, returning 0. Methods that take keywords
// have three parameters and go through method_cast to fit the method table's two-parameter
// function type.
int prepare_pole_residue_matrix() {
    CoreTypeSpec spec = core_type_spec<PoleResidueMatrix, matrix_equal>("zelphane.PoleResidueMatrix", matrix_doc,
                                                                         matrix_init);
    spec.methods = {
        {"is_passive", matrix_is_passive, METH_NOARGS,
         "is_passive(self)\n--\n\nTest whether the model is passive at every frequency.\n\n"
         "A model with poles is passive when every singular value of its matrix\n"
         "stays below 1 at every frequency, its constant term included; a constant\n"
         "model without poles is passive when none exceeds 1 (exactly 1 is\n"
         "passive). A pole on the imaginary axis with any non-zero residue makes\n"
         "the model not passive.\n\n"
         "Returns:\n    bool: Passivity verdict."},
        {"enforce_passivity", method_cast(matrix_enforce_passivity), METH_VARARGS | METH_KEYWORDS,
         "enforce_passivity(self, frequencies, max_iterations=20, real=False, feedthrough=False)\n--\n\n"
         "Perturb this model in place until it is passive.\n\n"
         "Poles move into the left half-plane; residues (and with feedthrough the\n"
         "constant terms) change as little as possible at the given frequencies.\n\n"
         "Args:\n    frequencies (Sequence[float]): Frequencies where the change is minimised.\n"
         "    max_iterations (int): Limit of correction steps.\n"
         "    real (bool): Keep a real model (conjugate pairs) real.\n"
         "    feedthrough (bool): Also correct the constant terms.\n\n"
         "Returns:\n    bool: Whether the model is passive afterwards."},
        {"get_rms_error", method_cast(matrix_get_rms_error), METH_VARARGS | METH_KEYWORDS,
         "get_rms_error(self, s_matrix)\n--\n\nRMS error of this model against sampled data.\n\n"
         "Args:\n    s_matrix (SMatrix): Data, evaluated at its own frequencies.\n\n"
         "Returns:\n    float: RMS error over every element and frequency."},
        {"copy", core_copy<PoleResidueMatrix, pole_residue_matrix_to_python, copy_of, pole_residue_copy_failure>,
         METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this matrix; ports are shared.\n\nReturns:\n    PoleResidueMatrix: "
         "New copy."},
        {"__copy__", core_copy<PoleResidueMatrix, pole_residue_matrix_to_python, copy_of, pole_residue_copy_failure>,
         METH_NOARGS, nullptr},
        {"__deepcopy__", method_cast(matrix_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    };
    // The null setters make these attributes read only: assigning to one raises AttributeError.
    spec.getset = {
        {"poles", matrix_get_poles, nullptr, "ndarray: Poles (read only).", nullptr},
        {"residues", matrix_get_residues, nullptr,
         "dict[tuple[str, str], ndarray]: Residues and constant terms (read only).", nullptr},
        {"frequency_scaling", matrix_get_frequency_scaling, nullptr, "float: Frequency scaling (read only).",
         nullptr},
        {"delays", matrix_get_delays, nullptr, "dict[tuple[str, str], float]: Element delays (read only).", nullptr},
        {"ports", matrix_get_ports, nullptr,
         "dict[str, Port | FiberPort | GaussianPort | None]: Matrix ports (read only).", nullptr},
    };
    spec.getset.push_back(properties_getset<PoleResidueMatrix>());
    spec.getset.push_back(id_getset<PoleResidueMatrix>());
    // spec is moved from here, so additions to methods or getset must come before this call.
    fill_core_type(pole_residue_matrix_type, std::move(spec));
    pole_residue_matrix_type.tp_call = matrix_call;
    return 0;
}

// Constructed during static initialisation. It passes on the address of the type, which is defined
// further down, and the function that fills it in.
RegisterType register_pole_residue_matrix(shared_in_native_values(core_binding<PoleResidueMatrix, pole_residue_matrix_to_python>(
    &pole_residue_matrix_type, "PoleResidueMatrix", prepare_pole_residue_matrix, TypeId::PoleResidueMatrix)));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set and the other slots start as zero until
// prepare_pole_residue_matrix runs, hence the silenced warning. It sits outside the unnamed
// namespace so that other source files can refer to it.
PyTypeObject pole_residue_matrix_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Wraps a core matrix in a Python object of this type. The copy methods above take it as a
// template argument to build their results.
PyObject* pole_residue_matrix_to_python(const std::shared_ptr<PoleResidueMatrix>& matrix) {
    return core_to_python<PoleResidueMatrix>(&pole_residue_matrix_type, matrix);
}

}  // namespace zelk::python
