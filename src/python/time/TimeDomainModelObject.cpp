/*
 * Makes the core's TimeDomainModel usable from Python: it is built from a pole-residue matrix and
 * a time step, stepped by single samples or over a whole series, and inspected through attributes.
 * Two counters in the core object guard it. While active_runs is nonzero a run is using the model,
 * and a new __init__, a reset or a new time step is refused; while native_runs is nonzero the
 * model is stepped with the interpreter released, and single steps and reads of the running state
 * are refused too. A time step of zero is allowed at construction, but the stepping methods reject
 * it, so it must be set before the first step.
 */
#include "time/TimeDomainModelObject.hpp"

#include <cstring>
#include <map>
#include <utility>

#include "object/CoreCall.hpp"
#include "object/CopiedItems.hpp"
#include "component/ElementConverters.hpp"
#include "time/NativeContextObject.hpp"
#include "time/NativeStepBinding.hpp"
#include "object/NumpyApi.hpp"
#include "circuit/PoleResidueMatrixObject.hpp"
#include "object/Registry.hpp"
#include "circuit/SMatrixObject.hpp"
#include "time/TimeSeriesObject.hpp"
#include "time/TimeSteppingDriver.hpp"

namespace zelk::python {

using zelk::TimeDomainModel;

namespace {

constexpr char time_domain_model_copy_failure[] = "Error copying time-domain model.";
constexpr const char* zero_step_message = "Time-stepping requires the attribute 'time_step' to be positive.";
constexpr const char* model_running_message = time_domain_model_running;

// Serves as the template argument of core_type_spec. Python's == and != go through
// time_domain_model_richcompare, which first checks that no native run is writing the state.
bool model_equal(const TimeDomainModel& a, const TimeDomainModel& b) { return a == b; }

// A run holds what it steps: nothing it uses may be rebuilt meanwhile.
bool refuse_while_running(const TimeDomainModel* model) {
    // A null model passes, because an object whose __init__ runs for the first time has no core
    // yet.
    if (!model || model->active_runs == 0) return false;
    PyErr_SetString(PyExc_RuntimeError, model_running_message);
    return true;
}

// A run stepping the model with the interpreter released steps its state:
// no other step may meanwhile.
bool refuse_while_stepped_natively(const TimeDomainModel* model) {
    // Unlike refuse_while_running this takes no null, so callers test the result of core_of first.
    if (model->native_runs == 0) return false;
    PyErr_SetString(PyExc_RuntimeError, model_running_message);
    return true;
}

// Nor may anything read that state (equality, the full text, the error of
// the native step) while such a run writes it.
bool refuse_reading_while_stepped(const TimeDomainModel* model) {
    if (model->native_runs == 0) return false;
    PyErr_SetString(PyExc_RuntimeError, TimeDomainModel::stepped_read_message);
    return true;
}

bool check_time_step(double time_step) {
    // The core returns a null pointer for a usable step and the error text otherwise. Zero means
    // "not set yet" and is dealt with by the stepping methods.
    if (const char* problem = TimeDomainModel::time_step_problem(time_step)) {
        PyErr_SetString(PyExc_ValueError, problem);
        return false;
    }
    return true;
}

// Delay lines that no memory holds are refused before any is made.
bool check_lines(const PoleResidueMatrix& matrix, double time_step) {
    std::string problem;
    // There are two ways to fail: the estimate itself may fail, with the error set by guarded, or
    // it may succeed and return a text saying that the lines are too large, which becomes a
    // MemoryError.
    if (!guarded([&] { problem = TimeDomainModel::line_memory_problem(matrix, time_step); })) return false;
    if (problem.empty()) return true;
    PyErr_SetString(PyExc_MemoryError, problem.c_str());
    return false;
}

// Python may call __init__ again on a live object, so the new core is built completely and
// installed last. A failure at any earlier point leaves the object with the core it had.
int time_domain_model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"pole_residue_matrix", "time_step", nullptr};
    PyObject* matrix_object = nullptr;
    double time_step = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:TimeDomainModel", const_cast<char**>(keywords),
                                     &matrix_object, &time_step))
        return -1;
    if (!PyObject_TypeCheck(matrix_object, &pole_residue_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance.");
        return -1;
    }
    if (!check_time_step(time_step)) return -1;
    // Read straight from the object rather than through core_of, which would reject an object that
    // has no core yet, as is the case in a first __init__.
    if (refuse_while_running(as_core_object<TimeDomainModel>(self)->core.get())) return -1;
    // The type check above does not show that the matrix was initialised: a subclass may have
    // skipped the base __init__. This call raises the error for that case, and the next line takes
    // shared ownership.
    if (!core_of<PoleResidueMatrix>(matrix_object)) return -1;
    std::shared_ptr<PoleResidueMatrix> matrix = as_core_object<PoleResidueMatrix>(matrix_object)->core;
    // Has to come before the constructor, which takes `matrix` by move and leaves the local
    // pointer empty.
    if (!check_lines(*matrix, time_step)) return -1;
    std::shared_ptr<TimeDomainModel> model;
    if (!guarded([&] { model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step); })) return -1;
    install_core<TimeDomainModel>(self, std::move(model));
    return 0;
}

