#include "object/PyUpdateKwargs.hpp"

#include <nlohmann/json.hpp>

#include "files/NativeValueCodec.hpp"
#include "files/Qlf6PythonValues.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/JsonTree.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

// Whether `key` is (str, int) with the int equal to `index`; the name in `name`.
// -1: not a key of that form.
int instance_key(PyObject* key, uint64_t index, PyObject*& name) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) return -1;
    PyObject* first = PyTuple_GET_ITEM(key, 0);
    PyObject* second = PyTuple_GET_ITEM(key, 1);
    if (!PyUnicode_Check(first) || !PyLong_Check(second)) return -1;
    name = first;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(second, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return overflow == 0 && value >= 0 && static_cast<uint64_t>(value) == index ? 1 : 0;
}

// The entries of `source` that apply to instance `index`, or null with an error.
PyObject* dict_for_instance(PyObject* source, uint64_t index) {
    // A copy is walked: making the result and warning run Python code, which
    // may change the dict.
    PyRef entries = PyRef::steal(PyDict_Copy(source));
    if (!entries) return nullptr;
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(entries.get(), &position, &key, &value)) {
        if (PyUnicode_Check(key)) {
            if (PyDict_SetItem(result.get(), key, value) < 0) return nullptr;
            continue;
        }
        PyObject* name = nullptr;
        int match = instance_key(key, index, name);
        if (match < 0) {
            if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                                 "Invalid key for reference updates or kwargs dictionary: %R. Keys must be a "
                                 "string or a 2-tuple with string and integer.",
                                 key) < 0)
                return nullptr;
        } else if (match > 0 && PyDict_SetItem(result.get(), name, value) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

constexpr uint8_t known_slots = (1u << PyUpdateKwargs::slot_count) - 1;

// A stored slot value must be a dict: anything else came from a damaged or
// hand-made record.
bool stored_dict(const PyRef& value, const char* name, ErrorHandler& error) {
    if (!value) {
        if (error.ok()) error.error(std::string("Invalid update kwargs: '") + name + "' cannot be read.");
        return false;
    }
    if (PyDict_Check(value.get())) return true;
    error.error(std::string("Invalid update kwargs: '") + name + "' is not a dictionary.");
    return false;
}

bool writable_dict(const PyRef& value, const char* name, ErrorHandler& error) {
    if (PyDict_Check(value.get())) return true;
    error.error(std::string("Value assigned to '") + name + "' must be a dictionary.");
    return false;
}

RegisterPrototype update_kwargs_prototype(
    [] { zelk::config.update_kwargs_prototype = std::make_shared<PyUpdateKwargs>(); });

}  // namespace

const char* const PyUpdateKwargs::slot_names[PyUpdateKwargs::slot_count] = {
    "technology_updates", "component_updates", "model_updates", "s_matrix_kwargs", "time_stepper_kwargs"};

PyUpdateKwargs::~PyUpdateKwargs() { drop_references(slots[0], slots[1], slots[2], slots[3], slots[4]); }

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::copy(bool deep, DeepCopyMap& memo) const {
    if (!deep) return std::make_shared<PyUpdateKwargs>(slots);
    GilScope gil;
    if (PyErr_Occurred()) return nullptr;
    // Held: copying a dict runs Python code, during which another thread may
    // set a slot. The name shadows the member on purpose.
    const std::array<PyRef, slot_count> slots = this->slots;
    std::array<PyRef, slot_count> copies;
    for (size_t i = 0; i < slot_count; ++i)
        if (slots[i] && !(copies[i] = PyRef::steal(deepcopy_python_value(slots[i].get(), memo)))) return nullptr;
    return std::make_shared<PyUpdateKwargs>(std::move(copies));
}

