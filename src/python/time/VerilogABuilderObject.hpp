#pragma once
// The Python type _VerilogABuilder, through which the package's emission
// code writes the body of an exported time stepper's Verilog-A module, and
// the signal conversions it shares with the export.
#include <memory>
#include <string>
#include <vector>

#include "object/PyRef.hpp"
#include "veriloga/VerilogABuilder.hpp"

namespace zelk::python {

struct VerilogABuilderObject {
    PyObject_HEAD
    std::shared_ptr<zelk::VerilogABuilder> builder;
    // The package's signal class, called with (real) or (real, imag).
    PyRef signal_class;
};

extern PyTypeObject verilog_a_builder_type;

// A new builder object sharing `builder`; null with a Python error.
PyObject* verilog_a_builder_to_python(const std::shared_ptr<zelk::VerilogABuilder>& builder, PyObject* signal_class);

// The str attribute `name` of `object` into `text`; false with
// AttributeError or TypeError.
bool read_string_attribute(PyObject* object, const char* name, std::string& text);
// An object with a str "real" and a str-or-None "imag".
bool read_verilog_a_signal(PyObject* object, zelk::VerilogASignal& signal);
// A sequence of signal objects; TypeError "Signals must be a sequence.".
bool signals_from_sequence(PyObject* sequence, std::vector<zelk::VerilogASignal>& signals);
// The items of a sequence as a list or tuple that code run while they are
// read cannot change; null with TypeError `message`.
PyRef sequence_items(PyObject* sequence, const char* message);
// New reference to signal_class(real) or signal_class(real, imag).
PyObject* signal_to_python(PyObject* signal_class, const zelk::VerilogASignal& signal);

}  // namespace zelk::python