// --- Stepping

PyObject* time_domain_model_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"inputs", "outputs", "time_index", "update_state", "shutdown", nullptr};
    PyObject *inputs, *outputs;
    long long time_index = 0;
    int update_state = 1, shutdown = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Lpp:step_single", const_cast<char**>(keywords), &inputs,
                                     &outputs, &time_index, &update_state, &shutdown))
        return nullptr;
    const auto model = core_of<TimeDomainModel>(self);
    // Only native_runs bars a single step. A nonzero active_runs alone does not, so this method
    // still works on a model that step() is running.
    if (!model || refuse_while_stepped_natively(model.get())) return nullptr;
    if (model->time_step() == 0) {
        PyErr_SetString(PyExc_TypeError, zero_step_message);
        return nullptr;
    }
    const size_t keys = model->keys().size();
    // Both arrays must hold one complex value per key, so a model with keys "A" and "B" takes two
    // inputs and two outputs. The pointers go into the arrays themselves: the outputs land in the
    // caller's array and nothing is returned.
    const std::complex<double>* in = check_key_array(inputs, keys, "inputs");
    if (!in) return nullptr;
    std::complex<double>* out = check_key_array(outputs, keys, "outputs", true);
    if (!out) return nullptr;
    ErrorHandler error;
    // The core reports problems through the handler, which is turned into a Python exception only
    // after the call has ended.
    model->step_single(in, out, update_state != 0, error);
    if (error_handler_to_python(error)) return nullptr;
    Py_RETURN_NONE;
}

// Runs a whole series through the general driver, passing this Python object as the stepper. The
// zero-step test and the making of the input series come before the run is counted, so their
// failures can return directly.
PyObject* time_domain_model_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"inputs", "steps", "time_step", "show_progress", nullptr};
    PyObject* inputs = Py_None;
    long long steps = 0;
    double time_step = 0;
    int show_progress = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OLdp:step", const_cast<char**>(keywords), &inputs, &steps,
                                     &time_step, &show_progress))
        return nullptr;
    if (!core_of<TimeDomainModel>(self)) return nullptr;
    // Held for the run: the entry the driver calls points into it.
    const std::shared_ptr<TimeDomainModel> model = as_core_object<TimeDomainModel>(self)->core;
    if (model->time_step() == 0) {
        PyErr_SetString(PyExc_TypeError, zero_step_message);
        return nullptr;
    }
    std::shared_ptr<const TimeSeries> series =
        step_input_series(inputs, steps, time_step, "Argument 'inputs' must be a TimeSeries instance or None.");
    if (!series) return nullptr;
    // Nothing may return between these two counter changes: a missed decrement would leave the
    // model refusing reset, __init__ and a new time step for good. It is a count and not a flag
    // because runs can nest; with two under way, the end of the inner one takes it from 2 to 1 and
    // the model stays locked.
    ++model->active_runs;
    PyObject* result = run_time_stepper(self, series, show_progress != 0, nullptr);
    --model->active_runs;
    return result;
}

