// The Python type _VerilogABuilder: each method carries its arguments to one
// Verilog-A builder operation and its result back; an error the operation
// records becomes ValueError (NotImplementedError for an interpolator the
// export cannot write).
#include "time/VerilogABuilderObject.hpp"

#include <cstring>
#include <new>

#include "circuit/PoleResidueMatrixObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ExpressionObject.hpp"
#include "object/InterpolatorObject.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "veriloga/VerilogAExpression.hpp"
#include "veriloga/VerilogAInterpolator.hpp"
#include "veriloga/VerilogAPoleResidue.hpp"
#include "veriloga/VerilogASignal.hpp"
#include "veriloga/VerilogAText.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Methods of the builder type follow one path: the Python arguments are checked and copied into
// C++ values, the core operation runs inside call(), and its result is turned back into a str,
// None, a signal object or a tuple of signals. Core operations that can fail write into an
// ErrorHandler local to the call, and that handler is tested before the result is used. Signals
// cross the border through read_verilog_a_signal and signal_to_python, which agree that an empty
// imaginary text means a real signal. The wrapped builder is shared with whoever made the Python
// object, so text added here is seen by that owner too.
VerilogABuilderObject* as_builder(PyObject* self) { return reinterpret_cast<VerilogABuilderObject*>(self); }
zelk::VerilogABuilder& builder_of(PyObject* self) { return *as_builder(self)->builder; }

// Raises `type` with the handler's message (bytes that are not UTF-8
// replaced); always returns null.
PyObject* raise_message(PyObject* type, const ErrorHandler& error) {
    // Decoding with "replace" lets a message that quotes arbitrary bytes still reach the caller.
    // If decoding itself fails, text is null and the exception raised by the decoder stays
    // pending, so the null result still comes with an error set.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* text_to_python(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The one str argument of a method, cut at its first NUL.
bool text_argument(PyObject* argument, const char* method, std::string& text) {
    // The type is tested by hand because METH_O methods receive the bare object and have no format
    // string to check it. The method name is passed in so that the TypeError names the method the
    // user called.
    if (!PyUnicode_Check(argument)) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %.200s", method, Py_TYPE(argument)->tp_name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(argument, &size);
    if (!data) return false;
    // strnlen stops at the first NUL or at the end of the string, whichever comes first: "a\0b"
    // gives "a" and "abc" gives all three bytes. Methods parsed with the "s" format differ here,
    // since that format raises ValueError for an embedded NUL.
    text.assign(data, strnlen(data, static_cast<size_t>(size)));
    return true;
}

// Builds the tuple slot by slot in the order of the vector; an empty vector gives an empty tuple.
// On a failed conversion the PyRef releases the partly filled tuple, which is allowed because
// unfilled slots are null.
PyObject* signals_to_tuple(PyObject* signal_class, const std::vector<zelk::VerilogASignal>& signals) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(signals.size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < signals.size(); ++i) {
        PyObject* item = signal_to_python(signal_class, signals[i]);
        if (!item) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to item, so item must not be released here as
        // well. It is meant for a new tuple that no other code has seen yet, as this one is.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// The result of an operation that reports through `error`.
PyObject* signal_result(PyObject* self, const zelk::VerilogASignal& signal, const ErrorHandler& error) {
    // The handler is tested first, so a signal returned together with an error is dropped and does
    // not reach Python.
    if (error.has_error()) return raise_message(PyExc_ValueError, error);
    return signal_to_python(as_builder(self)->signal_class.get(), signal);
}

// The counterpart of signal_result for operations that give plain text: an error recorded in the
// handler wins over the text.
PyObject* text_result(const std::string& text, const ErrorHandler& error) {
    if (error.has_error()) return raise_message(PyExc_ValueError, error);
    return text_to_python(text);
}

// Runs `step` so that no C++ exception leaves the method.
template <typename F>
PyObject* call(F&& step) {
    // The result starts as null and is assigned once step has returned. If step throws, null is
    // therefore what the interpreter receives, which is its sign for a raised exception.
    PyObject* result = nullptr;
    guarded([&] {
        result = step();
        // A null result counts as a failure of the step even without a C++ exception, because the
        // step has then reported its error through Python.
        return result != nullptr;
    });
    return result;
}

// Shared body of the methods that take one str. The argument is converted before call() starts,
// and operation receives the builder and the text, so a new method of this kind needs no more than
// its name and a lambda.
template <typename F>
PyObject* text_method(PyObject* self, PyObject* argument, const char* method, F&& operation) {
    std::string text;
    if (!text_argument(argument, method, text)) return nullptr;
    return call([&]() -> PyObject* { return operation(builder_of(self), text); });
}

PyObject* builder_unique(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "unique",
                       [](zelk::VerilogABuilder& b, const std::string& t) { return text_to_python(b.unique(t)); });
}

PyObject* builder_node(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "node",
                       [](zelk::VerilogABuilder& b, const std::string& t) { return text_to_python(b.node(t)); });
}

