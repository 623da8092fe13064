// Module function s_matrix: variations of a component's S matrix over
// corners, Latin-hypercube samples and discrete combinations of random
// variables.
#include <cstdint>
#include <random>

#include "circuit/MonteCarloRuns.hpp"
#include "circuit/SamplePlan.hpp"
#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ModelObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

namespace {

using zelk::Component;

// Anything below this is an electrical frequency.
constexpr double optical_threshold = 6e12;

// The initial values are the defaults of the keywords, since the parser leaves the field of an
// absent keyword untouched. The flags are int because the `p` format writes an int. The object
// pointers are borrowed from the call's keyword dictionary and hold no reference. Null means "not
// given" for the three argument containers, so an explicit None for one of them fails its type
// check.
struct DriverKeywords {
    int show_progress = 1;
    long long random_samples = 0;
    long long corner_samples = 0;
    double corner_coverage = 0.95;
    PyObject* random_seed = Py_None;
    long long parallel_jobs = 0;
    int chain_technology_updates = 1;
    int chain_component_updates = 1;
    PyObject* component_args = nullptr;
    PyObject* component_kwargs = nullptr;
    PyObject* model_kwargs = nullptr;
    PyObject* callback_fn = Py_None;
};

// Fills `k` and `seed`, or returns false with a Python error set. After success `callback_fn` is
// either null or callable, the containers are null or of the checked type, and `corner_coverage`
// lies strictly between 0 and 1.
bool parse_keywords(PyObject* kwargs, DriverKeywords& k, uint32_t& seed) {
    static const char* names[] = {"show_progress",   "random_samples",   "corner_samples",
                                  "corner_coverage", "random_seed",      "parallel_jobs",
                                  "chain_technology_updates", "chain_component_updates", "component_args",
                                  "component_kwargs", "model_kwargs",    "callback_fn",
                                  nullptr};
    // Positional arguments are handled by s_matrix_call, so the parser is given an empty tuple.
    // The `$` in the format makes every name keyword-only. The order of names, format letters and
    // addresses must match one to one.
    PyRef none = PyRef::steal(PyTuple_New(0));
    if (!none || !PyArg_ParseTupleAndKeywords(none.get(), kwargs, "|$pLLdOLppOOOO:s_matrix", const_cast<char**>(names),
                                              &k.show_progress, &k.random_samples, &k.corner_samples,
                                              &k.corner_coverage, &k.random_seed, &k.parallel_jobs,
                                              &k.chain_technology_updates, &k.chain_component_updates,
                                              &k.component_args, &k.component_kwargs, &k.model_kwargs,
                                              &k.callback_fn))
        return false;
    // The condition is written as a negated range so that NaN is refused as well: every comparison
    // with NaN is false, and the negation turns that into an error.
    if (!(k.corner_coverage > 0 && k.corner_coverage < 1)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1.");
        return false;
    }
    if (k.component_args && !PyTuple_Check(k.component_args)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_args' must be a tuple.");
        return false;
    }
    if (k.component_kwargs && !PyDict_Check(k.component_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_kwargs' must be a dict.");
        return false;
    }
    if (k.model_kwargs && !PyDict_Check(k.model_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model_kwargs' must be a dict.");
        return false;
    }
    // None is turned into a null pointer here, so code that receives the callback only has to test
    // for null.
    if (k.callback_fn == Py_None) {
        k.callback_fn = nullptr;
    } else if (!PyCallable_Check(k.callback_fn)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'callback_fn' must be callable.");
        return false;
    }
    if (k.random_seed == Py_None) {
        std::random_device device("default");
        seed = static_cast<uint32_t>(device());
        return true;
    }
    if (!PyLong_Check(k.random_seed)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'random_seed' must be an integer.");
        return false;
    }
    const long long value = PyLong_AsLongLong(k.random_seed);
    // A seed of -1 is valid; only together with a pending exception does -1 mean that the integer
    // did not fit into 64 bits.
    if (value == -1 && PyErr_Occurred()) return false;
    // Only the low 32 bits are kept. A seed of -1 becomes 4294967295, and 4294967301 (2 to the
    // power 32, plus 5) gives the same seed as 5.
    seed = static_cast<uint32_t>(static_cast<unsigned long long>(value));
    return true;
}

// The component argument itself, or what the component function returns.
PyRef resolve_component(PyObject* argument, PyObject* args, PyObject* kwargs, PyRef& function) {
    if (is_component(argument)) return PyRef::borrow(argument);
    if (!PyCallable_Check(argument)) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'component' must be a Component instance or a callable that returns a Component "
                        "instance.");
        return {};
    }
    // PyObject_Call requires a tuple for `args`, which is why the caller replaces a missing one
    // with an empty tuple; a null `kwargs` is allowed.
    PyRef made = PyRef::steal(PyObject_Call(argument, args, kwargs));
    if (!made) return {};
    if (!is_component(made.get())) {
        PyErr_SetString(PyExc_TypeError, "Return object from 'component' function must be a Component instance.");
        return {};
    }
    // `function` is set only on this path and only after the returned object has been accepted.
    // For a plain Component argument it keeps the value the caller gave it.
    function = PyRef::borrow(argument);
    return made;
}

// Returns true when the plan can be used. A failed plan raises MemoryError or, for every other
// kind of failure, OverflowError, and its warnings are not shown. A usable plan has its warnings
// issued one by one; if the user's warning filter turns one into an exception, PyErr_WarnEx
// returns a negative value and the whole call stops.
bool plan_failure_to_python(const SamplePlan& plan, const ErrorHandler& errors) {
    switch (plan.failure) {
        case SamplePlanFailure::none:
            break;
        case SamplePlanFailure::out_of_memory:
            PyErr_SetString(PyExc_MemoryError, errors.message.c_str());
            return false;
        default:
            PyErr_SetString(PyExc_OverflowError, errors.message.c_str());
            return false;
    }
    for (const std::string& warning : errors.warnings)
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) return false;
    return true;
}

