// Reading the Python values of design files of versions 1 to 6, and the
// module function that turns the byte form those versions gave a Python
// value (a whole older file in memory) back into the value.
#include "files/Qlf6PythonValues.hpp"

#include <memory>
#include <sstream>
#include <string>

#include "files/ExpressionFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/StoreFunctions.hpp"
#include "object/Config.hpp"
#include "object/ConfigObject.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"
#include "object/PyRandomVariable.hpp"
#include "object/RandomVariableObject.hpp"
#include "object/Registry.hpp"
#include "technology/Medium.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

namespace {

constexpr const char* unrecognized_tag = "Unrecognized parametric component data type: invalid or corrupted file.";
// Raised in two ways: as a TypeError when the kind byte fails value_kind(), and as a RuntimeError
// when a loaded object yields neither a Python object nor an exception.
constexpr const char* unrecognized_kind = "Unrecognized object type: invalid or corrupted file.";
constexpr const char* unexpected_kind = "Unexpected object type: invalid or corrupted file.";
constexpr const char* invalid_bytes = "Invalid byte-representation for Python object.";

// These numbers are compared with the tag byte read from the file, so they belong to the stored
// format: renumbering one would make existing files decode as the wrong type. A tag without a case
// in Decoder::value() ends as a RuntimeError.
enum Qlf6Tag : uint8_t {
    qlf6_tag_none = 0,
    qlf6_tag_bool = 1,
    qlf6_tag_int = 2,
    qlf6_tag_float = 3,
    qlf6_tag_complex = 4,
    qlf6_tag_str = 5,
    qlf6_tag_bytes = 6,
    qlf6_tag_dict = 7,
    qlf6_tag_tuple = 8,
    qlf6_tag_list = 9,
    qlf6_tag_core_object = 10,
    qlf6_tag_medium = 11,
    qlf6_tag_random_variable = 12,
    qlf6_tag_expression = 13,
    qlf6_tag_pattern = 14,
};

// The input ended, or held a count or length it cannot hold.
PyRef input_failed() {
    PyErr_SetString(PyExc_RuntimeError, Qlf6Stream::input_error_message);
    return {};
}

// Takes over a new reference made from data just read. The stream is tested only here, after the
// object was built, because a failed read still leaves some number behind that must not pass as a
// value. Py_XDECREF accepts null, so a failed creation is handled too: with a good stream it
// becomes an empty PyRef and Python's own exception stays set.
PyRef checked(Qlf6Stream& stream, PyObject* value) {
    if (!stream.good()) {
        Py_XDECREF(value);
        return input_failed();
    }
    return PyRef::steal(value);
}

// Older kinds a stored core object may have: not the electrical part of a
// port spec, which has no Python type.
bool value_kind(uint8_t kind) {
    // The range is half open: kind_count itself is refused, and so is anything below model_kind.
    return kind >= Qlf6Stream::model_kind && kind < Qlf6Stream::kind_count &&
           kind != Qlf6Stream::electrical_spec_kind;
}

// Recursive reader of one tagged value. Each method has three outcomes: a PyRef with a value, an
// empty PyRef with a Python exception set (failure), or an empty PyRef without one (an absent
// value). Absence starts in core_object() with a record that stores no object, and spreads to
// whatever contains it. Callers must therefore ask PyErr_Occurred() before treating an empty
// result as an error, and no exception may be pending when decoding starts, or an absent value
// would look like a failure.
class Decoder {
public:
    explicit Decoder(Qlf6Stream& stream) : stream_(stream) {}

