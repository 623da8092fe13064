/*
 * Translates lumped port maps between Python dicts and LumpedPortMap. Inbound,
 * port_map_from_python walks the dict items and entry_from checks each tuple before filling a
 * LumpedPort, with utf8_of copying the strings. Outbound, port_map_to_python builds a dict whose
 * values come from port_map_entry_to_python. Failure travels as false or null with a Python
 * exception set, so callers test the return value and pass it on.
 */
#include "component/LumpedPortConversions.hpp"

#include <optional>
#include <string>

#include "component/ElementConverters.hpp"
#include "object/ErrorConversion.hpp"

namespace zelk::python {

namespace {

constexpr const char* impedance_message = "'port_map' impedance must be a number (float or complex).";

// Copies by size rather than up to a terminator, so an embedded null character survives. The
// buffer belongs to `text`; `out` stays unchanged when encoding fails, as with a lone surrogate.
bool utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    out.assign(data, static_cast<size_t>(size));
    return true;
}

bool entry_from(PyObject* item, LumpedPort& port) {
    if (!PyTuple_Check(item) || (PyTuple_GET_SIZE(item) != 2 && PyTuple_GET_SIZE(item) != 3)) {
        PyErr_SetString(PyExc_TypeError,
                        "'port_map' values must be tuples of (signal_terminal, impedance) or "
                        "(signal_terminal, reference_terminal, impedance).");
        return false;
    }
    // The length picks the form: ("A", 50) reads its impedance at index 1, while ("A", "B", 50)
    // has its reference at 1 and its impedance at 2.
    const bool differential = PyTuple_GET_SIZE(item) == 3;
    PyObject* signal = PyTuple_GET_ITEM(item, 0);
    PyObject* reference = differential ? PyTuple_GET_ITEM(item, 1) : nullptr;
    PyObject* impedance = PyTuple_GET_ITEM(item, differential ? 2 : 1);
    if (!PyUnicode_Check(signal)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' signal terminal must be a string.");
        return false;
    }
    if (reference == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Differential port_map entries must use a non-empty reference terminal string.");
        return false;
    }
    if (differential && !PyUnicode_Check(reference)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' reference terminal must be a string or None.");
        return false;
    }
    if (!PyNumber_Check(impedance)) {
        PyErr_SetString(PyExc_TypeError, impedance_message);
        return false;
    }
    // Strings are decoded only after the type checks, because PyUnicode_AsUTF8AndSize expects a
    // str. A later failure can leave `port` partly filled; port_map_from_python then discards it.
    if (!utf8_of(signal, port.signal_terminal)) return false;
    if (differential && !utf8_of(reference, port.reference_terminal)) return false;
    // The tuple holds the impedance, so a conversion that mutates the dict
    // cannot free it.
    const Py_complex number = PyComplex_AsCComplex(impedance);
    // -1.0 is both the error return and a valid real part, so an impedance of -1 passes and only a
    // pending exception means failure.
    if (number.real == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError, "%s", impedance_message);
        return false;
    }
    port.impedance = {number.real, number.imag};
    if (!differential) port.reference_terminal = no_reference_terminal;
    if (differential && port.reference_terminal == port.signal_terminal) {
        PyErr_SetString(PyExc_ValueError, "A differential port_map entry must use distinct signal and reference terminals.");
        return false;
    }
    return true;
}

}  // namespace

bool port_map_from_python(PyObject* value, LumpedPortMap& ports) {
    // An absent argument and None both succeed and leave `ports` as it was.
    if (!value || value == Py_None) return true;
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' must be a dict.");
        return false;
    }
    // A snapshot of the items: impedance conversions run Python code that
    // may change the dict while it is walked.
    PyRef items = PyRef::steal(PyDict_Items(value));
    if (!items) return false;
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Holding the pair keeps its key and value alive while the impedance conversion runs
        // Python code.
        PyRef pair = PyRef::borrow(PyList_GET_ITEM(items.get(), i));
        PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "'port_map' keys must be strings (port names).");
            return false;
        }
        std::string name;
        LumpedPort port;
        if (!guarded([&] { return utf8_of(key, name) && entry_from(PyTuple_GET_ITEM(pair.get(), 1), port); }))
            return false;
        // The port enters the map only once its entry is fully checked. Entries accepted before a
        // bad one remain in `ports`.
        if (!guarded([&] { ports.insert_or_assign(std::move(name), std::move(port)); })) return false;
    }
    return true;
}

PyObject* port_map_entry_to_python(const LumpedPort& port) {
    // An impedance of 50+0j comes back as the float 50.0, while 50+5j stays complex.
    PyRef impedance = PyRef::steal(port.impedance.imag() == 0.0
                                       ? PyFloat_FromDouble(port.impedance.real())
                                       : PyComplex_FromDoubles(port.impedance.real(), port.impedance.imag()));
    PyRef signal = PyRef::steal(name_to_python(port.signal_terminal));
    if (!impedance || !signal) return nullptr;
    // PyTuple_Pack takes its own references, so the PyRefs can still release theirs on return.
    if (port.ground_referenced()) return PyTuple_Pack(2, signal.get(), impedance.get());
    PyRef reference = PyRef::steal(name_to_python(port.reference_terminal));
    if (!reference) return nullptr;
    return PyTuple_Pack(3, signal.get(), reference.get(), impedance.get());
}

PyObject* port_map_to_python(const LumpedPortMap& source) {
    // A copy is walked: making the entries may run a finaliser that sets the
    // map.
    std::optional<LumpedPortMap> ports;
    if (!guarded([&] { ports.emplace(source); })) return nullptr;
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [name, port] : *ports) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef entry = PyRef::steal(port_map_entry_to_python(port));
        // PyDict_SetItem does not steal references either; `key` and `entry` give up theirs at the
        // end of each round.
        if (!key || !entry || PyDict_SetItem(result.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace zelk::python