// Reduces the Python-side variables to what build_sample_plan needs. Entry i describes
// `sampled[i]`, and that order must be kept because run_samples receives the plan's points
// together with the same `sampled` list.
std::vector<SampledVariable> plan_variables(const std::vector<VariablePtr>& sampled) {
    std::vector<SampledVariable> result;
    result.reserve(sampled.size());
    for (const VariablePtr& variable : sampled) {
        SampledVariable& item = result.emplace_back();
        if (variable->kind == PyRandomVariable::normal) {
            item.kind = SampleKind::normal;
        } else if (variable->kind == PyRandomVariable::discrete) {
            item.kind = SampleKind::discrete;
            PyObject* values = variable->value_spec.get();
            // A discrete variable counts the entries of its value tuple, so `(1, 2, 5)` gives 3. A
            // missing or non-tuple specification gives 0 rather than an error.
            item.value_count = values && PyTuple_Check(values) ? static_cast<uint64_t>(PyTuple_GET_SIZE(values)) : 0;
        }
    }
    return result;
}

// Everything that can be refused cheaply comes first: the argument count, the frequencies and the
// keywords are checked before a component function is called. The objects are then resolved, the
// variables collected, the samples planned and run, and finally the re-created objects put back.
// C++ exceptions are left to s_matrix_function.
PyObject* s_matrix_call(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) < 2) {
        PyErr_SetString(PyExc_TypeError, "'s_matrix' expects at least 2 positional arguments: component and frequencies.");
        return nullptr;
    }
    std::vector<double> frequencies = parse_double_vector(PyTuple_GET_ITEM(args, 1), "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    bool electrical = false;
    // One frequency below the threshold makes the whole sweep electrical: 1e9 together with 2e14
    // selects the electrical model for both. An empty list counts as optical.
    for (double frequency : frequencies) electrical = electrical || frequency < optical_threshold;

    DriverKeywords k;
    uint32_t seed = 0;
    if (!parse_keywords(kwargs, k, seed)) return nullptr;
    PyRef component_args = k.component_args ? PyRef::borrow(k.component_args) : PyRef::steal(PyTuple_New(0));
    if (!component_args) return nullptr;

    MainComponentState state;
    state.electrical = electrical;
    state.args = component_args;
    if (k.component_kwargs) state.kwargs = PyRef::borrow(k.component_kwargs);
    // A component function is called once here, and `state.function` then remembers it. The result
    // is held by `component_object` for the rest of the call.
    PyRef component_object =
        resolve_component(PyTuple_GET_ITEM(args, 0), component_args.get(), k.component_kwargs, state.function);
    if (!component_object) return nullptr;
    std::shared_ptr<Component> component = as_core_object<Component>(component_object.get())->core;
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return nullptr;
    }
    std::shared_ptr<zelk::Model> model = component->active_model(electrical);
    if (!model) {
        PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active %s model.", component->name.c_str(),
                     electrical ? "electrical" : "optical");
        return nullptr;
    }
    // A component without a technology is represented by None, so a null `technology_object` can
    // only mean that the conversion failed.
    PyRef technology_object =
        component->technology ? PyRef::steal(technology_to_python(component->technology)) : PyRef::borrow(Py_None);
    if (!technology_object) return nullptr;
    PyRef model_object = PyRef::steal(py_model_get_object(*model));
    if (!model_object) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // The initial and the current entries start out equal. They are stored separately so that the
    // starting objects stay known when the current ones are replaced during the run.
    state.initial_component = state.component = component;
    state.initial_technology = state.technology = component->technology;
    state.initial_model = state.model = model;
    state.component_object = component_object;

    CallVariables variables;
    // `main` holds plain pointers without references of its own; the three PyRefs above must
    // outlive its use.
    const MainObjects main{component_object.get(), technology_object.get(), model_object.get()};
    // Variables start at position 2, after the component and the frequencies. Giving even one of
    // them switches off the default collection entirely, so the random variables of the component,
    // technology and model are not added to an explicit list.
    if (PyTuple_GET_SIZE(args) > 2 ? !collect_variable_arguments(args, 2, main, variables)
                                   : !collect_default_variables(main, variables))
        return nullptr;
    const std::vector<VariablePtr> sampled = sampling_order(variables);

    std::vector<ComponentUpdate> order;
    if (!build_update_order(component, component_args.get(), variables, order, k.chain_technology_updates != 0,
                            k.chain_component_updates != 0))
        return nullptr;
    // The lists depend on both the variables and the update order, so they are built after these,
    // and before run_samples begins to change objects.
    RestoreLists lists;
    if (!build_restore_lists(variables, order, lists)) return nullptr;

    // The generator's starting state comes from `seed` alone.
    LatinHypercubeSampler sampler(seed);
    ErrorHandler errors;
    int64_t corner_samples = k.corner_samples;
    int64_t random_samples = k.random_samples;
    SamplePlan plan = build_sample_plan(plan_variables(sampled), corner_samples, random_samples, k.corner_coverage,
                                        sampler, errors);
    // Returns up to this point skip restore_parametric_objects. Once run_samples has returned, a
    // null result and a good one both pass through it.
    if (!plan_failure_to_python(plan, errors)) return nullptr;

    SampleRunSettings settings;
    settings.show_progress = k.show_progress != 0;
    settings.parallel_jobs = k.parallel_jobs;
    settings.model_kwargs = k.model_kwargs;
    settings.callback = k.callback_fn;
    PyRef result = run_samples(plan.points, sampled, variables, order, lists.variables, state, frequencies, settings);
    if (!result) {
        // The objects are put back on failure too; the run's error stands.
        PyObject *type, *value, *traceback;
        // PyErr_Fetch clears the error indicator, so the restore step can call Python without an
        // exception pending. An error of the restore step is dropped, then PyErr_Restore takes
        // back the three references. There must be no return between the two calls, or those
        // references and the original error would be lost.
        PyErr_Fetch(&type, &value, &traceback);
        if (!restore_parametric_objects(lists, state)) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    // After a successful run, a failed restore counts as failure of the whole call: its error is
    // raised and the computed results are released.
    if (!restore_parametric_objects(lists, state)) return nullptr;
    if (settings.show_progress && !plan.points.empty()) write_progress_line("All samples done!");
    return result.release();
}