    PyRef value() {
        ErrorHandler depth_report;
        // Containers call value() again for their items, so the nesting in the file drives the C++
        // recursion. The guard is taken before the tag is read and lives until this call returns,
        // covering everything nested inside; a refused depth becomes a Python exception instead of
        // deeper recursion.
        Qlf6Stream::ValueDepth depth(stream_, depth_report);
        if (!depth.ok()) {
            error_handler_to_python(depth_report);
            return {};
        }
        const uint8_t tag = stream_.read_u8();
        if (!stream_.good()) return input_failed();
        switch (tag) {
            case qlf6_tag_none: return PyRef::borrow(Py_None);
            case qlf6_tag_bool: {
                const uint8_t flag = stream_.read_u8();
                // Any nonzero byte counts as true, so a stored 2 gives True just as 1 does.
                return checked(stream_, Py_NewRef(flag ? Py_True : Py_False));
            }
            case qlf6_tag_int: {
                const int64_t number = stream_.read_signed_varint();
                return checked(stream_, PyLong_FromLongLong(number));
            }
            case qlf6_tag_float: {
                const double number = stream_.read_f64();
                return checked(stream_, PyFloat_FromDouble(number));
            }
            case qlf6_tag_complex: {
                // The two reads are separate statements because C++ does not fix the order in
                // which call arguments are evaluated; inside the call, the real and imaginary
                // parts could be swapped.
                const double real = stream_.read_f64();
                const double imag = stream_.read_f64();
                return checked(stream_, PyComplex_FromDoubles(real, imag));
            }
            case qlf6_tag_str:
            case qlf6_tag_bytes: {
                // The length is weighed against the input before anything is
                // allocated.
                const std::string bytes = stream_.read_string();
                if (!stream_.good()) return input_failed();
                const auto size = static_cast<Py_ssize_t>(bytes.size());
                // Text that is not valid UTF-8 raises UnicodeDecodeError here, and the null result
                // becomes an empty PyRef, so it counts as a failure. Bytes are taken as they are,
                // zeros included.
                return PyRef::steal(tag == qlf6_tag_str ? PyUnicode_DecodeUTF8(bytes.data(), size, "strict")
                                                   : PyBytes_FromStringAndSize(bytes.data(), size));
            }
            case qlf6_tag_dict: return dict();
            case qlf6_tag_tuple: return tuple();
            case qlf6_tag_list: return list();
            case qlf6_tag_core_object: return core_object();
            case qlf6_tag_medium: return medium();
            case qlf6_tag_random_variable: return random_variable();
            case qlf6_tag_expression: return expression();
            case qlf6_tag_pattern: {
                // The arguments follow the tag directly as a count and items, without a tuple tag
                // of their own: tag 14, count 2 and two values become a call with two positional
                // arguments. An empty result is passed on unchanged, whether it means failure or
                // absence.
                PyRef arguments = tuple();
                if (!arguments) return {};
                return PyRef::steal(PyObject_Call(module_state().re_compile.get(), arguments.get(), nullptr));
            }
            default: PyErr_SetString(PyExc_RuntimeError, unrecognized_tag); return {};
        }
    }

