/*
 * Lets the core store an arbitrary Python object as a native value and passes its file reading and
 * writing to the native value codec. Values enter through make_py_native or the read methods and
 * leave through get_object. The file methods first check that the interpreter still runs and only
 * then take its lock, because the lock cannot be taken after shutdown.
 */
#include "object/PyNative.hpp"

#include "files/NativeValueCodec.hpp"
#include "object/Config.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/ModuleState.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

constexpr const char* missing_object = "Missing base object.";

// The cast is unchecked, so it relies on the binding being used for TypeId::Native objects only;
// get_object then checks for the Python-backed class.
PyObject* native_to_python(const std::shared_ptr<BaseType>& object) {
    return PyNative::get_object(std::static_pointer_cast<zelk::Native>(object), true);
}

// Any Python object: what no other binding claims is stored as a native value.
std::shared_ptr<BaseType> native_from_python(PyObject* object) { return make_py_native(object); }

RegisterType register_native(
    {.core_type = TypeId::Native, .to_python = native_to_python, .from_python = native_from_python});

// The reading code needs an instance to call its virtual read methods on; this empty one serves,
// as they never touch object_.
RegisterPrototype native_prototype([] { zelk::config.native_prototype = std::make_shared<PyNative>(); });

}  // namespace

// Values may be dropped by core code that runs with the lock released.
PyNative::~PyNative() { drop_references(object_); }

PyObject* PyNative::get_object(const zelk::Native* native, bool new_ref) {
    // A null pointer also gives a null cast result, so it ends in the same RuntimeError.
    auto bridge = dynamic_cast<const PyNative*>(native);
    if (!bridge || !bridge->object_) {
        PyErr_SetString(PyExc_RuntimeError, missing_object);
        return nullptr;
    }
    // A borrowed result is valid only while the native value keeps its object.
    return new_ref ? bridge->object_.new_ref() : bridge->object_.get();
}

bool PyNative::write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Native values", error)) return false;
    // The empty prototype ends here when it is written, before the codec could receive a null
    // object.
    if (!object_) {
        error.error(missing_object);
        return false;
    }
    GilScope gil;
    return native_value_write_qlf(object_.get(), out, stream, error);
}

std::shared_ptr<zelk::Native> PyNative::read_qlf_body(QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Native values", error)) return {};
    GilScope gil;
    // The new value takes over the reference that the codec returned; a null result becomes an
    // empty pointer.
    PyRef value = native_value_read_qlf(stream, error);
    if (!value) return {};
    return std::make_shared<PyNative>(std::move(value));
}

bool PyNative::write_json_body(nlohmann::json& data, Store& store, ErrorHandler& error) const {
    if (interpreter_gone("Native values", error)) return false;
    if (!object_) {
        error.error(missing_object);
        return false;
    }
    GilScope gil;
    return native_value_write_json(object_.get(), data, store, error);
}

std::shared_ptr<zelk::Native> PyNative::read_json_body(const nlohmann::json& data, Store& store,
                                                       ErrorHandler& error) const {
    if (interpreter_gone("Native values", error)) return {};
    GilScope gil;
    PyRef value = native_value_read_json(data, store, error);
    if (!value) return {};
    return std::make_shared<PyNative>(std::move(value));
}

std::shared_ptr<PyNative> make_py_native(PyObject* object) {
    return std::make_shared<PyNative>(PyRef::borrow(object));
}


}  // namespace zelk::python
