// Running lumped models: the polled call of `start_mna` behind the core's
// S parameters, LumpedModel.start with its runner type, and
// LumpedModel.s_matrix.
#include "circuit/LumpedModelRunner.hpp"

#include <cstdio>

#include "circuit/LumpedModelObject.hpp"
#include "circuit/MnaConversion.hpp"
#include "circuit/SMatrixObject.hpp"
#include "circuit/TerminalMatrixObject.hpp"
#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ModelRunner.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

namespace {

constexpr const char* run_error_prefix = "LumpedModel run resulted in error";
constexpr const char* no_stamp_message =
    "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.";

// The carriage return puts the cursor back at the start of the line, so that later output
// overwrites this text. Without a newline a line-buffered stdout would hold it back, hence the
// flush.
void write_lumped_progress_start() {
    std::fputs("Starting...\r", stdout);
    std::fflush(stdout);
}

// RuntimeError for a runner that reported "error": its "error" entry when
// the status has one.
void raise_run_error(PyObject* result) {
    PyRef status = PyRef::steal(PyObject_GetAttrString(result, "status"));
    PyRef entry;
    if (status && PyDict_Check(status.get())) entry = PyRef::borrow(PyDict_GetItemString(status.get(), "error"));
    // Reading the status may itself have failed. That error is dropped, and the general message is
    // raised instead.
    PyErr_Clear();
    // %S formats the entry with str(), so it may be any object: {"error": "no convergence"} gives
    // "LumpedModel run resulted in error: no convergence".
    if (entry)
        PyErr_Format(PyExc_RuntimeError, "%s: %S", run_error_prefix, entry.get());
    else
        PyErr_Format(PyExc_RuntimeError, "%s.", run_error_prefix);
}

}  // namespace

// Makes one call of start_mna with the component's Python object, the frequencies as an array and
// the extra keywords. Returns a new reference to whatever the method returned, without checking
// it; null means a Python error is set.
PyObject* invoke_start_mna(const zelk::Model& model, const Component& component,
                           const std::vector<double>& frequencies, ModelKwargs kwargs) {
    PyObject* owner = static_cast<PyObject*>(component.python_object());
    if (!owner) {
        PyErr_SetString(PyExc_RuntimeError, "Missing component.");
        return nullptr;
    }
    PyRef array = PyRef::steal(double_vector_to_array(frequencies));
    if (!array) return nullptr;
    PyObject* extra = static_cast<PyObject*>(kwargs);
    // Null stands for no extra arguments. None and dict subclasses are refused, since only an
    // exact dict is handed to the call.
    if (extra && !PyDict_CheckExact(extra)) {
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict.");
        return nullptr;
    }
    PyRef self = PyRef::steal(py_lumped_model_get_object(&model));
    if (!self) return nullptr;
    // Looked up on the instance, so the derived class's override is found before the base method,
    // which only raises NotImplementedError.
    PyRef method = PyRef::steal(PyObject_GetAttrString(self.get(), "start_mna"));
    if (!method) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(2, owner, array.get()));
    if (!args) return nullptr;
    return PyObject_Call(method.get(), args.get(), extra);
}

