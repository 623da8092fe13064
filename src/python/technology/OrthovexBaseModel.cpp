/*
 * Carries models of the simulation package between the core and Python. A Python model is wrapped
 * by make_orthovex_base_model, or rebuilt from stored bytes by
 * make_orthovex_base_model_from_bytes; both end in bridge_with_model_id, which gives the bridges
 * of one live model a common id through a table shared by the process. Serialization, equality and
 * hashing all rest on ensure_bytes, which asks the package for the byte form and caches it. Static
 * objects register the medium type and its prototype at load time, and bind_orthovex_model_type
 * supplies the Python class later.
 */
#include "technology/OrthovexBaseModel.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "files/Store.hpp"
#include "object/EntryGuard.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Config.hpp"
#include "object/GilScope.hpp"
#include "object/JsonTree.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/PackageHelpers.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

constexpr const char* missing_model = "Missing base model.";

// The length is passed explicitly, so zero bytes inside the view are kept.
PyObject* bytes_object(std::string_view bytes) {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// False both while no base class is held and when the isinstance check itself raises. That
// exception is dropped, so callers can go on to report their own type error.
bool is_base_model(PyObject* object) {
    PyObject* base = orthovex_classes().base_model.get();
    if (!base) return false;
    int result = PyObject_IsInstance(object, base);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

// The static cast is unchecked and relies on being called only for objects registered as
// TypeId::Medium. get_object then checks that the medium really is a bridge with a model.
PyObject* medium_to_python(const std::shared_ptr<BaseType>& object) {
    return OrthovexBaseModel::get_object(static_cast<const zelk::Medium*>(object.get()), true);
}

std::shared_ptr<BaseType> medium_from_python(PyObject* object) { return make_orthovex_base_model(object); }

// A model of the package has no identity of its own in the core: every
// conversion makes a new bridge. So that one model keeps one store id (an
// export and a dependency walk, or two exports, name it alike; a value that
// holds it twice stores it once), each bridge takes the id of its model,
// remembered while the model lives. A model that cannot be referenced weakly
// gets an id per bridge.
struct ModelId {
    Uuid id;
    PyRef watch;  // weak reference to the model; its callback forgets the entry
};

// The keys are addresses, which Python may reuse once a model is gone. The callback of each
// entry's weak reference therefore has to remove the entry when its model dies, or a new model at
// that address would inherit a foreign id.
std::unordered_map<PyObject*, ModelId>& model_ids() {
    static std::unordered_map<PyObject*, ModelId> ids;
    return ids;
}

// Weak-reference callback; `key` holds the model's address.
PyObject* forget_model_id(PyObject* key, PyObject* watch) {
    auto& ids = model_ids();
    // The address serves only as a lookup key and must not be dereferenced: the model is already
    // going away.
    const auto found = ids.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
    // The entry goes only if it still holds this very weak reference, so one written since for
    // another model at the same address stays.
    if (found != ids.end() && found->second.watch.get() == watch) ids.erase(found);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Static, because the function objects made from it keep a pointer to it for as long as they live.
PyMethodDef forget_model_id_method = {"_forget_model_id", guarded_entry<forget_model_id>, METH_O, nullptr};

// Looks the model up by address: a hit hands the remembered id to the new bridge, a miss makes an
// id and remembers it. Two calls for one live model thus give two bridges with one id. Failing to
// remember the id is no failure of the wrapping, so a bridge is returned in that case too.
std::shared_ptr<OrthovexBaseModel> bridge_with_model_id(PyRef model, std::string bytes) {
    auto bridge = std::make_shared<OrthovexBaseModel>(std::move(model), std::move(bytes));
    PyObject* object = bridge->model();
    // A pending error belongs to the caller; nothing here may clear it.
    if (!object || PyErr_Occurred()) return bridge;
    auto& ids = model_ids();
    if (const auto found = ids.find(object); found != ids.end()) {
        bridge->set_id(found->second.id);
        return bridge;
    }
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(object));
    // The key becomes the function's self argument, which is how the callback learns the address.
    // A null at any step passes down the chain to the single test of `watch`.
    PyRef callback = key ? PyRef::steal(PyCFunction_New(&forget_model_id_method, key.get())) : PyRef();
    PyRef watch = callback ? PyRef::steal(PyWeakref_NewRef(object, callback.get())) : PyRef();
    // A type without weak-reference support raises TypeError above; it is cleared because the
    // model can still be wrapped.
    if (!watch) {
        PyErr_Clear();
        return bridge;
    }
    try {
        // The weak reference has to be stored with the id: one that is destroyed before its model
        // never runs its callback, and the entry would then outlive the model.
        ids.insert_or_assign(object, ModelId{bridge->ensure_id(), std::move(watch)});
    } catch (const std::exception&) {
        // No id to remember now: the bridge makes its own when it is stored.
    }
    return bridge;
}

// The Python type is the package's base model class, known only once the
// package has been imported (bind_orthovex_model_type).
RegisterType register_medium({.core_type = TypeId::Medium,
                              .to_python = medium_to_python,
                              .from_python = medium_from_python,
                              .shared_in_native_values = true});

// The reading methods use no state of the object they are called on, so a bridge without a model
// is enough here.
RegisterPrototype medium_prototype([] { zelk::config.medium_prototype = std::make_shared<OrthovexBaseModel>(); });

}  // namespace

OrthovexBaseModel::~OrthovexBaseModel() { drop_references(model_); }

PyObject* OrthovexBaseModel::get_object(const zelk::Medium* medium, bool new_ref) {
    // The cast gives null for a null medium and for a medium of another class, so both end in the
    // same error as a bridge without a model.
    auto bridge = dynamic_cast<const OrthovexBaseModel*>(medium);
    if (!bridge || !bridge->model_) {
        PyErr_SetString(PyExc_RuntimeError, missing_model);
        return nullptr;
    }
    return new_ref ? bridge->model_.new_ref() : bridge->model_.get();
}

bool OrthovexBaseModel::ensure_bytes() const {
    // An empty string marks a byte form that has not been made yet. The cached case returns before
    // the GIL is taken.
    if (!bytes_.empty()) return true;
    GilScope gil;
    if (PyErr_Occurred()) return false;
    const PackageHelpers* helpers = load_package_helpers();
    if (!helpers) return false;
    if (!model_) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid orthovex base model: no object.");
        return false;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(helpers->orthovex_to_bytes.get(), model_.get()));
    if (!result || PyErr_Occurred()) return false;
    // The unchecked macros below would misread any other type, so the type is tested first.
    if (!PyBytes_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "'_orthovex_to_bytes' must return bytes, not '%s'.",
                     Py_TYPE(result.get())->tp_name);
        return false;
    }
    bytes_.assign(PyBytes_AS_STRING(result.get()), static_cast<size_t>(PyBytes_GET_SIZE(result.get())));
    return true;
}