PyObject* builder_variable(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "variable",
                       [](zelk::VerilogABuilder& b, const std::string& t) { return text_to_python(b.variable(t)); });
}

PyObject* builder_declare(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "declare", [](zelk::VerilogABuilder& b, const std::string& t) {
        b.declare(t);
        // Py_RETURN_NONE contains a return statement and so leaves the lambda, not the outer
        // function. The None it returns is non-null, which call() needs to tell success from
        // failure.
        Py_RETURN_NONE;
    });
}

PyObject* builder_equation(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "equation", [](zelk::VerilogABuilder& b, const std::string& t) {
        b.equation(t);
        Py_RETURN_NONE;
    });
}

PyObject* builder_function(PyObject* self, PyObject* argument) {
    return text_method(self, argument, "function", [](zelk::VerilogABuilder& b, const std::string& t) {
        b.function(t);
        Py_RETURN_NONE;
    });
}

PyObject* builder_select(PyObject* self, PyObject* args) {
    const char* condition = nullptr;
    const char* when_true = nullptr;
    const char* when_false = nullptr;
    const char* name = nullptr;
    // The char pointers belong to the str objects inside args. They stay valid for the length of
    // this call because the caller holds args, and must not be kept beyond it.
    if (!PyArg_ParseTuple(args, "ssss:select", &condition, &when_true, &when_false, &name)) return nullptr;
    return call([&] { return text_to_python(builder_of(self).select(condition, when_true, when_false, name)); });
}

PyObject* builder_fit_frequency_range(PyObject* self, PyObject* args) {
    double minimum = 0;
    double maximum = 0;
    // The "d" format takes floats and objects that convert to float, integers included. No order
    // between minimum and maximum is checked at this point.
    if (!PyArg_ParseTuple(args, "dd:fit_frequency_range", &minimum, &maximum)) return nullptr;
    return call([&]() -> PyObject* {
        builder_of(self).fit_frequency_range(minimum, maximum);
        Py_RETURN_NONE;
    });
}

PyObject* builder_sum_signals(PyObject* self, PyObject* argument) {
    std::vector<zelk::VerilogASignal> signals;
    // The signals are copied out of their Python objects before the sum is formed, so the core
    // function works on C++ strings alone.
    if (!signals_from_sequence(argument, signals)) return nullptr;
    return call([&] { return signal_to_python(as_builder(self)->signal_class.get(), zelk::sum_signals(signals)); });
}

PyObject* builder_multiply_signal(PyObject* self, PyObject* args) {
    Py_complex factor{};
    PyObject* signal_object = nullptr;
    // "D" accepts complex numbers and also plain real ones, whose imaginary part becomes 0. Python
    // passes the factor first, while the core function takes the signal first and the two parts of
    // the factor last.
    if (!PyArg_ParseTuple(args, "DO:multiply_signal", &factor, &signal_object)) return nullptr;
    zelk::VerilogASignal signal;
    if (!read_verilog_a_signal(signal_object, signal)) return nullptr;
    return call([&] {
        ErrorHandler error;
        zelk::VerilogASignal result = zelk::multiply_signal(signal, error, factor.real, factor.imag);
        return signal_result(self, result, error);
    });
}

