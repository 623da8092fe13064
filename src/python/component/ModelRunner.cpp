#include "component/ModelRunner.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "circuit/SMatrixObject.hpp"
#include "component/ComponentObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"

namespace zelk::python {

namespace {

constexpr char model_spinner[] = "-\\|/";

void write_line(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The step is on the runner's own thread; the lock is released by the caller.
void sleep_unlocked(long sleep_ns = runner_poll_period_ns) {
    timespec remaining{sleep_ns / 1'000'000'000, sleep_ns % 1'000'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

PyRef get_runner_status(PyObject* runner, const char* expected) {
    PyRef status = PyRef::steal(PyObject_GetAttrString(runner, "status"));
    if (!status && PyErr_ExceptionMatches(PyExc_AttributeError))
        raise_from_pending(PyExc_TypeError,
                           std::string(expected) + ", not '" + Py_TYPE(runner)->tp_name + "'.");
    return status;
}

bool check_model_status(PyObject* result, std::string* message, double* progress, PyRef* tasks,
                        const char* expected) {
    if (PyObject_TypeCheck(result, &s_matrix_type)) {
        if (tasks) tasks->reset();
        if (progress) *progress = 100.0;
        if (message) *message = "success";
        return true;
    }
    PyRef status = get_runner_status(result, expected);
    if (!status) return false;
    if (!PyDict_Check(status.get())) {
        PyErr_SetString(PyExc_TypeError, "Model status must be a dictionary.");
        return false;
    }
    PyObject* message_value = PyDict_GetItemString(status.get(), "message");
    PyObject* progress_value = PyDict_GetItemString(status.get(), "progress");
    if (tasks) *tasks = PyRef::borrow(PyDict_GetItemString(status.get(), "tasks"));
    if (!message_value || !progress_value) {
        PyErr_SetString(PyExc_RuntimeError, "Model status dictionary must contain keys 'message' and 'progress'.");
        return false;
    }
    // The status may be rebuilt by the runner between polls: hold the values.
    PyRef held_message = PyRef::borrow(message_value), held_progress = PyRef::borrow(progress_value);
    if (progress) {
        if (!PyNumber_Check(progress_value)) {
            PyErr_SetString(PyExc_TypeError, "Model status 'progress' must be a number in the range 0-100.");
            return false;
        }
        double value = PyFloat_AsDouble(progress_value);
        if (value == -1.0 && PyErr_Occurred()) return false;
        *progress = value;
    }
    if (message) {
        if (!PyUnicode_Check(message_value)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "Model status 'message' must be one of 'success', 'error', or 'running'.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(message_value, &size);
        if (!text) return false;
        message->assign(text, static_cast<size_t>(size));
    }
    return true;
}

void raise_model_run_error(const char* prefix, PyObject* runner) {
    PyRef status = PyRef::steal(PyObject_GetAttrString(runner, "status"));
    if (!status) PyErr_Clear();
    const bool is_dict = status && PyDict_Check(status.get());
    // Held: str() of the entries may run code that changes the status.
    PyRef error = PyRef::borrow(is_dict ? PyDict_GetItemString(status.get(), "error") : nullptr);
    PyRef tasks = PyRef::borrow(is_dict ? PyDict_GetItemString(status.get(), "tasks") : nullptr);
    if (error) {
        PyErr_Format(PyExc_RuntimeError, "%s: %S", prefix, error.get());
        return;
    }
    PyRef items = tasks && PyDict_Check(tasks.get()) ? PyRef::steal(PyDict_Items(tasks.get())) : PyRef();
    if (!items) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "%s.", prefix);
        return;
    }
    std::string report;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        PyObject* task_error = PyDict_Check(value) ? PyDict_GetItemString(value, "error") : nullptr;
        if (!task_error) continue;
        PyRef held = PyRef::borrow(task_error);
        PyRef key_text = PyRef::steal(PyObject_Str(PyTuple_GET_ITEM(item, 0)));
        PyRef error_text = key_text ? PyRef::steal(PyObject_Str(task_error)) : PyRef();
        const char* k = error_text ? PyUnicode_AsUTF8(key_text.get()) : nullptr;
        const char* e = k ? PyUnicode_AsUTF8(error_text.get()) : nullptr;
        if (!k || !e) {
            PyErr_Clear();
            continue;
        }
        report += "\nError from task ";
        report += k;
        report += ": ";
        report += e;
    }
    if (report.empty())
        PyErr_Format(PyExc_RuntimeError, "%s.", prefix);
    else
        PyErr_Format(PyExc_RuntimeError, "%s: %s", prefix, report.c_str());
}

PyRef model_result_s_matrix(PyObject* result) {
    if (PyObject_TypeCheck(result, &s_matrix_type)) return PyRef::borrow(result);
    PyRef matrix = PyRef::steal(PyObject_GetAttrString(result, "s_matrix"));
    if (!matrix) return {};
    if (!PyObject_TypeCheck(matrix.get(), &s_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Attribute 's_matrix' from model result is not an SMatrix instance.");
        return {};
    }
    return matrix;
}

bool wait_for_runner(bool show_progress, double progress, unsigned& spinner) {
    return wait_for_runner(show_progress, progress, spinner, model_spinner, runner_poll_period_ns);
}

bool wait_for_runner(bool show_progress, double progress, unsigned& spinner, const char* spinner_chars,
                     long sleep_ns) {
    spinner = (spinner + 1) % 4;
    int percent = 0;
    if (progress >= 100.0)
        percent = 100;
    else if (progress > 0.0)
        percent = static_cast<int>(progress);
    Py_BEGIN_ALLOW_THREADS;
    if (show_progress) {
        std::printf("Progress: %d%% %c\r", percent, spinner_chars[spinner]);
        std::fflush(stdout);
    }
    sleep_unlocked(sleep_ns);
    Py_END_ALLOW_THREADS;
    return PyErr_CheckSignals() == 0;
}

bool sleep_poll_period() {
    Py_BEGIN_ALLOW_THREADS;
    sleep_unlocked();
    Py_END_ALLOW_THREADS;
    return PyErr_CheckSignals() == 0;
}

void write_progress_start() { write_line("Starting\xe2\x80\xa6\r"); }
void write_progress_done() { write_line("Progress: 100% \n"); }
void write_progress_error() { write_line("Progress: error\n"); }

void raise_unknown_model_status(const std::string& message) {
    PyErr_Format(PyExc_RuntimeError,
                 "Model status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                 message.c_str());
}

bool model_run_arguments(PyObject* component, PyObject* frequency_argument, std::vector<double>& frequencies) {
    if (!guarded([&] { frequencies = parse_double_vector(frequency_argument, "frequencies", true); })) return false;
    if (PyErr_Occurred()) return false;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    if (!is_component(component)) {
        PyErr_SetString(PyExc_TypeError, "'component' must be a Component instance.");
        return false;
    }
    return true;
}

}  // namespace zelk::python
