#pragma once
// Python values as design files of format versions 1 to 6 store them (the
// parametric data of technologies, components and models, and the update
// dictionaries of references): a tag byte, then the body it selects
// (docs/stored-forms.md).
#include "object/ErrorHandler.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class Qlf6Stream;
}

namespace zelk::python {

// One value read at the stream's position: a new reference, or null with a
// Python exception. Null without one is an absent value (a core object whose
// record stores none, or a container holding one), whose bytes have all been
// read. Nesting counts towards the stream's value depth.
PyRef decode_qlf6_python_value(Qlf6Stream& stream);

// The body of a stored tuple: an older varint count, then that many values.
PyRef decode_qlf6_tuple(Qlf6Stream& stream);

// One value into `slot` for the older readers of the Python-backed kinds:
// None and an absent value leave the slot empty. False when the value fails
// (or a Python exception is pending already), the exception then recorded in
// `error` as raised (python_error_to_report).
bool read_qlf6_slot(Qlf6Stream& stream, PyRef& slot, ErrorHandler& error);

}  // namespace zelk::python