PyObject* builder_multiply_dynamic(PyObject* self, PyObject* args) {
    PyObject* first = nullptr;
    PyObject* second = nullptr;
    if (!PyArg_ParseTuple(args, "OO:multiply_dynamic", &first, &second)) return nullptr;
    zelk::VerilogASignal a;
    zelk::VerilogASignal b;
    // The || stops at the first signal that cannot be read, so b is not read while an exception
    // from a is pending.
    if (!read_verilog_a_signal(first, a) || !read_verilog_a_signal(second, b)) return nullptr;
    return call([&] { return signal_to_python(as_builder(self)->signal_class.get(), zelk::multiply_dynamic(a, b)); });
}

PyObject* builder_polar(PyObject* self, PyObject* args) {
    const char* amplitude = nullptr;
    const char* phase = nullptr;
    if (!PyArg_ParseTuple(args, "ss:polar", &amplitude, &phase)) return nullptr;
    return call([&] {
        return signal_to_python(as_builder(self)->signal_class.get(), zelk::polar_signal(amplitude, phase));
    });
}

PyObject* builder_low_pass(PyObject* self, PyObject* args) {
    const char* input = nullptr;
    double coefficient = 0;
    double time_step = 0;
    const char* name = nullptr;
    // Python's order is input, coefficient, time_step, name; the core call below takes the two
    // texts first and the numbers last. Keep the format letters "sdds" in step with the Python
    // order.
    if (!PyArg_ParseTuple(args, "sdds:low_pass", &input, &coefficient, &time_step, &name)) return nullptr;
    return call([&] {
        ErrorHandler error;
        std::string result = builder_of(self).low_pass(input, name, error, coefficient, time_step);
        return text_result(result, error);
    });
}

PyObject* builder_delay_signal(PyObject* self, PyObject* args) {
    PyObject* signal_object = nullptr;
    double delay = 0;
    const char* name = nullptr;
    const char* frequency = nullptr;
    // The "z" format turns None into a null pointer, and an omitted argument leaves the initial
    // null in place. Both therefore mean that no frequency is given.
    if (!PyArg_ParseTuple(args, "Ods|z:delay_signal", &signal_object, &delay, &name, &frequency)) return nullptr;
    zelk::VerilogASignal signal;
    if (!read_verilog_a_signal(signal_object, signal)) return nullptr;
    return call([&] {
        ErrorHandler error;
        // The carrier string lives in this lambda so that its address stays valid during the core
        // call. The pointer is passed only when frequency is non-null, so an empty str from the
        // caller remains distinct from None.
        std::string carrier = frequency ? frequency : "";
        zelk::VerilogASignal result =
            builder_of(self).delay_signal(signal, name, frequency ? &carrier : nullptr, error, delay);
        return signal_result(self, result, error);
    });
}

PyObject* builder_white_noise(PyObject* self, PyObject* args) {
    PyObject* power = nullptr;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "Os:white_noise", &power, &name)) return nullptr;
    std::string power_text;
    // The power may be an expression or a number. A str is used as it stands, up to its first NUL,
    // while anything else must convert to float and is written out by verilog_a_number.
    if (PyUnicode_Check(power)) {
        if (!text_argument(power, "white_noise", power_text)) return nullptr;
    } else {
        double value = PyFloat_AsDouble(power);
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid value. Only a pending
        // exception tells the two apart.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        ErrorHandler error;
        power_text = zelk::verilog_a_number(value, error);
        if (error.has_error()) return raise_message(PyExc_ValueError, error);
    }
    return call([&] { return text_to_python(builder_of(self).white_noise(power_text, name)); });
}

