#pragma once
#include <iosfwd>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class QlfStream;
class Store;
}  // namespace zelk

namespace zelk::python {

// Encoding of Python values inside design files and store documents (the body
// of a native value). Writers report through the handler and return false;
// readers return a new reference or an empty PyRef after reporting.
bool native_value_write_qlf(PyObject* value, std::ostream& out, QlfStream& stream, ErrorHandler& error);
PyRef native_value_read_qlf(QlfStream& stream, ErrorHandler& error);
bool native_value_write_json(PyObject* value, nlohmann::json& data, Store& store, ErrorHandler& error);
PyRef native_value_read_json(const nlohmann::json& data, Store& store, ErrorHandler& error);

}  // namespace zelk::python