// The flag is ignored: both kinds of text are the same. Each way of failing, from a pending
// exception to a wrong return type, falls through to the throw at the end.
std::string OrthovexBaseModel::str(bool) const {
    GilScope gil;
    if (!model_) return "<null>";
    const PackageHelpers* helpers = PyErr_Occurred() ? nullptr : load_package_helpers();
    PyRef text = helpers ? PyRef::steal(PyObject_CallOneArg(helpers->orthovex_to_str.get(), model_.get())) : PyRef();
    if (text && !PyErr_Occurred()) {
        if (!PyUnicode_Check(text.get())) {
            PyErr_Format(PyExc_TypeError, "'_orthovex_to_str' must return str, not '%s'.",
                         Py_TYPE(text.get())->tp_name);
        } else {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
                return std::string(utf8, static_cast<size_t>(size));
        }
    }
    throw std::logic_error("Unable to get the text of an orthovex model.");
}

std::shared_ptr<zelk::Medium> OrthovexBaseModel::copy(bool deep) const {
    if (!model_) return nullptr;
    GilScope gil;
    if (PyErr_Occurred()) return nullptr;
    PyRef copied = PyRef::steal(PyObject_CallMethod(model_.get(), "copy", "O", deep ? Py_True : Py_False));
    if (!copied || PyErr_Occurred()) return nullptr;
    // The copy shares the byte form; one that cannot be made now is made
    // (or reported) when it is needed.
    if (!ensure_bytes()) PyErr_Clear();
    // After a failed ensure_bytes the cache is still empty, so the new bridge simply starts
    // without one.
    return bridge_with_model_id(std::move(copied), bytes_);
}