PyObject* builder_interpolate(PyObject* self, PyObject* args) {
    PyObject* interpolator_object = nullptr;
    const char* argument = nullptr;
    const char* name = nullptr;
    // "O!" checks the object's type before its core is read, so core_of is not applied to an
    // unrelated Python object.
    if (!PyArg_ParseTuple(args, "O!ss:interpolate", &interpolator_type, &interpolator_object, &argument, &name))
        return nullptr;
    const auto interpolator = core_of<zelk::Interpolator>(interpolator_object);
    if (!interpolator) return nullptr;
    return call([&]() -> PyObject* {
        ErrorHandler error;
        zelk::VerilogASignal result;
        int status = zelk::emit_interpolator(builder_of(self), *interpolator, argument, name, result, error);
        // Status 1 is the case raised as NotImplementedError. Other outcomes go to signal_result,
        // which raises ValueError if the handler holds an error and otherwise returns the signal.
        if (status == 1) return raise_message(PyExc_NotImplementedError, error);
        return signal_result(self, result, error);
    });
}

PyObject* builder_pole_residue(PyObject* self, PyObject* args) {
    PyObject* signals_object = nullptr;
    PyObject* keys_object = nullptr;
    PyObject* matrix_object = nullptr;
    PyObject* kinds_object = nullptr;
    const char* name = nullptr;
    const char* frequency = nullptr;
    // "O!" takes two C arguments, the type and the target, which is why the argument list is
    // longer than the six Python parameters. Signals, keys and kinds arrive as plain objects and
    // are checked one by one below.
    if (!PyArg_ParseTuple(args, "OOO!Os|z:pole_residue", &signals_object, &keys_object, &pole_residue_matrix_type,
                          &matrix_object, &kinds_object, &name, &frequency))
        return nullptr;
    std::vector<zelk::VerilogASignal> signals;
    if (!signals_from_sequence(signals_object, signals)) return nullptr;
    std::vector<std::string> keys;
    {
        PyRef sequence = sequence_items(keys_object, "Keys must be a sequence.");
        if (!sequence) return nullptr;
        Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
                return nullptr;
            }
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (!data) return nullptr;
            // The UTF-8 buffer belongs to the str object, so its bytes are copied into the vector.
            // The explicit size keeps embedded NULs, unlike text_argument.
            keys.emplace_back(data, static_cast<size_t>(size));
        }
    }
    std::vector<bool> kinds;
    {
        PyRef sequence = sequence_items(kinds_object, "Output kinds must be a sequence.");
        if (!sequence) return nullptr;
        Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Truth testing may run an object's own __bool__, which could change the list being
            // read. sequence_items guards against that by giving the loop a tuple in place of a
            // list. A result of -1 means that the test raised.
            int truth = PyObject_IsTrue(PySequence_Fast_GET_ITEM(sequence.get(), i));
            if (truth < 0) return nullptr;
            kinds.push_back(truth != 0);
        }
    }
    const auto matrix = core_of<zelk::PoleResidueMatrix>(matrix_object);
    if (!matrix) return nullptr;
    return call([&]() -> PyObject* {
        ErrorHandler error;
        std::vector<zelk::VerilogASignal> outputs;
        std::string carrier = frequency ? frequency : "";
        // The outputs are filled through a reference and success is judged from the handler alone.
        // Outputs are converted to Python after that test, so a failed run does not hand back a
        // partial list.
        zelk::emit_pole_residue(builder_of(self), signals, keys, *matrix, kinds, name,
                                frequency ? &carrier : nullptr, outputs, error);
        if (error.has_error()) return raise_message(PyExc_ValueError, error);
        return signals_to_tuple(as_builder(self)->signal_class.get(), outputs);
    });
}

PyObject* builder_expression(PyObject* self, PyObject* args) {
    PyObject* expression_object = nullptr;
    PyObject* signals_object = nullptr;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "O!Os:expression", &expression_type, &expression_object, &signals_object, &name))
        return nullptr;
    std::vector<zelk::VerilogASignal> signals;
    // Signals are read before the expression's core is fetched, because reading their attributes
    // can run Python code.
    if (!signals_from_sequence(signals_object, signals)) return nullptr;
    const auto expression = core_of<zelk::Expression>(expression_object);
    if (!expression) return nullptr;
    return call([&]() -> PyObject* {
        ErrorHandler error;
        std::vector<zelk::VerilogASignal> outputs;
        zelk::translate_expression(builder_of(self), *expression, signals, name, outputs, error);
        if (error.has_error()) return raise_message(PyExc_ValueError, error);
        return signals_to_tuple(as_builder(self)->signal_class.get(), outputs);
    });
}

