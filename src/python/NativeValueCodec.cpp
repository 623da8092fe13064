// Temporary: the value encoding lands separately.
#include "NativeValueCodec.hpp"

namespace zelk::python {

// Fails without touching the output stream; the reason goes to the handler and no Python exception
// is raised here.
bool native_value_write_qlf(PyObject*, std::ostream&, QlfStream&, ErrorHandler& error) {
    error.error("Native values cannot be stored yet.");
    return false;
}
// The empty reference marks the failure, and its reason is in the handler rather than in a pending
// Python exception.
PyRef native_value_read_qlf(QlfStream&, ErrorHandler& error) {
    error.error("Native values cannot be read yet.");
    return {};
}
bool native_value_write_json(PyObject*, nlohmann::json&, Store&, ErrorHandler& error) {
    error.error("Native values cannot be stored yet.");
    return false;
}
PyRef native_value_read_json(const nlohmann::json&, Store&, ErrorHandler& error) {
    error.error("Native values cannot be read yet.");
    return {};
}

}  // namespace zelk::python
