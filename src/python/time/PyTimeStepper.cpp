// The bridge of Python time steppers: setup through setup_state and its
// runner, copies through the object's own copy methods, equality and the
// stored forms (class name and parametric data, rebuilt from the registry).
#include "time/PyTimeStepper.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "component/ComponentObject.hpp"
#include "component/ModelRunner.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/JsonTree.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"
#include "object/Registry.hpp"
#include "time/TimeStepperFiles.hpp"
#include "time/TimeStepperObject.hpp"

namespace zelk::python {

namespace {

using json = nlohmann::json;

// The strings instance_from_registry is given when a stored stepper is rebuilt by class name.
constexpr BridgeKind stepper_kind{"time stepper", "TimeStepper", "register_time_stepper_class"};
constexpr const char* setup_error_prefix = "Time stepper setup resulted in error";
constexpr const char* setup_result = "setup_state() must return None or a runner with a 'status' attribute";
// The spinner turns "/", "|", "\", "-"; the sleep starts at 1 ms and doubles
// up to the poll period.
constexpr char setup_spinner[] = "-/|\\";
constexpr long first_sleep_ns = 1'000'000;

// The reference is borrowed: the bridge keeps its own count until its destructor. The result is
// null for the prototype, so the methods test it before any use.
PyObject* object_of(const zelk::TimeStepper& stepper) { return static_cast<PyObject*>(stepper.python_object()); }

// Polls the runner returned by setup_state until it reports success.
bool poll_runner(PyObject* runner, bool show_progress) {
    unsigned spinner = 0;
    long sleep_ns = first_sleep_ns;
    std::string message;
    for (;;) {
        double progress = 0.0;
        if (!check_model_status(runner, &message, &progress, nullptr, setup_result)) return false;
        if (message == "success") {
            if (show_progress) write_progress_done();
            return true;
        }
        if (message == "running") {
            // A setup that never finishes can be interrupted.
            if (!wait_for_runner(show_progress, progress, spinner, setup_spinner, sleep_ns)) return false;
            // With a first wait of 1 ms the next ones are 2, 4, 8 ms and so on, until min holds
            // them at runner_poll_period_ns. A short setup is noticed quickly and a long one is
            // polled at the steady period.
            sleep_ns = std::min(2 * sleep_ns, runner_poll_period_ns);
            continue;
        }
        // Reached for "error" and for unknown messages alike, so the progress output is closed
        // before either exception is raised.
        if (show_progress) write_progress_error();
        if (message == "error") {
            // An exception that is already pending is kept, as it says more than the general one
            // built from the runner.
            if (!PyErr_Occurred()) raise_model_run_error(setup_error_prefix, runner);
        } else {
            // An unknown message ends the poll: a runner that reports "done" fails here at once
            // instead of being waited on forever.
            PyErr_Format(PyExc_RuntimeError,
                         "Time stepper status 'message' must be one of 'success', 'error', or 'running' (found "
                         "'%s').",
                         message.c_str());
        }
        return false;
    }
}

// Vets what a stepper's copy method returned, since that method can be overridden in Python and
// return any object. The type is tested before time_stepper_object_get looks for the bridge inside
// it. The result shares ownership of the bridge, which holds its Python object, so the caller may
// let go of its own reference to the object.
std::shared_ptr<zelk::TimeStepper> copied_stepper(PyObject* object, const char* method) {
    if (!is_time_stepper(object)) {
        PyErr_Format(PyExc_TypeError, "Method '%s' from time-stepper did not return a 'TimeStepper' subclass.",
                     method);
        return nullptr;
    }
    std::shared_ptr<zelk::TimeStepper> made = time_stepper_object_get(object);
    if (!made) PyErr_SetString(PyExc_RuntimeError, time_stepper_not_initialized);
    return made;
}

// A failed rebuild inside a record being read (a model's stepper) must not
// leave a Python exception pending while the reader goes on into Python
// code: it becomes the handler's error, with the exception's text.
std::shared_ptr<zelk::TimeStepper> reported(std::shared_ptr<zelk::TimeStepper> stepper, ErrorHandler& error) {
    if (!stepper && PyErr_Occurred()) python_error_to_handler("", error);
    return stepper;
}

}  // namespace

// A null object makes the prototype: no reference is taken and python_object() stays null, so
// setup fails with an error and equals returns false. Otherwise the reference counted here is the
// one that the destructor takes back.
PyTimeStepper::PyTimeStepper(PyObject* object) {
    if (!object) return;
    Py_INCREF(object);
    set_python_object(object);
}

PyTimeStepper::~PyTimeStepper() {
    // steal takes over the constructor's reference without counting a new one. The pointer is
    // cleared before the reference is dropped, because dropping the last one can run Python code,
    // which must not reach the object through a bridge that is being destroyed.
    PyRef object = PyRef::steal(object_of(*this));
    set_python_object(nullptr);
    drop_references(object);
}

std::string PyTimeStepper::str(bool) const { return "Abstract time stepper"; }

// The steps common to Python bridges are in copy_python_bridge; copied_stepper is handed over to
// turn the Python result into a bridge or an error.
std::shared_ptr<zelk::TimeStepper> PyTimeStepper::copy(bool deep, DeepCopyMap& memo) const {
    return copy_python_bridge<zelk::TimeStepper>(*this, deep, memo, "Missing time stepper class.", copied_stepper);
}

// Needs the GIL held, as nothing here takes it. `kwargs` is a Python dictionary passed as void*,
// or null for no extra arguments.
bool PyTimeStepper::setup(const Component* component, bool show_progress, void* kwargs, double time_step,
                          double carrier_frequency) {
    PyObject* object = object_of(*this);
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return false;
    }
    auto component_object = component ? static_cast<PyObject*>(component->python_object()) : nullptr;
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
        return false;
    }
    // setup_state can run any Python code, including code that drops the last outside reference to
    // the stepper. This one keeps the object alive until the attributes at the end are set.
    PyRef self = PyRef::borrow(object);
    PyRef arguments = PyRef::steal(PyDict_New());
    if (!arguments) return false;
    PyRef step = PyRef::steal(PyFloat_FromDouble(time_step));
    PyRef carrier = PyRef::steal(PyFloat_FromDouble(carrier_frequency));
    // PyDict_SetItemString takes its own references, so `step` and `carrier` remain valid here and
    // are used again for the attributes after the setup.
    if (!step || !carrier || PyDict_SetItemString(arguments.get(), "component", component_object) < 0 ||
        PyDict_SetItemString(arguments.get(), "time_step", step.get()) < 0 ||
        PyDict_SetItemString(arguments.get(), "carrier_frequency", carrier.get()) < 0 ||
        PyDict_SetItemString(arguments.get(), "show_progress", show_progress ? Py_True : Py_False) < 0)
        return false;
    if (auto given = static_cast<PyObject*>(kwargs)) {
        if (!PyDict_Check(given)) {
            PyErr_SetString(PyExc_TypeError, "'kwargs' must be a dictionary.");
            return false;
        }
        // The four entries above win over the caller's of the same name.
        if (PyDict_Merge(arguments.get(), given, 0) < 0) return false;
    }
    PyRef setup_state = PyRef::steal(PyObject_GetAttrString(object, "setup_state"));
    if (!setup_state) return false;
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return false;
    PyRef result = PyRef::steal(PyObject_Call(setup_state.get(), empty.get(), arguments.get()));
    if (!result) return false;
    // None means that the setup finished within the call; any other result is taken as a runner
    // and polled until it succeeds.
    if (result.get() != Py_None && !poll_runner(result.get(), show_progress)) return false;
    // Written only after success, so a failed setup leaves the values of an earlier one in place.
    return PyObject_SetAttrString(object, "_verilog_a_component", component_object) == 0 &&
           PyObject_SetAttrString(object, "_verilog_a_time_step", step.get()) == 0 &&
           PyObject_SetAttrString(object, "_verilog_a_carrier_frequency", carrier.get()) == 0;
}

