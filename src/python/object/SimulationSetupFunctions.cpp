// Module functions the package uses while it sets up simulations: the
// pseudo-random bit sequence generators, the mesh settings derived from a
// mesh refinement, the layer refinement of an extrusion and the frequency
// classification.
#include <cstring>
#include <vector>

#include "object/BitSequence.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/MeshRefinement.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Registry.hpp"
#include "technology/ExtrusionSpecObject.hpp"

namespace zelk::python {

namespace {

// Frequencies below this are simulated with the electrical media.
constexpr double classification_frequency_limit = 6e12;

bool expect_one_argument(PyObject* args) {
    if (PyTuple_GET_SIZE(args) == 1) return true;
    PyErr_SetString(PyExc_RuntimeError, "Expected 1 positional argument.");
    return false;
}

// The step function is a template argument, so each generator gets its own instantiation with the
// plain two-parameter signature the method table needs, and no state is kept between calls: the
// caller passes the state in and receives the next one.
template <uint64_t (*next)(uint64_t)>
PyObject* prbs_function(PyObject*, PyObject* args) {
    if (!expect_one_argument(args)) return nullptr;
    const unsigned long long state = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 0));
    // The conversion reports failure with the all-ones value, which is also the valid state 2^64 -
    // 1, so only a pending exception tells the two apart. Negative or too large integers fail here
    // with the error already set.
    if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(next(state));
}

// Reads the single refinement argument for the two functions below. False means a Python error is
// set and the caller must return null; a refinement of exactly -1.0 is accepted, since failure
// also needs a pending exception.
bool refinement_argument(PyObject* args, double& refinement) {
    if (!expect_one_argument(args)) return false;
    refinement = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    return !(refinement == -1.0 && PyErr_Occurred());
}

PyObject* auto_scale_function(PyObject*, PyObject* args) {
    double refinement = 0;
    if (!refinement_argument(args, refinement)) return nullptr;
    return PyFloat_FromDouble(refinement_scale_from_steps(refinement));
}

PyObject* layer_steps_function(PyObject*, PyObject* args) {
    double refinement = 0;
    if (!refinement_argument(args, refinement)) return nullptr;
    const int64_t steps = refinement_layer_steps(refinement);
    // A count of zero or less reaches Python as None, so callers get either None or a positive
    // int.
    if (steps <= 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(steps);
}

PyObject* make_layer_refinement_spec_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 3 positional arguments.");
        return nullptr;
    }
    PyObject* spec = PyTuple_GET_ITEM(args, 0);
    // This check must come before core_of below, which reinterprets the object's memory as an
    // ExtrusionSpec wrapper without testing its type.
    if (!is_extrusion_spec(spec)) {
        PyErr_SetString(PyExc_TypeError, "Argument 0 must be an ExtrusionSpec instance.");
        return nullptr;
    }
    const long min_steps = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
    if (min_steps == -1 && PyErr_Occurred()) return nullptr;
    // The text is a buffer owned by the str, which the argument tuple keeps alive for the whole
    // call, so it is neither copied nor freed.
    const char* classification = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 2));
    if (!classification) return nullptr;
    int electrical = 0;
    // The match is exact and case-sensitive: "optical" leaves the flag at 0, "electrical" sets it
    // to 1, and "Optical" raises ValueError.
    if (std::strcmp(classification, "electrical") == 0) {
        electrical = 1;
    } else if (std::strcmp(classification, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
        return nullptr;
    }
    // Holds the core for the duration of the call. It is null, with RuntimeError set, for a spec
    // whose __init__ never succeeded.
    const auto extrusion = core_of<ExtrusionSpec>(spec);
    if (!extrusion) return nullptr;
    return orthovex_layer_refinement_spec(*extrusion, min_steps, electrical);
}

PyObject* frequency_classification_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", nullptr};
    PyObject* frequencies_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:frequency_classification", const_cast<char**>(keywords),
                                     &frequencies_arg))
        return nullptr;
    std::vector<double> frequencies;
    // Conversion can fail in two ways, by an exception that guarded turns into a false result or
    // by a Python error left pending, and both must end the call before the values are used.
    if (!guarded([&] { frequencies = double_vector_from_object(frequencies_arg, "frequencies", true); }) ||
        PyErr_Occurred())
        return nullptr;
    // NaN compares false and so never counts as electrical.
    for (double f : frequencies)
        if (f < classification_frequency_limit) return PyUnicode_FromString("electrical");
    // Reached when no value lies strictly below the limit: {6e12} is optical, while {193e12, 5e12}
    // returns electrical at its second value.
    return PyUnicode_FromString("optical");
}

// Function objects made from these entries point back into the table, so it needs static storage.
// Flags must match signatures: METH_VARARGS alone passes two parameters, and METH_KEYWORDS adds
// the third that frequency_classification_function takes.
PyMethodDef simulation_setup_methods[] = {
    {"_prbs7", prbs_function<prbs7_next>, METH_VARARGS, "_prbs7(state)\n--\n\nInternal use."},
    {"_prbs15", prbs_function<prbs15_next>, METH_VARARGS, "_prbs15(state)\n--\n\nInternal use."},
    {"_prbs31", prbs_function<prbs31_next>, METH_VARARGS, "_prbs31(state)\n--\n\nInternal use."},
    {"_auto_scale_from_refinement", auto_scale_function, METH_VARARGS,
     "_auto_scale_from_refinement(refinement)\n--\n\nInternal use."},
    {"_layer_steps_from_refinement", layer_steps_function, METH_VARARGS,
     "_layer_steps_from_refinement(refinement)\n--\n\nInternal use."},
    {"_make_layer_refinement_spec", make_layer_refinement_spec_function, METH_VARARGS,
     "_make_layer_refinement_spec(extrusion_spec, min_steps, classification)\n--\n\nInternal use."},
    {"frequency_classification",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frequency_classification_function)),
     METH_VARARGS | METH_KEYWORDS,
     "frequency_classification(frequencies)\n--\n\n"
     "Whether a set of frequencies is simulated as electrical or optical.\n\n"
     "Args:\n"
     "    frequencies (float | Sequence[float]): Frequencies in Hz.\n\n"
     "Returns:\n"
     "    str: 'electrical' when any frequency is below 6 THz, else\n"
     "    'optical' (also for an empty set)."},
    {nullptr, nullptr, 0, nullptr},
};

// Defined after the table because objects in one file are initialised in order of definition.
RegisterFunctions simulation_setup_registration(simulation_setup_methods);

}  // namespace

}  // namespace zelk::python