    // A container holding an absent value is absent as well, but reads all
    // its items, so that the values after it stay in place; a failure stops
    // at once.
    PyRef tuple() {
        const uint64_t count = stream_.read_varint();
        // An item takes at least its tag byte, hence the 1. The check must come before
        // PyTuple_New, since the count comes from the file and would otherwise decide the size of
        // the allocation.
        if (!stream_.check_count(count, 1)) return input_failed();
        PyRef result = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
        if (!result) return {};
        bool absent = false;
        for (uint64_t i = 0; i < count; ++i) {
            PyRef item = value();
            if (!item && PyErr_Occurred()) return {};
            // PyTuple_SET_ITEM takes over the reference, so the PyRef has to release it. An absent
            // item leaves its slot null: with the items 7, absent, 9, all three are read, slot 1
            // stays null, and the tuple is dropped at the end, because Python code must never see
            // a null slot.
            if (item) PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
            else absent = true;
        }
        return absent ? PyRef() : result;
    }

private:
    PyRef list() {
        const uint64_t count = stream_.read_varint();
        // Same scheme as tuple(): the count is checked before allocating, PyList_SET_ITEM takes
        // the reference over, and a list with a null slot is not returned.
        if (!stream_.check_count(count, 1)) return input_failed();
        PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!result) return {};
        bool absent = false;
        for (uint64_t i = 0; i < count; ++i) {
            PyRef item = value();
            if (!item && PyErr_Occurred()) return {};
            if (item) PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item.release());
            else absent = true;
        }
        return absent ? PyRef() : result;
    }

    // A key given twice keeps the later value.
    PyRef dict() {
        const uint64_t count = stream_.read_varint();
        // An entry is two values of at least one byte each, so a count of 3 needs at least 6 more
        // bytes.
        if (!stream_.check_count(count, 2)) return input_failed();
        PyRef result = PyRef::steal(PyDict_New());
        if (!result) return {};
        bool absent = false;
        for (uint64_t i = 0; i < count; ++i) {
            PyRef key = value();
            if (!key && PyErr_Occurred()) return {};
            PyRef item = value();
            if (!item && PyErr_Occurred()) return {};
            if (!key || !item) {
                absent = true;
                continue;
            }
            // PyDict_SetItem adds its own references, so key and item are not released here,
            // unlike in the tuple and list. It fails for an unhashable key, such as a list, which
            // ends the decoding. Once an entry was absent nothing more is inserted, as the dict
            // will be dropped anyway.
            if (!absent && PyDict_SetItem(result.get(), key.get(), item.get()) < 0) return {};
        }
        return absent ? PyRef() : result;
    }

    // Tag 10: the older kind, then an object reference, decoded by the
    // stream's dispatcher (once per record, shared with every other use).
    PyRef core_object() {
        const uint8_t kind = stream_.read_u8();
        if (!stream_.good()) return input_failed();
        // Checked before the offset is used, so the dispatcher is never asked for a kind that
        // cannot be a Python value.
        if (!value_kind(kind)) {
            PyErr_SetString(PyExc_TypeError, unrecognized_kind);
            return {};
        }
        const uint64_t offset = stream_.read_varint();
        if (!stream_.good()) return input_failed();
        // No record starts at offset 0 (which asks the dispatcher to read one).
        if (offset == 0) {
            PyErr_SetString(PyExc_RuntimeError, unexpected_kind);
            return {};
        }
        ErrorHandler report;
        std::shared_ptr<BaseType> object = stream_.load_object(kind, offset, report);
        if (error_handler_to_python(report)) return {};
        // A record that stores no object (an empty model record).
        if (!object) return {};
        PyRef result = PyRef::steal(object_to_python(object));
        if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, unrecognized_kind);
        return result;
    }

    // Tag 11: the byte form of a simulation-package object, read by the
    // medium prototype (versions 1 to 3 kept a CBOR document).
    PyRef medium() {
        const std::string bytes = stream_.read_string();
        if (!stream_.good()) return input_failed();
        const zelk::Medium* reader = zelk::config.medium_prototype.get();
        if (!reader) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to read a medium: no medium prototype is set.");
            return {};
        }
        // The file's version picks the reader: version 3 goes to read_legacy_bytes, version 4 to
        // read_bytes.
        std::shared_ptr<zelk::Medium> medium =
            stream_.format_version >= 4 ? reader->read_bytes(bytes) : reader->read_legacy_bytes(bytes);
        if (!medium) {
            // An exception already set by the reader is kept, as it says more than the general
            // message. One must be set in either case, or the empty result would pass for an
            // absent value.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error in object deserialization.");
            return {};
        }
        return PyRef::steal(OrthovexBaseModel::get_object(medium.get(), true));
    }

    // Tag 12: the kind byte, then the name, the value spec and the
    // value; checked as a constructed variable would be. A field that fails
    // fails the variable.
    PyRef random_variable() {
        const uint8_t kind = stream_.read_u8();
        if (!stream_.good()) return input_failed();
        // The byte is checked before it is cast to the enum below, so a Kind outside the known
        // range never reaches valid_spec or kind_name.
        if (kind > PyRandomVariable::discrete) {
            PyErr_Format(PyExc_RuntimeError, "Invalid random variable kind %d: invalid or corrupted file.",
                         static_cast<int>(kind));
            return {};
        }
        PyRef fields[3];
        bool absent = false;
        // All three fields are read even after an absent one, which leaves the stream at the value
        // that follows the variable. Absence is acted on only after the loop.
        for (PyRef& field : fields) {
            field = value();
            if (!field && PyErr_Occurred()) return {};
            absent = absent || !field;
        }
        if (absent) return {};
        auto variable = std::make_shared<PyRandomVariable>();
        variable->kind = static_cast<PyRandomVariable::Kind>(kind);
        if (!PyUnicode_Check(fields[0].get())) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid random variable name: not a string.");
            return {};
        }
        // The spec is judged against the kind, so the kind has to be assigned first. Both checks
        // come before the fields are moved into the variable.
        if (!PyRandomVariable::valid_spec(variable->kind, fields[1].get())) {
            PyErr_Format(PyExc_RuntimeError, "Invalid value spec of a %s random variable.",
                         PyRandomVariable::kind_name(variable->kind));
            return {};
        }
        variable->name = std::move(fields[0]);
        variable->value_spec = std::move(fields[1]);
        // A stored None means that no value was drawn or set, and the value stays empty, except
        // for the fixed kind, where the spec itself is the value. The spec is read from the
        // variable because fields[1] has already been moved from.
        if (fields[2].get() != Py_None) variable->value = std::move(fields[2]);
        else if (variable->kind == PyRandomVariable::fixed) variable->value = variable->value_spec;
        return PyRef::steal(get_random_variable_object(variable));
    }

    PyRef expression() {
        ErrorHandler report;
        std::shared_ptr<Expression> expression = read_qlf6_expression(stream_, report);
        if (error_handler_to_python(report)) return {};
        // A null expression without a report is treated as broken input, not as an absent value.
        if (!expression) return input_failed();
        return PyRef::steal(object_to_python(expression));
    }

    // Not owned: the stream must outlive the decoder. The read position is kept in the stream, so
    // a fresh Decoder continues where the last one stopped.
    Qlf6Stream& stream_;
};

}  // namespace