// False stands for "different" as well as for a failed comparison: a caller that must tell them
// apart has to look at `error` and at the pending Python exception.
bool PyTimeStepper::equals(const std::shared_ptr<zelk::TimeStepper>& other, ErrorHandler& error) const {
    if (!other || !object_of(*this) || !other->python_object()) return false;
    if (!is_time_stepper(object_of(*this)) || !is_time_stepper(static_cast<PyObject*>(other->python_object())))
        return false;
    if (other.get() == this) return true;
    // The serialiser takes shared owners: the instance's owner of this bridge.
    std::shared_ptr<zelk::TimeStepper> mine = time_stepper_object_get(object_of(*this));
    // The instance may by now hold another bridge than this one; its content would then not be
    // this object's, so the two count as different.
    if (mine.get() != this) return false;
    // Serialising can fail through the handler or through a Python exception, so both are tested
    // after each call. The second one thus never starts with an exception pending.
    const std::string a = qlf_content_bytes(mine, false, false, error);
    if (!error.ok() || PyErr_Occurred()) return false;
    const std::string b = qlf_content_bytes(other, false, false, error);
    if (!error.ok() || PyErr_Occurred()) return false;
    return a == b;
}

// The name lookup reports failure through the Python exception, not through its return value. An
// exception left pending by the caller would therefore also stop the write, so none may be pending
// on entry.
bool PyTimeStepper::write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    const std::string name = py_time_stepper_class_name(*this);
    if (PyErr_Occurred()) return false;
    return write_registered_qlf(name, parametric_data, out, stream, error);
}