PyObject* time_domain_model_reset(PyObject* self, PyObject*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model || refuse_while_running(model.get())) return nullptr;
    model->reset();
    // Returns the object itself with a new reference, so calls can be chained, as in
    // model.reset().step(series).
    return Py_NewRef(self);
}

// --- Attributes

PyObject* get_matrix(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    return model ? pole_residue_matrix_to_python(model->pole_residue_matrix()) : nullptr;
}

PyObject* get_time_step(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    return model ? PyFloat_FromDouble(model->time_step()) : nullptr;
}

// The value is converted before the core is fetched, because PyFloat_AsDouble may call a __float__
// written in Python, and that code could change this object. The run check then sees the state as
// it is after that call.
int set_time_step(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "time_step")) return -1;
    const double time_step = PyFloat_AsDouble(value);
    // -1.0 is also a legal return value of the conversion, so only a pending exception marks a
    // failure.
    if (time_step == -1.0 && PyErr_Occurred()) return -1;
    if (!check_time_step(time_step)) return -1;
    const auto model = core_of<TimeDomainModel>(self);
    if (!model || refuse_while_running(model.get())) return -1;
    // The delay lines are counted in samples, so a smaller step needs longer ones: a delay of 1 ns
    // takes 1000 samples at 1 ps but 1,000,000 at 1 fs. A step that was acceptable for the memory
    // at construction says nothing about the new one.
    if (!check_lines(*model->pole_residue_matrix(), time_step)) return -1;
    return guarded([&] { model->set_time_step(time_step); }) ? 0 : -1;
}

PyObject* get_keys(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model) return nullptr;
    // As they are now: the tuple's allocation may run Python code.
    const auto keys = copied_items(model->keys());
    if (!keys) return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keys->size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < keys->size(); ++i) {
        PyObject* name = name_to_python((*keys)[i]);
        if (!name) return nullptr;
        // The tuple takes over the reference to `name`, so it is not released here. If a later
        // name fails, the partly filled tuple is freed along with the names already in it.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

// The core may list a key more than once, with one delay per path, while the dictionary has a
// single entry per key. The first loop finds the smallest: for delays 5 and 3 under one key,
// emplace stores 5, the second emplace adds nothing, and min then lowers the entry to 3.
PyObject* model_get_path_delays(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model) return nullptr;
    std::map<SMatrixKey, uint64_t> smallest;
    if (!guarded([&] {
            for (const auto& [key, delay] : model->path_delays()) {
                auto [it, added] = smallest.emplace(key, delay);
                if (!added) it->second = std::min(it->second, delay);
            }
        }))
        return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Goes over the core's list again instead of over `smallest`, so the dictionary keeps the
    // core's order and not the sorted order of the map. A repeated key just writes the same
    // minimum again.
    for (const auto& [key, delay] : model->path_delays()) {
        PyRef tuple = PyRef::steal(key_to_python(key));
        PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(smallest.at(key)));
        if (!tuple || !value || PyDict_SetItem(dict.get(), tuple.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* get_delay_split(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Values are pairs of whole samples and a fractional part. No minimum is formed here: should a
    // key come twice, its last pair stays.
    for (const auto& [key, split] : model->delay_split()) {
        PyRef tuple = PyRef::steal(key_to_python(key));
        PyRef value = PyRef::steal(Py_BuildValue("(Kd)", static_cast<unsigned long long>(split.first), split.second));
        if (!tuple || !value || PyDict_SetItem(dict.get(), tuple.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* get_direct_matrix(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model) return nullptr;
    std::vector<std::complex<double>> values;
    if (!guarded([&] { values = model->direct_matrix(); })) return nullptr;
    // An empty result becomes None, which a caller can tell from a matrix that is present but all
    // zeros.
    if (values.empty()) Py_RETURN_NONE;
    npy_intp shape[2] = {static_cast<npy_intp>(model->keys().size()), static_cast<npy_intp>(model->keys().size())};
    PyObject* array = PyArray_SimpleNew(2, shape, NPY_CDOUBLE);
    if (!array) return nullptr;
    // The array has n * n entries for n keys, so for three keys nine values are copied. The copy
    // length is taken from `values`, which relies on direct_matrix() returning exactly a full
    // square.
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(), values.size() * sizeof(values[0]));
    return array;
}

PyObject* get_stateless(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    return model ? PyBool_FromLong(model->is_stateless()) : nullptr;
}

// Gives the entry point as an integer address, followed by its context and two None fields. The
// address is only meaningful together with this context, which tells native_step which model to
// advance.
PyObject* model_get_native_step(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model) return nullptr;
    // The context owns the core: the entry steps the model it was taken
    // from, even after a new __init__ dropped that core from the object.
    return Py_BuildValue("(NNOO)", PyLong_FromVoidPtr(reinterpret_cast<void*>(&TimeDomainModel::native_step)),
                         native_context_new(model.owner(), model.get(), NativeContextKind::time_domain_model),
                         Py_None, Py_None);
}

PyObject* get_native_error(PyObject* self, void*) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model || refuse_reading_while_stepped(model.get())) return nullptr;
    // An empty text means that no native step has reported an error, and this is shown as None.
    if (model->native_error().empty()) Py_RETURN_NONE;
    return utf8_to_python(model->native_error());
}

// --- Copies

std::shared_ptr<TimeDomainModel> copy_of(const std::shared_ptr<TimeDomainModel>& source, DeepCopyMap&) {
    return source->copy();
}

// The memo dictionary that Python passes to __deepcopy__ is not read; a fresh, empty one serves
// this call.
PyObject* time_domain_model_deepcopy(PyObject* self, PyObject*, PyObject*) {
    DeepCopyMap memo;
    return copy_to_python<TimeDomainModel, time_domain_model_to_python>(
        self, memo, time_domain_model_copy_failure, copy_of);
}

// Other operators and foreign types give NotImplemented, which lets Python try the other operand.
// Both cores are held until the comparison ends, and both are checked, since a native run on
// either side would be writing state that == reads.
PyObject* time_domain_model_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &time_domain_model_type) ||
        !PyObject_TypeCheck(other, &time_domain_model_type))
        Py_RETURN_NOTIMPLEMENTED;
    const auto a = core_of<TimeDomainModel>(self);
    if (!a) return nullptr;
    const auto b = core_of<TimeDomainModel>(other);
    if (!b || refuse_reading_while_stepped(a.get()) || refuse_reading_while_stepped(b.get())) return nullptr;
    bool equal = false;
    if (!guarded([&] { equal = *a == *b; })) return nullptr;
    // The comparison can end normally and still leave a Python exception behind. Returning a
    // result together with a pending exception would make the interpreter raise a SystemError.
    if (PyErr_Occurred()) return nullptr;
    // Handles both operators: for != on unequal models `op == Py_EQ` and `equal` are both false,
    // so they match and the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// The full text lists the running state; the short one only the matrix.