void builder_dealloc(PyObject* self) {
    VerilogABuilderObject* object = as_builder(self);
    // tp_free releases raw memory and knows nothing of C++ members, so both destructors are called
    // by hand first. They match the two placement news in verilog_a_builder_to_python; a member
    // added to the struct needs a line in both places.
    object->builder.~shared_ptr();
    object->signal_class.~PyRef();
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef builder_methods[] = {
    {"unique", builder_unique, METH_O, "unique(name)\n--\n\nReturn a unique, simulator-safe identifier."},
    {"node", builder_node, METH_O, "node(name)\n--\n\nDeclare a unique electrical node."},
    {"variable", builder_variable, METH_O, "variable(name)\n--\n\nDeclare a unique real variable."},
    {"declare", builder_declare, METH_O, "declare(text)\n--\n\nAdd a module declaration."},
    {"equation", builder_equation, METH_O, "equation(text)\n--\n\nAdd an analog block statement."},
    {"function", builder_function, METH_O, "function(text)\n--\n\nAdd an analog function."},
    {"select", builder_select, METH_VARARGS,
     "select(condition, if_true, if_false, name)\n--\n\nDeclare a variable assigned one of two expressions."},
    {"fit_frequency_range", builder_fit_frequency_range, METH_VARARGS,
     "fit_frequency_range(minimum, maximum)\n--\n\nRecord the frequency range of a fitted model."},
    {"sum_signals", builder_sum_signals, METH_O, "sum_signals(signals)\n--\n\nSum signals."},
    {"multiply_signal", builder_multiply_signal, METH_VARARGS,
     "multiply_signal(factor, signal)\n--\n\nScale a signal by a complex constant."},
    {"multiply_dynamic", builder_multiply_dynamic, METH_VARARGS,
     "multiply_dynamic(a, b)\n--\n\nMultiply two complex signals."},
    {"polar", builder_polar, METH_VARARGS,
     "polar(amplitude, phase)\n--\n\nComplex signal from amplitude and phase expressions."},
    {"low_pass", builder_low_pass, METH_VARARGS,
     "low_pass(input, coefficient, time_step, name)\n--\n\nFirst-order low-pass filter state."},
    {"delay_signal", builder_delay_signal, METH_VARARGS,
     "delay_signal(signal, delay, name, frequency=None)\n--\n\nDelay a signal."},
    {"white_noise", builder_white_noise, METH_VARARGS,
     "white_noise(power, name)\n--\n\nWhite noise source expression."},
    {"interpolate", builder_interpolate, METH_VARARGS,
     "interpolate(interpolator, argument, name)\n--\n\nAnalog functions evaluating an interpolator."},
    {"pole_residue", builder_pole_residue, METH_VARARGS,
     "pole_residue(signals, keys, matrix, output_kinds, name, frequency=None)\n--\n\n"
     "State equations of a pole-residue matrix."},
    {"expression", builder_expression, METH_VARARGS,
     "expression(expression, signals, name)\n--\n\nSignals of an Expression's TinyExpr expressions."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills in the type object before it is used. No tp_new is set here: instances come from
// verilog_a_builder_to_python, where the C++ members are constructed, and the destructor calls in
// builder_dealloc depend on that.
int prepare_builder() {
    verilog_a_builder_type.tp_name = "extension._VerilogABuilder";
    verilog_a_builder_type.tp_basicsize = sizeof(VerilogABuilderObject);
    verilog_a_builder_type.tp_dealloc = builder_dealloc;
    verilog_a_builder_type.tp_flags = Py_TPFLAGS_DEFAULT;
    verilog_a_builder_type.tp_doc = "_VerilogABuilder()\n--\n\nVerilog-A module under construction.";
    verilog_a_builder_type.tp_methods = builder_methods;
    return 0;
}

RegisterType register_builder({.type = &verilog_a_builder_type, .name = "_VerilogABuilder", .prepare = prepare_builder});

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject verilog_a_builder_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* verilog_a_builder_to_python(const std::shared_ptr<zelk::VerilogABuilder>& builder, PyObject* signal_class) {
    // tp_alloc returns zeroed memory with a reference count of one but runs no constructors. The
    // type must already have been made ready, since that step is what fills the tp_alloc slot.
    PyObject* self = verilog_a_builder_type.tp_alloc(&verilog_a_builder_type, 0);
    if (!self) return nullptr;
    VerilogABuilderObject* object = as_builder(self);
    // Placement new builds the members inside the raw memory; plain assignment would treat those
    // bytes as live objects. Copying the shared pointer adds an owner, so the builder outlives the
    // caller's own pointer if need be.
    new (&object->builder) std::shared_ptr<zelk::VerilogABuilder>(builder);
    new (&object->signal_class) PyRef(PyRef::borrow(signal_class));
    return self;
}

// The text is copied with its full size, so embedded NULs are kept. On failure the output string
// is left as it was, because it is assigned in the last step.
bool read_string_attribute(PyObject* object, const char* name, std::string& text) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) return false;
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "Attribute '%s' must be a str.", name);
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (!data) return false;
    text.assign(data, static_cast<size_t>(size));
    return true;
}