bool OrthovexBaseModel::equals(const zelk::Medium& other) const {
    // Tested first, so a medium equals itself even when its byte form cannot be made.
    if (&other == this) return true;
    auto bridge = dynamic_cast<const OrthovexBaseModel*>(&other);
    if (!bridge || !model_ || !bridge->model_) return false;
    GilScope gil;
    // A byte form that cannot be made compares unequal: the models are unknown.
    if (!ensure_bytes() || !bridge->ensure_bytes()) {
        PyErr_Clear();
        return false;
    }
    return bytes_ == bridge->bytes_;
}

// Works on the same bytes as equals, so equal media hash alike. A medium whose byte form fails
// gets 0, which cannot break that rule because it equals only itself.
uint64_t OrthovexBaseModel::hash() const {
    GilScope gil;
    if (!ensure_bytes()) {
        PyErr_Clear();
        return 0;
    }
    return medium_bytes_hash(bytes_);
}

bool OrthovexBaseModel::write_json_data(nlohmann::json& out) const {
    GilScope gil;
    if (!ensure_bytes() || bytes_.empty()) return false;
    try {
        JsonTree data = medium_bytes_to_json(bytes_);
        // Swapped in only after the parse has succeeded, so a failure leaves `out` as it was.
        out.swap(data);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is also a std::exception, so this handler has to stand before the general
        // one to give MemoryError instead of ValueError.
        PyErr_NoMemory();
        return false;
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_ValueError, "Invalid JSON in the byte form of an orthovex model: %s", e.what());
        return false;
    }
    return true;
}

std::shared_ptr<zelk::Medium> OrthovexBaseModel::read_json_data(const nlohmann::json& data) const {
    std::string bytes;
    bool keep = false;
    // `keep` comes back saying whether the decoded bytes may serve as the cache. If not, the
    // bridge starts empty and asks the package for the byte form on first need.
    if (!medium_json_to_bytes(data, bytes, keep)) {
        GilScope gil;
        PyErr_SetString(PyExc_ValueError, "Invalid base64 data of an orthovex model.");
        return nullptr;
    }
    return make_orthovex_base_model_from_bytes(bytes, keep);
}

bool OrthovexBaseModel::write_bytes(std::string& out) const {
    GilScope gil;
    if (!ensure_bytes()) return false;
    out = bytes_;
    return !out.empty();
}

std::shared_ptr<zelk::Medium> OrthovexBaseModel::read_bytes(std::string_view bytes) const {
    return make_orthovex_base_model_from_bytes(bytes, true);
}

std::shared_ptr<zelk::Medium> OrthovexBaseModel::read_legacy_bytes(std::string_view bytes) const {
    JsonTree data;
    try {
        // The legacy form is CBOR of the same tree that read_json_data takes, so only the decoding
        // differs.
        data = parse_cbor_bounded(bytes);
    } catch (...) {
        GilScope gil;
        current_exception_to_python();
        return nullptr;
    }
    return read_json_data(data);
}

std::shared_ptr<OrthovexBaseModel> make_orthovex_base_model(PyObject* model) {
    GilScope gil;
    // The empty string puts off the call to the package until the bytes are needed.
    return bridge_with_model_id(PyRef::borrow(model), std::string());
}