PyObject* time_domain_model_repr(PyObject* self) {
    const auto model = core_of<TimeDomainModel>(self);
    if (!model || refuse_reading_while_stepped(model.get())) return nullptr;
    return core_text<TimeDomainModel, true>(self);
}

constexpr const char* time_domain_model_doc =
    "TimeDomainModel(pole_residue_matrix, time_step)\n--\n\n"
    "Time-domain model of a pole-residue matrix.\n\n"
    "Each pole is discretised exactly for inputs that vary linearly between\n"
    "samples; element delays are split into whole samples and an interpolated\n"
    "fraction.\n\n"
    "Args:\n"
    "    pole_residue_matrix (PoleResidueMatrix): Model to run in time.\n"
    "    time_step (float): Time step in seconds (0: not set yet).";

// Fills the static type object. The spec is completed first, since fill_core_type takes it by move
// and later changes to it would have no effect.
int prepare_time_domain_model() {
    CoreTypeSpec spec = core_type_spec<TimeDomainModel, model_equal>("zelphane.TimeDomainModel",
                                                                      time_domain_model_doc, time_domain_model_init);
    // Replaces the general repr by the one that refuses during a native run. The short text needs
    // no such check, as it shows only the matrix and not the running state.
    spec.repr = time_domain_model_repr;
    // In the doc strings, the part before "--" is what Python shows as the signature. It is plain
    // text that nothing compares with the code, so it has to be changed together with the keyword
    // lists and defaults in the functions above.
    spec.methods = {
        {"copy", core_copy<TimeDomainModel, time_domain_model_to_python, copy_of, time_domain_model_copy_failure>,
         METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this model over a copy of its matrix; the running state starts at "
         "zero.\n\nReturns:\n    TimeDomainModel: New copy."},
        {"__copy__", core_copy<TimeDomainModel, time_domain_model_to_python, copy_of, time_domain_model_copy_failure>,
         METH_NOARGS,
         nullptr},
        {"__deepcopy__", method_cast(time_domain_model_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"step_single", method_cast(time_domain_model_step_single), METH_VARARGS | METH_KEYWORDS,
         "step_single(self, inputs, outputs, time_index=0, update_state=True, shutdown=False)\n--\n\n"
         "Advance the model by one sample.\n\n"
         "Args:\n"
         "    inputs (ndarray): Complex input of every key, in 'keys' order.\n"
         "    outputs (ndarray): Complex array overwritten with the outputs.\n"
         "    time_index (int): Sample index (unused).\n"
         "    update_state (bool): Keep the new state; otherwise the model stays\n"
         "      where it was.\n"
         "    shutdown (bool): Last sample of a run (unused)."},
        {"step", method_cast(time_domain_model_step), METH_VARARGS | METH_KEYWORDS,
         "step(self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
         "Run the model over a time series.\n\n"
         "Args:\n"
         "    inputs (TimeSeries | None): Input series; None runs 'steps' zero\n"
         "      samples of 'time_step'.\n"
         "    steps (int): Number of samples without inputs.\n"
         "    time_step (float): Sample spacing without inputs.\n"
         "    show_progress (bool): Print progress.\n\n"
         "Returns:\n    TimeSeries: Outputs, one row per key."},
        {"reset", time_domain_model_reset, METH_NOARGS,
         "reset(self)\n--\n\nClear the running state (pole states and delay lines).\n\n"
         "Returns:\n    TimeDomainModel: This object."},
    };
    spec.getset = {
        {"pole_residue_matrix", get_matrix, nullptr, "PoleResidueMatrix: Model matrix (read only).", nullptr},
        {"time_step", get_time_step, set_time_step, "float: Time step in seconds.", nullptr},
        {"keys", get_keys, nullptr, "tuple[str, ...]: Input and output keys (read only).", nullptr},
        {"path_delays", model_get_path_delays, nullptr,
         "dict[tuple[str, str], int]: Minimum delay of each signal path in samples (read only).", nullptr},
        {"_direct_matrix", get_direct_matrix, nullptr, "Internal use.", nullptr},
        {"_delay_split", get_delay_split, nullptr, "Internal use.", nullptr},
        {"_stateless", get_stateless, nullptr, "Internal use.", nullptr},
        {"_native_step", model_get_native_step, nullptr, "Internal use.", nullptr},
        {"_native_error", get_native_error, nullptr, "Internal use.", nullptr},
    };
    spec.getset.push_back(properties_getset<TimeDomainModel>());
    spec.getset.push_back(id_getset<TimeDomainModel>());
    fill_core_type(time_domain_model_type, std::move(spec));
    // Allows Python classes to derive from the type. These fields are set after fill_core_type, so
    // that its own values cannot replace them.
    time_domain_model_type.tp_flags |= Py_TPFLAGS_BASETYPE;
    time_domain_model_type.tp_richcompare = time_domain_model_richcompare;
    return 0;
}

// A namespace-scope object, so registration happens during static initialisation, before main or
// while the library loads. Only the address of the type is needed then; prepare_time_domain_model
// is passed along to fill it later.
RegisterType register_time_domain_model(shared_in_native_values(core_binding<TimeDomainModel, time_domain_model_to_python>(
    &time_domain_model_type, "TimeDomainModel", prepare_time_domain_model, TypeId::TimeDomainModel)));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Starts with nothing but the object header; the other fields are zero until
// prepare_time_domain_model has run, so the type cannot be used for instances before that.
PyTypeObject time_domain_model_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* time_domain_model_to_python(const std::shared_ptr<TimeDomainModel>& model) {
    return core_to_python<TimeDomainModel>(&time_domain_model_type, model);
}

}  // namespace zelk::python