bool read_verilog_a_signal(PyObject* object, zelk::VerilogASignal& signal) {
    if (!read_string_attribute(object, "real", signal.real)) return false;
    // Clearing first means that a signal object used before cannot keep its old imaginary part
    // when the attribute turns out to be None.
    signal.imag.clear();
    PyRef imag = PyRef::steal(PyObject_GetAttrString(object, "imag"));
    if (!imag) return false;
    if (imag.get() == Py_None) return true;
    if (!PyUnicode_Check(imag.get())) {
        PyErr_SetString(PyExc_TypeError, "Attribute 'imag' must be a str or None.");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(imag.get(), &size);
    if (!data) return false;
    signal.imag.assign(data, static_cast<size_t>(size));
    return true;
}

bool signals_from_sequence(PyObject* sequence_object, std::vector<zelk::VerilogASignal>& signals) {
    PyRef sequence = sequence_items(sequence_object, "Signals must be a sequence.");
    if (!sequence) return false;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    // Space is set aside once for the known count. The count cannot change during the loop,
    // because sequence_items returned a tuple even when the caller passed a list.
    if (!reserve_items(signals, count, "signals")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The new element is added empty and filled in place, which saves a copy. If reading
        // fails, the vector keeps the elements gathered so far, so callers must not use it after
        // false.
        signals.emplace_back();
        if (!read_verilog_a_signal(PySequence_Fast_GET_ITEM(sequence.get(), i), signals.back())) return false;
    }
    return true;
}

PyRef sequence_items(PyObject* sequence_object, const char* message) {
    PyRef sequence = fast_sequence(sequence_object, message);
    // A tuple cannot change and is returned as it is, and a null reference passes through with its
    // exception. A list is copied into a tuple, because attribute access on one item could
    // otherwise shrink the list while borrowed items are still in use.
    if (!sequence || !PyList_Check(sequence.get())) return sequence;
    return list_items_tuple(sequence.get());
}

PyObject* signal_to_python(PyObject* signal_class, const zelk::VerilogASignal& signal) {
    PyRef real = PyRef::steal(text_to_python(signal.real));
    if (!real) return nullptr;
    // A real signal calls the class with one argument and leaves the second to the class's own
    // default. The way back is symmetric: an imag of None is read as empty text.
    if (signal.imag.empty()) return PyObject_CallOneArg(signal_class, real.get());
    PyRef imag = PyRef::steal(text_to_python(signal.imag));
    if (!imag) return nullptr;
    return PyObject_CallFunctionObjArgs(signal_class, real.get(), imag.get(), nullptr);
}

}  // namespace zelk::python