// C++ exceptions must not travel through the interpreter's C frames, so the whole call runs inside
// guarded. An ordinary Python error arrives as a null `result` with the exception already set and
// is passed on unchanged.
PyObject* s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* result = nullptr;
    if (!guarded([&] { result = s_matrix_call(args, kwargs); })) return nullptr;
    return result;
}

// The flags must match the three-parameter signature of s_matrix_function, because the cast to
// PyCFunction hides that signature from the compiler. The step through `void (*)()` avoids a
// warning about incompatible function types. The all-null entry marks the end of the table.
PyMethodDef monte_carlo_methods[] = {
    {"s_matrix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(s_matrix_function)),
     METH_VARARGS | METH_KEYWORDS,
     "s_matrix(component, frequencies, *variables, show_progress=True, random_samples=0, corner_samples=0, "
     "corner_coverage=0.95, random_seed=None, parallel_jobs=0, chain_technology_updates=True, "
     "chain_component_updates=True, component_args=(), component_kwargs={}, model_kwargs={}, callback_fn=None)\n"
     "--\n\n"
     "Compute variations of a component's S matrix.\n\n"
     "The component's active model is evaluated once per sample: corners\n"
     "first, then Latin-hypercube samples (or every combination when all\n"
     "sampled variables are discrete). Before each evaluation the parametric\n"
     "objects are re-created with the sampled values: technologies are\n"
     "updated before components, sub-components before parents, and models\n"
     "after components. Afterwards every re-created object is reset to its\n"
     "initial keyword arguments.\n\n"
     "Args:\n"
     "    component: Component, or a function returning one (called with\n"
     "      component_args and component_kwargs).\n"
     "    frequencies: Frequencies of the S matrices.\n"
     "    *variables: RandomVariable instances; (parameter_name, object);\n"
     "      (parameter_name, object, random_variable_kwargs); or\n"
     "      (ref_spec, updates) for values handed to the active model. The\n"
     "      object may be \"component\", \"technology\" or \"model\". Without\n"
     "      any, the random variables of the component, its technology and\n"
     "      its active model are used.\n"
     "    show_progress: Print progress lines.\n"
     "    random_samples: Number of random samples; negative: every\n"
     "      combination when all variables are discrete.\n"
     "    corner_samples: Number of corner samples; negative: all corners.\n"
     "    corner_coverage: Probability between the corners of a normal\n"
     "      variable.\n"
     "    random_seed: Seed of the sampler (None: nondeterministic).\n"
     "    parallel_jobs: Most model runs in flight at once (0: no limit).\n"
     "    chain_technology_updates: Update the components of a technology\n"
     "      that has variables.\n"
     "    chain_component_updates: Update components that reference an\n"
     "      updated component.\n"
     "    component_args: Positional arguments of the component function or\n"
     "      of the main component's update.\n"
     "    component_kwargs: Keyword arguments of the same.\n"
     "    model_kwargs: Keyword arguments of every model start call; the key\n"
     "      'updates' holds the reference updates.\n"
     "    callback_fn: Called with (component, variables) before each start.\n\n"
     "Returns:\n"
     "    tuple[list[RandomVariable], list[tuple]]: The variables and, per\n"
     "    sample, their values followed by the S matrix."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions monte_carlo_registration(monte_carlo_methods);

}  // namespace

}  // namespace zelk::python
