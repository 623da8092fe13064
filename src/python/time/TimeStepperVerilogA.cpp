// TimeStepper.write_verilog_a: the export options, the port records and the
// emission callback around the core module writer, and the file written
// whole or not at all.
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "object/ErrorConversion.hpp"
#include "object/ReplacingFile.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/SymbolicLinks.hpp"
#include "time/TimeStepperObject.hpp"
#include "time/VerilogABuilderObject.hpp"
#include "veriloga/VerilogAModule.hpp"

namespace zelk::python {

namespace {

// A float argument, or NaN (a plain conversion failure cleared) so that the
// option check reports the value; any other exception stays pending.
double float_or_nan(PyObject* value) {
    // PyFloat_AsDouble uses -1.0 both as a value and as its error mark, so only a pending
    // exception tells them apart: a given -1.0 is returned as it is and left to the option check.
    double result = PyFloat_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) {
        clear_conversion_failure();
        // NaN is returned even when the exception was kept, so a caller must test PyErr_Occurred
        // and not the returned value.
        return std::numeric_limits<double>::quiet_NaN();
    }
    return result;
}

PyObject* raise_handler(PyObject* type, const ErrorHandler& error) {
    // A Python exception already pending, such as one raised inside the emission callback, says
    // more than the handler's message and is kept.
    if (PyErr_Occurred()) return nullptr;
    // Decoding with "replace" turns malformed UTF-8 into replacement characters, so a bad byte in
    // the message cannot swap the intended exception for a decoding error. If creating the string
    // fails, that failure is what stays pending.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

bool text_attribute(PyObject* object, const char* name, std::string& text) {
    return read_string_attribute(object, name, text);
}

// Fills `port` in place. False means a Python exception is pending and the port may be half
// filled, so the caller has to drop it.
bool read_port(PyObject* item, zelk::VerilogAPort& port) {
    std::string classification;
    if (!text_attribute(item, "key", port.key) || !text_attribute(item, "name", port.name) ||
        !text_attribute(item, "classification", classification))
        return false;
    // Any text other than exactly "optical" makes the port non-optical; an unknown classification
    // is not an error here.
    port.optical = classification == "optical";
    PyRef mode = PyRef::steal(PyObject_GetAttrString(item, "mode"));
    if (!mode) return false;
    // The type is checked first so that a float such as 1.0 raises TypeError. Subclasses of int,
    // bool among them, pass.
    if (!PyLong_Check(mode.get())) {
        PyErr_SetString(PyExc_TypeError, "Attribute 'mode' must be an int.");
        return false;
    }
    port.mode = PyLong_AsLongLong(mode.get());
    // A mode of -1 is accepted; it is a failure only with an exception pending, as for an int too
    // large for a long long.
    if (port.mode == -1 && PyErr_Occurred()) return false;
    PyRef impedance = PyRef::steal(PyObject_GetAttrString(item, "impedance"));
    if (!impedance) return false;
    // None leaves `port.impedance` as the port was constructed, which keeps "not given" apart from
    // any number.
    if (impedance.get() != Py_None) {
        double value = PyFloat_AsDouble(impedance.get());
        if (value == -1.0 && PyErr_Occurred()) return false;
        port.impedance = value;
    }
    return true;
}

// What the emission callback calls on the package's side.
struct PackageHooks {
    // Borrowed: the hooks live on the stack of time_stepper_write_verilog_a, whose caller keeps
    // the stepper alive for the whole call. The other Python objects are owned.
    PyObject* stepper;
    PyRef emit;
    PyRef signal_class;
    PyRef carrier_class;
    PyRef unsupported;
    double carrier_frequency;
};

// The result is a code for the core writer: 0 when `outputs` is filled, 1 when the package refuses
// this stepper with a carrier (no exception pending), 2 when a Python exception is pending and
// must reach the caller. `carrier` is null for an emission without a carrier.
int emit_through_package(const PackageHooks& hooks, const std::shared_ptr<zelk::VerilogABuilder>& builder,
                         const std::vector<zelk::VerilogASignal>& inputs, const std::string* carrier,
                         std::vector<zelk::VerilogASignal>& outputs) {
    PyRef builder_object = PyRef::steal(verilog_a_builder_to_python(builder, hooks.signal_class.get()));
    if (!builder_object) return 2;
    PyRef input_tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(inputs.size())));
    if (!input_tuple) return 2;
    for (size_t i = 0; i < inputs.size(); ++i) {
        PyObject* signal = signal_to_python(hooks.signal_class.get(), inputs[i]);
        if (!signal) return 2;
        // The tuple takes over the reference, so `signal` must not be released here. If a later
        // signal fails, releasing the tuple frees those already stored, and its unfilled slots are
        // null, which tuple deallocation allows.
        PyTuple_SET_ITEM(input_tuple.get(), static_cast<Py_ssize_t>(i), signal);
    }
    PyRef context = PyRef::borrow(Py_None);
    if (carrier) {
        PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(carrier->data(), static_cast<Py_ssize_t>(carrier->size())));
        PyRef frequency = PyRef::steal(PyFloat_FromDouble(hooks.carrier_frequency));
        if (!text || !frequency) return 2;
        // The same float object is passed as both the second and the third argument.
        context = PyRef::steal(PyObject_CallFunctionObjArgs(hooks.carrier_class.get(), text.get(), frequency.get(),
                                                            frequency.get(), nullptr));
        if (!context) return 2;
    }
    PyRef prefix = PyRef::steal(PyUnicode_FromString("dut"));
    if (!prefix) return 2;
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(hooks.emit.get(), hooks.stepper, builder_object.get(),
                                                             input_tuple.get(), prefix.get(), context.get(), nullptr));
    if (!result) {
        // The exception becomes code 1 only when a carrier was passed. Without one, the same
        // exception stays pending and ends the export with code 2.
        if (carrier && PyErr_ExceptionMatches(hooks.unsupported.get())) {
            PyErr_Clear();
            return 1;
        }
        return 2;
    }
    PyRef items = sequence_items(result.get(), "Emitted signals must be a sequence.");
    if (!items) return 2;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // Sized up front so that each signal is read into its own slot. The items read are borrowed
    // from `items`, which has to outlive the loop.
    outputs.resize(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!read_verilog_a_signal(PySequence_Fast_GET_ITEM(items.get(), i), outputs[static_cast<size_t>(i)]))
            return 2;
    return 0;
}