bool PyUpdateKwargs::equals(const std::shared_ptr<zelk::UpdateKwargs>& other) const {
    auto kwargs = dynamic_cast<const PyUpdateKwargs*>(other.get());
    if (!kwargs) return false;
    if (kwargs == this) return true;
    if (python_finalized || !Py_IsInitialized()) return false;
    GilScope gil;
    for (size_t i = 0; i < slot_count; ++i) {
        // Held: comparing runs Python code, during which another thread may
        // set either slot.
        const PyRef a = slots[i];
        const PyRef b = kwargs->slots[i];
        if (!a && !b) continue;
        if (!a || !b) return false;
        int equal = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
        if (equal < 0) PyErr_Clear();
        if (equal <= 0) return false;
    }
    return true;
}

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::for_instance(uint64_t index) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    if (python_finalized || !Py_IsInitialized()) return result;
    GilScope gil;
    // Held: building a dict runs Python code, during which a slot may be set.
    // The name shadows the member on purpose.
    const std::array<PyRef, slot_count> slots = this->slots;
    for (size_t i = 0; i < slot_count; ++i) {
        if (!slots[i]) continue;
        result->slots[i] = PyRef::steal(dict_for_instance(slots[i].get(), index));
        if (!result->slots[i]) {
            PyErr_Clear();
            if (PyErr_WarnEx(PyExc_UserWarning, "Fatal error creating instance updates and kwargs dictionaries.",
                             1) < 0)
                PyErr_Clear();
        }
    }
    PyErr_Clear();
    return result;
}

bool PyUpdateKwargs::write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const {
    if (interpreter_gone("Update kwargs", error)) return false;
    GilScope gil;
    // Held for the whole write: writing a dict runs Python code, during which
    // another thread may set a slot. The name shadows the member on purpose.
    const std::array<PyRef, slot_count> slots = this->slots;
    JsonTree result = nlohmann::json::object();
    for (size_t i = 0; i < slot_count; ++i) {
        JsonTree value = nullptr;
        if (slots[i] && (!writable_dict(slots[i], slot_names[i], error) ||
                         !native_value_write_json(slots[i].get(), value, store, error)))
            return false;
        json_set(result, slot_names[i], std::move(value));
    }
    out.swap(result);
    return true;
}

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::read_json(const nlohmann::json& in, Store& store,
                                                              ErrorHandler& error) const {
    if (interpreter_gone("Update kwargs", error)) return nullptr;
    // Every key must be there (checked access throws) before anything is made.
    std::array<const nlohmann::json*, slot_count> values{};
    for (size_t i = 0; i < slot_count; ++i) values[i] = &in.at(slot_names[i]);
    GilScope gil;
    auto result = std::make_shared<PyUpdateKwargs>();
    for (size_t i = 0; i < slot_count; ++i) {
        if (values[i]->is_null()) continue;
        result->slots[i] = native_value_read_json(*values[i], store, error);
        if (!stored_dict(result->slots[i], slot_names[i], error)) return nullptr;
    }
    return result;
}

bool PyUpdateKwargs::write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Update kwargs", error)) return false;
    GilScope gil;
    // Held for the whole write, as write_json holds them; the flags must name
    // the dicts that follow.
    const std::array<PyRef, slot_count> slots = this->slots;
    uint8_t flags = 0;
    for (size_t i = 0; i < slot_count; ++i) {
        if (!slots[i]) continue;
        if (!writable_dict(slots[i], slot_names[i], error)) return false;
        flags |= static_cast<uint8_t>(1u << i);
    }
    write_u8(out, flags);
    for (size_t i = 0; i < slot_count; ++i)
        if (slots[i] && !native_value_write_qlf(slots[i].get(), out, stream, error)) return false;
    return true;
}

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::read_qlf(QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Update kwargs", error)) return nullptr;
    const uint8_t flags = stream.read_u8();
    if (!stream.good() || (flags & ~known_slots)) {
        error.error("Truncated or corrupted update kwargs in qlf stream.");
        return nullptr;
    }
    GilScope gil;
    auto result = std::make_shared<PyUpdateKwargs>();
    for (size_t i = 0; i < slot_count; ++i) {
        if (!(flags & (1u << i))) continue;
        result->slots[i] = native_value_read_qlf(stream, error);
        if (!stored_dict(result->slots[i], slot_names[i], error)) return nullptr;
    }
    return result;
}

std::shared_ptr<zelk::UpdateKwargs> PyUpdateKwargs::read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Update kwargs", error)) return nullptr;
    GilScope gil;
    auto result = std::make_shared<PyUpdateKwargs>();
    // The time-stepper keyword arguments came later.
    for (size_t i = 0; i + 1 < slot_count; ++i) {
        if (!read_qlf6_slot(stream, result->slots[i], error)) return nullptr;
        if (result->slots[i] && !stored_dict(result->slots[i], slot_names[i], error)) return nullptr;
    }
    return result;
}

}  // namespace zelk::python