std::shared_ptr<zelk::TimeStepper> PyTimeStepper::read_qlf(QlfStream& stream, ErrorHandler& error) const {
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_qlf(stream, error, "Truncated or corrupted time stepper record in qlf stream.", name, data))
        return nullptr;
    // The cast gives null when the record had no parametric data, and the class is then called
    // without stored arguments. `data` owns the object behind the raw pointer and outlives the
    // call.
    return reported(build_time_stepper_from_class(name, dynamic_cast<const PyParametricData*>(data.get())), error);
}

bool PyTimeStepper::to_json(json& value, Store& store, ErrorHandler& error) const {
    const std::string name = py_time_stepper_class_name(*this);
    if (PyErr_Occurred()) return false;
    // Both fields are collected in `payload` first, so a failure leaves `value` as it was.
    JsonTree payload;
    if (!write_registered_json(name, parametric_data, payload, store, error,
                               "Error serializing time stepper parametric data."))
        return false;
    json_set(value, "name", std::move(payload.at("name")));
    json_set(value, "parametric_data", std::move(payload.at("parametric_data")));
    return true;
}

// Reads back the two fields that to_json writes. Nothing of this object is used, which is why the
// prototype can serve as the reader.
std::shared_ptr<zelk::TimeStepper> PyTimeStepper::from_json(const json& value, Store& store,
                                                            ErrorHandler& error) const {
    std::string name;
    std::shared_ptr<ParametricData> data;
    if (!read_registered_json(value, store, error, "Error parsing component parametric data.", name, data))
        return nullptr;
    return reported(build_time_stepper_from_class(name, dynamic_cast<const PyParametricData*>(data.get())), error);
}

std::string py_time_stepper_class_name(const zelk::TimeStepper& stepper) {
    PyObject* object = object_of(stepper);
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return {};
    }
    return python_class_name(object, "time stepper");
}

// Makes the Python instance first and then takes the bridge out of it. The local reference to the
// instance ends on return, but the bridge holds its own, so the returned pointer keeps the
// instance alive.
std::shared_ptr<zelk::TimeStepper> build_time_stepper_from_class(const std::string& name,
                                                                 const PyParametricData* data) {
    PyRef instance =
        instance_from_registry(module_state().time_stepper_registry.get(), &time_stepper_type, stepper_kind, name, data);
    if (!instance) return nullptr;
    std::shared_ptr<zelk::TimeStepper> stepper = time_stepper_object_get(instance.get());
    // An instance can lack a bridge, for example when a subclass defines __init__ without calling
    // the base one.
    if (!stepper) {
        PyErr_SetString(PyExc_RuntimeError, time_stepper_not_initialized);
        return nullptr;
    }
    // The random variables are put on the finished instance, since its constructor only received
    // the keyword arguments. If this fails the new stepper is discarded.
    if (!take_random_variables(stepper->parametric_data, data)) return nullptr;
    return stepper;
}

namespace {
// The prototype has no Python object: it stands in the core's config as the object whose read_qlf
// and from_json make the real steppers.
RegisterPrototype time_stepper_prototype([] { zelk::config.time_stepper_prototype = std::make_shared<PyTimeStepper>(nullptr); });
}  // namespace

}  // namespace zelk::python