// Reads one status snapshot; false means a Python error is set. Either output pointer may be null,
// and then the type of that entry is not checked. The text of the message is not judged here;
// run_start_mna does that.
bool check_lumped_model_status(PyObject* result, std::string* message, double* progress) {
    // A stamp returned directly has no status attribute and counts as a finished run.
    if (is_mna_matrix(result)) {
        if (message) *message = "success";
        if (progress) *progress = 100;
        return true;
    }
    PyRef status = get_runner_status(result, lumped_start_result);
    if (!status) return false;
    if (!PyDict_Check(status.get())) {
        PyErr_SetString(PyExc_TypeError, "LumpedModel status must be a dictionary.");
        return false;
    }
    PyObject* text = PyDict_GetItemString(status.get(), "message");
    PyObject* amount = PyDict_GetItemString(status.get(), "progress");
    // Both keys are required, even if the caller asked for only one of the values.
    if (!text || !amount) {
        PyErr_SetString(PyExc_RuntimeError,
                        "LumpedModel status dictionary must contain keys 'message' and 'progress'.");
        return false;
    }
    // Borrowed from the dictionary, which a __del__ or __eq__ could change.
    PyRef text_ref = PyRef::borrow(text);
    PyRef amount_ref = PyRef::borrow(amount);
    if (progress) {
        if (!PyNumber_Check(amount)) {
            PyErr_SetString(PyExc_TypeError, "LumpedModel status 'progress' must be a number in the range 0-100.");
            return false;
        }
        const double value = PyFloat_AsDouble(amount);
        // -1.0 is how PyFloat_AsDouble signals failure but also a possible value, so the error
        // indicator decides.
        if (value == -1.0 && PyErr_Occurred()) return false;
        *progress = value;
    }
    if (message) {
        if (!PyUnicode_Check(text)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "LumpedModel status 'message' must be one of 'success', 'error', or 'running'.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
        if (!bytes) return false;
        // Copied with its length, so an embedded null character is kept and such a text does not
        // match "success" or "running" by its first part.
        message->assign(bytes, static_cast<size_t>(size));
    }
    return true;
}

// Accepts the stamp itself or a runner that carries it. Null has two meanings which callers
// separate with PyErr_Occurred: without an error there is no stamp, because the attribute is
// missing or holds something else such as None; with an error, reading the attribute raised.
std::shared_ptr<MNAMatrix> lumped_model_result_mna_matrix(PyObject* result) {
    if (is_mna_matrix(result)) return as_core_object<MNAMatrix>(result)->core;
    PyRef matrix = PyRef::steal(PyObject_GetAttrString(result, "mna_matrix"));
    if (!matrix) {
        // Only a missing attribute is forgiven; any other exception stays set for the caller.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    return is_mna_matrix(matrix.get()) ? as_core_object<MNAMatrix>(matrix.get())->core : nullptr;
}

// Calls start_mna and blocks until the stamp is there, polling the status of a runner. On null the
// reason is either a pending Python exception or an entry in `error`, so the caller has to look at
// both.
std::shared_ptr<MNAMatrix> run_start_mna(const zelk::Model& model, const Component& component,
                                         const std::vector<double>& frequencies, bool show_progress,
                                         ModelKwargs kwargs, ErrorHandler& error) {
    if (show_progress) write_lumped_progress_start();
    PyRef result = PyRef::steal(invoke_start_mna(model, component, frequencies, kwargs));
    if (!result) return nullptr;
    if (is_mna_matrix(result.get())) {
        auto matrix = as_core_object<MNAMatrix>(result.get())->core;
        if (show_progress) write_progress_done();
        return matrix;
    }
    // Declared outside the loop so that it keeps its value from one wait to the next.
    unsigned spinner = 0;
    for (;;) {
        std::string message;
        double progress = 0;
        if (!check_lumped_model_status(result.get(), &message, &progress)) return nullptr;
        if (message == "running") {
            // Waits between two status reads. A failed wait ends the run instead of polling again.
            if (!wait_for_runner(show_progress, progress, spinner)) return nullptr;
            continue;
        }
        if (message == "success") {
            if (show_progress) write_progress_done();
            auto matrix = lumped_model_result_mna_matrix(result.get());
            // Success was reported but no stamp is attached. An exception from reading the
            // attribute takes precedence over this message.
            if (!matrix && !PyErr_Occurred()) error.error(no_stamp_message);
            return matrix;
        }
        if (show_progress) write_progress_error();
        if (message == "error") {
            if (!PyErr_Occurred()) raise_run_error(result.get());
        } else {
            // Any other text ends the run instead of counting as still running. The comparison is
            // exact, so "Running" is refused here and cannot keep the loop polling forever.
            PyErr_Format(PyExc_RuntimeError,
                         "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found "
                         "'%s').",
                         message.c_str());
        }
        return nullptr;
    }
}

// --- LumpedModelRunner

namespace {

// Holds what start_mna returned and what is needed to turn it into an S matrix later. The memory
// comes from tp_alloc, which runs no C++ constructors, so lumped_model_start builds the two shared
// pointers in place and runner_dealloc destroys them by hand. A new C++ member needs both steps
// too.
struct LumpedModelRunnerObject {
    PyObject_HEAD
    std::shared_ptr<zelk::Model> model;
    // The core component, held so that its ports can still be read if the Python component is
    // given another core.
    std::shared_ptr<Component> component;
    PyObject* result;
    // Null until the first successful read of the s_matrix attribute, which stores its result
    // here.
    PyObject* s_matrix;
};

LumpedModelRunnerObject* as_runner(PyObject* self) { return reinterpret_cast<LumpedModelRunnerObject*>(self); }

void runner_dealloc(PyObject* self) {
    auto runner = as_runner(self);
    Py_CLEAR(runner->result);
    Py_CLEAR(runner->s_matrix);
    // tp_free releases only raw memory, so the shared pointers must be destroyed before it or
    // their counts would never drop.
    runner->model.~shared_ptr();
    runner->component.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* runner_status(PyObject* self, void*) {
    auto runner = as_runner(self);
    // With a stamp or a stored S matrix at hand the run is over, and the runner behind it is not
    // asked again.
    if (runner->s_matrix || is_mna_matrix(runner->result))
        return Py_BuildValue("{s:s,s:d}", "message", "success", "progress", 100.0);
    return get_runner_status(runner->result, lumped_start_result).release();
}

PyObject* runner_mna_matrix(PyObject* self, void*) {
    // None tells the caller that there is no stamp yet; an exception raised while reading it is
    // passed on.
    auto matrix = lumped_model_result_mna_matrix(as_runner(self)->result);
    if (matrix) return mna_matrix_to_python(matrix);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Converts the stamp on the first read that finds one and keeps the result, so later reads return
// the same object. While there is no stamp it returns None and stores nothing, which lets the
// caller poll.
PyObject* runner_s_matrix(PyObject* self, void*) {
    auto runner = as_runner(self);
    if (runner->s_matrix) return Py_NewRef(runner->s_matrix);
    auto matrix = lumped_model_result_mna_matrix(runner->result);
    if (!matrix) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // The cast needs no check because lumped_model_start, which fills these objects, stores a
    // LumpedModel. The port map is read now and not at the start, so a change made before the
    // first successful conversion still counts.
    const auto& model = static_cast<const zelk::LumpedModel&>(*runner->model);
    std::shared_ptr<SMatrix> result;
    if (!run_core([&](ErrorHandler& error) {
            result = mna_to_s_matrix(matrix, model.port_map, error);
            if (!result) return;
            for (const auto& [name, entry] : model.port_map) {
                // Replaces the port in the result by the component's port of the same name. A name
                // that is missing on either side is left as the conversion delivered it.
                auto port = runner->component->ports.find(name);
                auto slot = result->ports.find(name);
                if (port != runner->component->ports.end() && slot != result->ports.end())
                    slot->second = port->second;
            }
        }))
        return nullptr;
    if (!result) Py_RETURN_NONE;
    PyObject* made = s_matrix_to_python(result);
    if (!made) return nullptr;
    // The lookups above run Python code, which may have read it meanwhile.
    if (runner->s_matrix) {
        Py_DECREF(made);
        return Py_NewRef(runner->s_matrix);
    }
    // The runner keeps the reference it was given, and the caller gets a second one.
    runner->s_matrix = made;
    return Py_NewRef(made);
}

PyGetSetDef runner_getset[] = {
    {"status", runner_status, nullptr, "Runner status", nullptr},
    {"mna_matrix", runner_mna_matrix, nullptr, "Computed MNA matrix", nullptr},
    {"s_matrix", runner_s_matrix, nullptr, "Computed S matrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject runner_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int prepare_runner() {
    // No tp_new is set, as a runner made by a bare constructor call would have neither its result
    // nor its shared pointers built.
    runner_type.tp_name = "zelphane.LumpedModelRunner";
    runner_type.tp_basicsize = sizeof(LumpedModelRunnerObject);
    runner_type.tp_dealloc = runner_dealloc;
    runner_type.tp_flags = Py_TPFLAGS_DEFAULT;
    runner_type.tp_doc = "LumpedModel computation runner";
    runner_type.tp_getset = runner_getset;
    return 0;
}

RegisterType runner_registration({.type = &runner_type, .prepare = prepare_runner});

}  // namespace

// Returns as soon as start_mna does; the polling is left to the caller through the runner's
// attributes. Component and frequencies are positional only, so each keyword goes to start_mna.
PyObject* lumped_model_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto model = lumped_model_of(self, "start");
    if (!model) return nullptr;
    PyObject* component = nullptr;
    PyObject* frequency_argument = nullptr;
    if (!PyArg_UnpackTuple(args, "start", 2, 2, &component, &frequency_argument)) return nullptr;
    std::vector<double> frequencies;
    if (!model_run_arguments(component, frequency_argument, frequencies)) return nullptr;
    // Refused before start_mna runs, so no computation is started whose S matrix could not be
    // formed for lack of ports.
    if (model->port_map.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "LumpedModel.start() requires a non-empty port_map.");
        return nullptr;
    }
    if (!core_of<Component>(component)) return nullptr;
    std::shared_ptr<Component> core = as_core_object<Component>(component)->core;
    PyRef result = PyRef::steal(
        invoke_start_mna(*model, *core, frequencies, kwargs && PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr));
    if (!result) return nullptr;
    // Allocated only once start_mna has succeeded. Nothing between here and the last assignment
    // can fail, so runner_dealloc never meets a half-built object.
    PyObject* object = runner_type.tp_alloc(&runner_type, 0);
    if (!object) return nullptr;
    auto runner = as_runner(object);
    new (&runner->model) std::shared_ptr<zelk::Model>(model);
    new (&runner->component) std::shared_ptr<Component>(std::move(core));
    runner->result = result.release();
    runner->s_matrix = nullptr;
    return object;
}

// The blocking counterpart of start: it returns the finished S matrix instead of a runner.
PyObject* lumped_model_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto model = lumped_model_of(self, "s_matrix");
    if (!model) return nullptr;
    static const char* keywords[] = {"component", "frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* component = nullptr;
    PyObject* frequency_argument = nullptr;
    int show_progress = 1;
    PyObject* model_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:s_matrix", const_cast<char**>(keywords), &component,
                                     &frequency_argument, &show_progress, &model_kwargs))
        return nullptr;
    std::vector<double> frequencies;
    if (!model_run_arguments(component, frequency_argument, frequencies)) return nullptr;
    if (!core_of<Component>(component)) return nullptr;
    // Held: start_mna may re-initialize the component, freeing its old core.
    std::shared_ptr<Component> core = as_core_object<Component>(component)->core;
    ErrorHandler error;
    std::shared_ptr<SMatrix> result;
    if (!guarded([&] {
            result = model->s_matrix(*core, frequencies, show_progress != 0, model_kwargs, error);
        }))
        return nullptr;
    // Reported errors become the Python exception and end the call. If only warnings were
    // recorded, the call can go on to its result.
    if (error_handler_to_python(error)) return nullptr;
    // A null result without any report still needs an exception, since returning null alone would
    // be an error in itself.
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to convert the MNA matrix to an S matrix.");
        return nullptr;
    }
    return s_matrix_to_python(result);
}

}  // namespace zelk::python