// Writes `text` to the file that `given` (the caller's path) names. The
// links on the way are followed by the file as it is opened, under the rule
// for links in shared folders, rather than taken from the resolved path,
// which followed every link. Failures name `resolved`; a refused link names
// the caller's path and the link.
bool write_text(PyObject* given, PyObject* resolved, const std::string& text) {
    PyObject* bytes_raw = nullptr;
    if (!PyUnicode_FSConverter(given, &bytes_raw)) return false;
    PyRef bytes = PyRef::steal(bytes_raw);
    const std::filesystem::path path(std::string(PyBytes_AS_STRING(bytes.get()),
                                                 static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
    // Missing folders are made where the links lead, as far as they may be
    // followed; what cannot be made or followed fails as the file is opened.
    {
        PathEnd end;
        std::filesystem::path refused;
        // Only ENOENT leads to folders being made, and only the parent is made: for an end at
        // /a/b/x.va that is /a/b. Other results are left for the open to report.
        if (find_path_end(path, LastLink::follow, end, refused) == ENOENT && end.path.has_relative_path())
            make_directories(end.path.parent_path(), 0777, refused);
    }
    ReplacingFile file(path);
    InterruptCheck interrupt = signal_interrupt_check();
    // The order matters: the text is written only to an open file, and commit runs only after the
    // whole text was accepted. Each failure falls through to the checks below.
    if (file.is_open() && file.write(text.data(), text.size()) && file.commit(&interrupt)) return true;
    // Ctrl-C while the file was handed to a FIFO's reader.
    if (file.interrupted() && PyErr_Occurred()) return false;
    // Running out of memory is raised as MemoryError, ahead of the OSError cases.
    if (file.error_code == ENOMEM) {
        PyErr_NoMemory();
        return false;
    }
    if (file.refusal != ReplacingFile::Refusal::none) {
        // %S formats the path object through str(), while %s needs a C string; the temporary from
        // error_text() lives until the call returns.
        PyErr_Format(PyExc_OSError, "Unable to write '%S': %s.", given, file.error_text().c_str());
        return false;
    }
    PyErr_Format(PyExc_OSError, "Unable to write '%S'.", resolved);
    return false;
}

}  // namespace

// Options are checked before the package is imported, and the file is touched only once the full
// module text exists, so a bad option, port or emission leaves the disk unchanged. Returns a new
// reference to the resolved path.
PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "backend", "port_convention", "module_name", "z0", "field_impedance",
                                     nullptr};
    PyObject* path_argument = nullptr;
    const char* backend = "openvaf";
    const char* port_convention = "travelling_wave";
    const char* module_name = nullptr;
    PyObject* z0 = nullptr;
    PyObject* field_impedance = Py_None;
    // Everything after `path` is keyword-only. The "z" lets module_name be None, which leaves the
    // pointer null just like omitting it; backend and port_convention must be strings.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sszOO:write_verilog_a", const_cast<char**>(keywords),
                                     &path_argument, &backend, &port_convention, &module_name, &z0, &field_impedance))
        return nullptr;
    zelk::VerilogAOptions options;
    options.backend = backend;
    options.port_convention = port_convention;
    if (module_name) options.module_name = module_name;
    // z0 starts as null, so an explicit None is converted like any other value, whereas None for
    // field_impedance means not given.
    if (z0) options.z0 = float_or_nan(z0);
    if (field_impedance != Py_None) options.field_impedance = float_or_nan(field_impedance);
    if (PyErr_Occurred()) return nullptr;

    PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) return nullptr;
    PyRef path_class = PyRef::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
    if (!path_class) return nullptr;
    PyRef given = PyRef::steal(PyObject_CallOneArg(path_class.get(), path_argument));
    if (!given) return nullptr;
    PyRef path = PyRef::steal(PyObject_CallMethod(given.get(), "resolve", nullptr));
    if (!path) return nullptr;
    // Stem and suffix come from the resolved path: out/dut.va gives "dut" and ".va", but if that
    // is a link, its target's name counts.
    if (!read_string_attribute(path.get(), "stem", options.path_stem) ||
        !read_string_attribute(path.get(), "suffix", options.path_suffix))
        return nullptr;
    {
        ErrorHandler error;
        if (!zelk::check_verilog_a_options(options, error)) return raise_handler(PyExc_ValueError, error);
    }

    PyRef package = PyRef::steal(PyImport_ImportModule("zelphane._verilog_a"));
    if (!package) return nullptr;
    PyRef ports_function = PyRef::steal(PyObject_GetAttrString(package.get(), "_ports"));
    if (!ports_function) return nullptr;
    // The carrier frequency is a placeholder until it is read from the stepper below, which has to
    // happen before write_module runs.
    PackageHooks hooks{self, {}, {}, {}, {}, 0.0};
    hooks.emit = PyRef::steal(PyObject_GetAttrString(package.get(), "_emit_time_stepper"));
    if (!hooks.emit) return nullptr;
    hooks.signal_class = PyRef::steal(PyObject_GetAttrString(package.get(), "_Signal"));
    if (!hooks.signal_class) return nullptr;
    hooks.carrier_class = PyRef::steal(PyObject_GetAttrString(package.get(), "_CarrierContext"));
    if (!hooks.carrier_class) return nullptr;
    hooks.unsupported = PyRef::steal(PyObject_GetAttrString(package.get(), "_UnsupportedCarrierExport"));
    if (!hooks.unsupported) return nullptr;

    std::vector<zelk::VerilogAPort> ports;
    {
        PyRef result = PyRef::steal(PyObject_CallFunction(ports_function.get(), "Os", self, "dut"));
        if (!result) return nullptr;
        PyRef items = sequence_items(result.get(), "Ports must be a sequence.");
        if (!items) return nullptr;
        Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        if (!reserve_items(ports, count, "ports")) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            ports.emplace_back();
            if (!read_port(PySequence_Fast_GET_ITEM(items.get(), i), ports.back())) return nullptr;
        }
    }
    {
        PyRef carrier = PyRef::steal(PyObject_GetAttrString(self, "_verilog_a_carrier_frequency"));
        if (!carrier) return nullptr;
        hooks.carrier_frequency = PyFloat_AsDouble(carrier.get());
        if (hooks.carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
    }
    std::string type_name;
    // Taken from the object's actual type, so a stepper of a Python subclass passes on the
    // subclass's name.
    if (!read_string_attribute(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__", type_name)) return nullptr;

    std::string text;
    ErrorHandler error;
    bool done = guarded([&] {
        // The callback holds `hooks` by reference, which is valid because write_module is called
        // within this same scope.
        zelk::VerilogAEmitFunction emit = [&hooks](const std::shared_ptr<zelk::VerilogABuilder>& builder,
                                                  const std::vector<zelk::VerilogASignal>& inputs,
                                                  const std::string* carrier,
                                                  std::vector<zelk::VerilogASignal>& outputs) {
            return emit_through_package(hooks, builder, inputs, carrier, outputs);
        };
        text = zelk::VerilogABuilder::write_module(options, ports, type_name, emit, error, hooks.carrier_frequency);
    });
    if (!done) return nullptr;
    // Empty text is the sign of failure. An exception left by the callback wins over the handler's
    // message, which otherwise becomes a ValueError.
    if (text.empty()) return raise_handler(PyExc_ValueError, error);
    // Writing goes through the path as given, so links are judged at opening; the resolved one
    // serves for error text and the result.
    if (!write_text(given.get(), path.get(), text)) return nullptr;
    return path.release();
}

}  // namespace zelk::python