PyRef decode_qlf6_python_value(Qlf6Stream& stream) { return Decoder(stream).value(); }

// For a tuple stored without its tag: the stream must stand at the item count. As with
// decode_qlf6_python_value, an empty result is an error only if a Python exception is set.
PyRef decode_qlf6_tuple(Qlf6Stream& stream) { return Decoder(stream).tuple(); }

// Fills one optional slot and turns a Python exception into a report. The slot is cleared first,
// so it is empty after any failure. A stored None and an absent value both leave it empty and
// still return true, so callers cannot tell the two apart.
bool read_qlf6_slot(Qlf6Stream& stream, PyRef& slot, ErrorHandler& error) {
    slot.reset();
    // An earlier value of this load has failed; nothing more is read.
    if (PyErr_Occurred()) {
        python_error_to_report(error);
        return false;
    }
    PyRef value = decode_qlf6_python_value(stream);
    if (!value && PyErr_Occurred()) {
        python_error_to_report(error);
        return false;
    }
    if (value && value.get() != Py_None) slot = std::move(value);
    return true;
}

namespace {

// Loads the bytes as a complete file and takes the wanted value out of the keyword arguments of
// its one technology. The result stays null on every early return from the lambda, which tells
// Python that an exception is set.
PyObject* qlf6_from_bytes_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Exactly 1 positional argument expected.");
        return nullptr;
    }
    PyObject* data = PyTuple_GET_ITEM(args, 0);
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "Object to convert must be a bytes instance.");
        return nullptr;
    }
    PyObject* result = nullptr;
    guarded([&] {
        // The bytes are copied into a buffer the stream shares, with an explicit size so that
        // embedded zeros do not cut them short.
        auto bytes = std::make_shared<std::stringstream>(
            std::string(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data))),
            std::ios::in | std::ios::out | std::ios::binary);
        ErrorHandler error;
        Qlf6Stream stream(bytes, AbstractQlfStream::read_mode, error);
        if (error_handler_to_python(error)) return;
        stream.settings = current_settings();
        const auto technologies = stream.load_technologies(true, error);
        if (error_handler_to_python(error)) return;
        // Any other shape, such as no technology, two of them, or parametric data of another type,
        // gives a null pointer here and ends in the same invalid_bytes error as a missing key.
        const PyParametricData* parametric =
            technologies.size() == 1 ? dynamic_cast<const PyParametricData*>(technologies[0]->parametric_data.get())
                                     : nullptr;
        PyObject* kwargs = parametric ? parametric->kwargs.get() : nullptr;
        PyRef key = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
        if (!key) return;
        PyObject* value = kwargs && PyDict_Check(kwargs) ? PyDict_GetItemWithError(kwargs, key.get()) : nullptr;
        if (!value) {
            // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup;
            // only the first gets this message, while the second keeps its own exception.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, invalid_bytes);
            return;
        }
        // The lookup gives a borrowed reference, kept alive by kwargs, and the local technologies
        // may be destroyed when the lambda ends. The caller's own reference must therefore be
        // taken before that.
        result = Py_NewRef(value);
    });
    return result;
}

// Python walks the table up to the entry with a null name, so that entry must stay last. The table
// is static because function objects keep pointing into it.
PyMethodDef qlf6_methods[] = {
    {"_qlf6_from_bytes", qlf6_from_bytes_function, METH_VARARGS,
     "_qlf6_from_bytes(obj)\n--\n\nInternal QLF6 compatibility decoder."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions qlf6_registration(qlf6_methods);

}  // namespace

}  // namespace zelk::python
