#pragma once
#include <memory>

#include "object/Native.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// Native value backed by one Python object. The prototype in the configuration
// record holds none; its read operations make new values.
class PyNative : public zelk::Native {
public:
    PyNative() noexcept = default;
    explicit PyNative(PyRef object) noexcept : object_(std::move(object)) {}
    PyNative(const PyNative&) = default;
    // Leaves the reference alone once the interpreter has finished.
    ~PyNative() override;

    PyObject* object() const noexcept { return object_.get(); }

    // The held object (a new reference when asked, else borrowed), or
    // RuntimeError "Missing base object." when the value is not backed by
    // Python or holds nothing.
    static PyObject* get_object(const zelk::Native* native, bool new_ref);
    static PyObject* get_object(const std::shared_ptr<zelk::Native>& native, bool new_ref) {
        return get_object(native.get(), new_ref);
    }

    bool write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<zelk::Native> read_qlf_body(QlfStream& stream, ErrorHandler& error) const override;
    bool write_json_body(nlohmann::json& data, Store& store, ErrorHandler& error) const override;
    std::shared_ptr<zelk::Native> read_json_body(const nlohmann::json& data, Store& store,
                                                 ErrorHandler& error) const override;

private:
    PyRef object_;
};

// A new native value holding a new reference to `object`.
std::shared_ptr<PyNative> make_py_native(PyObject* object);

}  // namespace zelk::python