std::shared_ptr<OrthovexBaseModel> make_orthovex_base_model_from_bytes(std::string_view bytes, bool keep) {
    GilScope gil;
    if (PyErr_Occurred()) return nullptr;
    const PackageHelpers* helpers = load_package_helpers();
    if (!helpers) return nullptr;
    PyRef data = PyRef::steal(bytes_object(bytes));
    if (!data) return nullptr;
    PyRef model = PyRef::steal(PyObject_CallOneArg(helpers->orthovex_from_bytes.get(), data.get()));
    if (!model || PyErr_Occurred()) return nullptr;
    return bridge_with_model_id(std::move(model), keep ? std::string(bytes) : std::string());
}

bool media_from_object(PyObject* value, const char* name, bool required, zelk::Media& media) {
    if (!value || value == Py_None) {
        if (required) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
            return false;
        }
        media = {};
        return true;
    }
    if (is_base_model(value)) {
        media = {make_orthovex_base_model(value), nullptr};
        return true;
    }
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is expected to be a Orthovex base model or a dictionary.", name);
        return false;
    }
    // A snapshot of the entries: a warning filter may run code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(value));
    if (!items) return false;
    zelk::Media result;
    // Each entry of this list is a pair, which allows the unchecked macros. `key` and `model` are
    // borrowed from it and stay valid while `items` lives.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* model = PyTuple_GET_ITEM(item, 1);
        std::shared_ptr<zelk::Medium>* slot = nullptr;
        if (PyUnicode_Check(key)) {
            if (PyUnicode_CompareWithASCIIString(key, "optical") == 0)
                slot = &result.optical;
            else if (PyUnicode_CompareWithASCIIString(key, "electrical") == 0)
                slot = &result.electrical;
        }
        if (!slot) {
            // A negative result means that the warning was turned into an exception, which ends
            // the conversion; otherwise the key is skipped.
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "Key %R in '%s' is invalid and will be ignored. Valid keys are 'optical' and "
                                 "'electrical' only.",
                                 key, name) < 0)
                return false;
            continue;
        }
        if (!is_base_model(model)) {
            PyErr_Format(PyExc_TypeError, "Dictionary value '%s[%R]' is expected to be a Orthovex base model.", name,
                         key);
            return false;
        }
        *slot = make_orthovex_base_model(model);
    }
    // Reached only when each entry was accepted: {"optical": model, "electrical": 3} fails in the
    // loop and changes nothing for the caller.
    media = std::move(result);
    return true;
}

PyObject* media_to_object(const zelk::Media& source) {
    // Both as they are now: the dict's allocation may run Python code.
    const zelk::Media media = source;
    // A bare model therefore stands for the optical medium. An electrical medium alone gives a
    // dict with one key, and no medium an empty dict, so media_from_object can read each shape
    // back.
    if (media.optical && !media.electrical) return OrthovexBaseModel::get_object(media.optical.get(), true);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, const std::shared_ptr<zelk::Medium>*> slots[] = {{"optical", &media.optical},
                                                                                 {"electrical", &media.electrical}};
    for (const auto& [key, slot] : slots) {
        if (!*slot) continue;
        PyRef model = PyRef::steal(OrthovexBaseModel::get_object(slot->get(), true));
        if (!model || PyDict_SetItemString(dict.get(), key, model.get()) < 0) return nullptr;
    }
    return dict.release();
}

bool bind_orthovex_model_type(PyObject* base_model) {
    if (!PyType_Check(base_model)) {
        PyErr_SetString(PyExc_TypeError, "The orthovex base model is not a class.");
        return false;
    }
    // The registration at load time left the type out, as the class is unknown then; this fills it
    // in.
    for (auto& binding : type_bindings())
        if (binding.core_type == TypeId::Medium) binding.type = reinterpret_cast<PyTypeObject*>(base_model);
    return true;
}

}  // namespace zelk::python
