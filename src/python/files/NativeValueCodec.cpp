/*
 * Turns Python values into two tagged encodings, a binary one for design files and a JSON one for
 * stores, and back. Both writers ask classify for the kind of a value, recurse into containers
 * with a growing depth and share the helpers that take integers, arrays and patterns apart; the
 * readers choose a case by tag and rebuild values through the matching helpers. Shared core
 * objects are not copied in: a value carries a type id and the offset or id of a separate record.
 * Failures go to the ErrorHandler and come back as false or a null PyRef.
 */
#include "object/NumpyApi.hpp"

#include "files/NativeValueCodec.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/ErrorConversion.hpp"
#include "object/JsonTree.hpp"
#include "object/ModuleState.hpp"
#include "object/Registry.hpp"
#include "object/Utilities.hpp"
#include "object/SequenceCopies.hpp"

// Layout of the encoding: docs/stored-forms.md, "Native values".

namespace zelk::python {

namespace {

// Shared by both forms. The readers accept exactly this number, so raising it makes values stored
// under the old one unreadable unless the entry points learn to handle both.
constexpr uint8_t encoding_version = 1;

// Far beyond any sensible value; stops self-referencing containers and hostile
// documents from exhausting the C stack.
constexpr int max_depth = 200;

// Tag bytes of the design-file form. The numbers are part of the format.
enum Tag : uint8_t {
    // json_tags is indexed by these numbers, so a new tag needs its name at the same position
    // there and a case in both readers.
    tag_none = 0,
    // For booleans the tag itself is the value in the binary form and no payload follows. The JSON
    // form carries the value as a second item instead.
    tag_false = 1,
    tag_true = 2,
    tag_int = 3,
    // Integers outside the int64 range, kept as hexadecimal text; see IntegerParts.
    tag_big_int = 4,
    tag_float = 5,
    tag_complex = 6,
    tag_str = 7,
    tag_bytes = 8,
    tag_bytearray = 9,
    tag_tuple = 10,
    tag_list = 11,
    tag_dict = 12,
    tag_set = 13,
    tag_frozenset = 14,
    tag_array = 15,
    // Like tag_array but without a shape, which would be empty for a scalar.
    tag_numpy_scalar = 16,
    tag_pattern = 17,
    // Followed by a type id and the place of the object's own record, not by its contents.
    tag_object = 18,
    // Not a tag: the size of json_tags and the bound of the search in json_tag.
    tag_count = 19,
};

// Tag names of the store form; tag_false and tag_true share "bool".
constexpr const char* json_tags[tag_count] = {
    "none", "bool",  "bool", "int",      "bigint",    "float",   "complex", "str",     "bytes",  "bytearray",
    "tuple", "list", "dict", "set",      "frozenset", "ndarray", "npscalar", "pattern", "object",
};

// Gives the first position with that name, or -1 for an unknown one. The shared name 'bool'
// therefore gives 1, tag_false, whatever the value is, and JsonReader handles both boolean tags in
// one case that looks at the second item.
int json_tag(std::string_view name) {
    for (int tag = 0; tag < tag_count; ++tag)
        if (name == json_tags[tag]) return tag;
    return -1;
}

std::string type_name_of(PyObject* value) { return Py_TYPE(value)->tp_name; }

// Names the type and not the value, so no Python code of the object runs while the error is
// reported.
void report_unsupported(PyObject* value, ErrorHandler& error) {
    error.error("Unable to serialize object of type '" + type_name_of(value) + "'.");
}

// For use right after a failed Python or NumPy call, while its exception is still pending; the
// text given here is the prefix of the message.
void report_read_error(ErrorHandler& error) { python_error_to_handler("Invalid native value: ", error); }
void report_write_error(ErrorHandler& error) { python_error_to_handler("Unable to serialize native value: ", error); }

// ---------------------------------------------------------------------------
// Classification shared by both writers.

enum class Kind {
    // First enumerator and the default of Classified, so that an empty result means that nothing
    // matched.
    unsupported,
    none,
    boolean,
    integer,
    floating,
    complex,
    str,
    bytes,
    bytearray,
    tuple,
    list,
    dict,
    set,
    frozenset,
    array,
    numpy_scalar,
    pattern,
    // An object of a shared core class, the one kind for which Classified fills its other two
    // fields.
    core,
};

// The kind of a value and, for Kind::core, what the writers need to store the object's own record.
struct Classified {
    // The defaults let classify return a bare kind, or {} for an unsupported value.
    Classified(Kind kind = Kind::unsupported, const ClassRecord* core = nullptr,
               std::shared_ptr<BaseType> object = {})
        : kind(kind), core(core), object(std::move(object)) {}

    Kind kind;
    // Null unless kind is Kind::core. Not owned here; it comes from find_class_record.
    const ClassRecord* core;
    // Keeps the core object alive while a writer stores its record.
    std::shared_ptr<BaseType> object;
};

// A core class whose objects a native value stores as references to their
// own records (its binding says so), so that the value shares them with the
// rest of the file instead of copying them.
struct SharedCore {
    // Set together with record or not at all, so callers test just this one.
    const TypeBinding* binding = nullptr;
    const ClassRecord* record = nullptr;
};

// Empty unless the binding opts in, has a Python type, converts in both directions and belongs to
// a class with a record. With a one-way binding a value could be written that cannot be read back,
// so the writers and the readers both go through this test.
SharedCore shared_core(const TypeBinding& binding) {
    if (!binding.shared_in_native_values || !binding.type || !binding.from_python || !binding.to_python) return {};
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(binding.core_type));
    return record ? SharedCore{&binding, record} : SharedCore{};
}

// Both null when objects of the type id are not shared.
SharedCore shared_core(uint64_t type) {
    // The range test comes before the cast: a type id of 257 in a JSON document would otherwise
    // wrap to 1 and name another class.
    const TypeBinding* binding = type < 256 ? find_core_binding(static_cast<uint8_t>(type)) : nullptr;
    return binding ? shared_core(*binding) : SharedCore{};
}

// Subclasses of the built-in types are stored as their base type. NumPy
// scalars come before the built-ins because some of them derive from float,
// complex, str or bytes.
Classified classify(PyObject* value) {
    if (value == Py_None) return {Kind::none};
    // bool derives from int, so it has to be settled before PyLong_Check below, or True would be
    // stored as the integer 1.
    if (PyBool_Check(value)) return {Kind::boolean};
    // The built-in types themselves derive from none of the bound classes
    // and are no NumPy scalars: values (media hold many numbers) skip the
    // search below.
    if (PyFloat_CheckExact(value)) return {Kind::floating};
    if (PyLong_CheckExact(value)) return {Kind::integer};
    if (PyUnicode_CheckExact(value)) return {Kind::str};
    if (PyTuple_CheckExact(value)) return {Kind::tuple};
    if (PyList_CheckExact(value)) return {Kind::list};
    if (PyDict_CheckExact(value)) return {Kind::dict};
    // The first binding whose type matches and whose conversion yields an object wins. A
    // conversion that gives null moves on to the next binding instead of failing.
    for (const auto& binding : type_bindings()) {
        SharedCore core = shared_core(binding);
        if (!core.binding || !PyObject_TypeCheck(value, binding.type)) continue;
        if (auto object = binding.from_python(value)) return {Kind::core, core.record, std::move(object)};
    }
    // np.float64(1.5) would pass PyFloat_Check as well; caught here, it keeps its dtype instead of
    // coming back as a plain float.
    if (PyArray_IsScalar(value, Generic)) return {Kind::numpy_scalar};
    // The exact type only: an ndarray subclass without a shared binding ends up unsupported rather
    // than silently losing what it adds.
    if (PyArray_CheckExact(value)) return {Kind::array};
    // From here on subclasses match too. A member of an IntEnum, for example, is stored as its
    // integer and read back as a plain int.
    if (PyLong_Check(value)) return {Kind::integer};
    if (PyFloat_Check(value)) return {Kind::floating};
    if (PyComplex_Check(value)) return {Kind::complex};
    if (PyUnicode_Check(value)) return {Kind::str};
    if (PyBytes_Check(value)) return {Kind::bytes};
    if (PyByteArray_Check(value)) return {Kind::bytearray};
    if (PyTuple_Check(value)) return {Kind::tuple};
    if (PyList_Check(value)) return {Kind::list};
    if (PyDict_Check(value)) return {Kind::dict};
    if (PyFrozenSet_Check(value)) return {Kind::frozenset};
    if (PySet_Check(value)) return {Kind::set};
    // The module state may hold no pattern type; patterns are then unsupported.
    const auto& pattern_type = module_state().re_pattern;
    if (pattern_type && Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(pattern_type.get()))
        return {Kind::pattern};
    return {};
}

// Either the int64 value or, for larger values, lower-case hexadecimal text
// with an optional leading '-' (hexadecimal has no size limit in Python's
// conversions, unlike decimal).
struct IntegerParts {
    // While true, value holds the integer and hex stays empty; when false, hex holds it and value
    // stays 0.
    bool small = true;
    int64_t value = 0;
    // Bare digits without a 0x prefix: 2**64 becomes 10000000000000000, and -2**64 the same digits
    // after a '-'.
    std::string hex;
};

// Expects an int or an instance of a subclass. Python does the range check: 2**63 - 1 stays small,
// while 2**63 overflows and becomes the text 8000000000000000. On false the error has been
// reported.
bool integer_parts(PyObject* value, IntegerParts& parts, ErrorHandler& error) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is a legal value and also the result on overflow, so a pending exception has to confirm
    // the failure.
    if (v == -1 && PyErr_Occurred()) {
        report_write_error(error);
        return false;
    }
    if (overflow == 0) {
        parts.value = v;
        return true;
    }
    parts.small = false;
    // The text reads 0x... or -0x...; the sign is taken off first so that the prefix behind it can
    // be removed, and is then put back before the digits.
    PyRef text = PyRef::steal(PyNumber_ToBase(value, 16));
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to text, which must stay alive until the digits have been copied
    // into parts.hex.
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!utf8) {
        report_write_error(error);
        return false;
    }
    std::string_view hex(utf8, size);
    bool negative = !hex.empty() && hex.front() == '-';
    if (negative) hex.remove_prefix(1);
    if (hex.substr(0, 2) == "0x") hex.remove_prefix(2);
    parts.hex = (negative ? "-" : "") + std::string(hex);
    return true;
}

// Inverse of the text made by integer_parts. The characters are checked first because
// PyLong_FromString also takes forms the encoding does not use, such as surrounding spaces,
// underscores, upper-case digits and a 0x prefix.
PyRef integer_from_hex(const std::string& text, ErrorHandler& error) {
    size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    // Text that is empty or just '-' has no digits and is refused.
    bool valid = text.size() > start;
    for (size_t i = start; valid && i < text.size(); ++i) {
        char c = text[i];
        valid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!valid) {
        error.error("Invalid integer text in native value.");
        return {};
    }
    // c_str() would end at an embedded zero byte, but the loop has already refused one, so the
    // whole text is parsed.
    PyRef result = PyRef::steal(PyLong_FromString(text.c_str(), nullptr, 16));
    if (!result) report_read_error(error);
    return result;
}

// Contiguous little-endian copy of an array (or a NumPy scalar) and its dtype.
struct ArrayParts {
    // Owns the memory that data points into and has to live for as long as data is used.
    PyRef array;
    // NumPy's text for the dtype, such as '<f8', which includes the byte order.
    std::string dtype;
    // Empty for a scalar and for a zero-dimensional array.
    std::vector<int64_t> shape;
    // The raw items in C order, a view and not a copy.
    std::string_view data;
};

// Brings the value into one layout before describing it: native byte order, aligned, C-contiguous.
// A Fortran-ordered 2 by 3 array of 4-byte floats thus gives shape 2, 3 and 24 bytes in row order.
// On false the error has been reported and parts may be partly filled.
bool array_parts(PyObject* value, bool scalar, ArrayParts& parts, ErrorHandler& error) {
    PyRef source;
    if (scalar) {
        // A scalar becomes a zero-dimensional array, so that the rest of the function treats both
        // alike.
        source = PyRef::steal(PyArray_FromScalar(value, nullptr));
        if (!source) {
            report_write_error(error);
            return false;
        }
    } else {
        source = PyRef::borrow(value);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(source.get());
    PyArray_Descr* descr = PyArray_DESCR(array);
    // Object items have no byte form; structured and sub-array dtypes would
    // lose their fields through the dtype text.
    if (PyDataType_FLAGCHK(descr, NPY_ITEM_HASOBJECT) || descr->kind == 'V') {
        // The dtype text serves just the message. If it cannot be made, '?' takes its place and
        // the Python error is dropped, as the handler gets an error of its own.
        PyRef text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        PyErr_Clear();
        error.error(std::string("Unable to serialize NumPy ") + (scalar ? "scalar" : "array") + " of dtype '" +
                    (utf8 ? utf8 : "?") + "'.");
        return false;
    }
    // A new reference that PyArray_FromAny takes over, also on failure, so it must not be released
    // again here.
    PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
    if (!native) {
        report_write_error(error);
        return false;
    }
    // May hand back the source array itself when that already has the wanted layout, so the items
    // must not be modified through parts.
    parts.array = PyRef::steal(PyArray_FromAny(source.get(), native, 0, 0,
                                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!parts.array) {
        report_write_error(error);
        return false;
    }
    auto* contiguous = reinterpret_cast<PyArrayObject*>(parts.array.get());
    // Taken from the converted array and not from the source, so that the text names the byte
    // order the data really has.
    PyRef dtype = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(PyArray_DESCR(contiguous)), "str"));
    const char* utf8 = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (!utf8) {
        report_write_error(error);
        return false;
    }
    parts.dtype = utf8;
    int ndim = PyArray_NDIM(contiguous);
    const npy_intp* dims = PyArray_DIMS(contiguous);
    parts.shape.assign(dims, dims + ndim);
    parts.data = std::string_view(static_cast<const char*>(PyArray_DATA(contiguous)),
                                  static_cast<size_t>(PyArray_NBYTES(contiguous)));
    return true;
}

// Inverse of array_parts. Dtype, shape and data size are checked against each other before an
// array is allocated: with '<f8' and shape 2, 3 the count is 6 and data must hold exactly 48
// bytes. A scalar is built as a zero-dimensional array and converted at the end.
PyRef make_array(const std::string& dtype, const std::vector<int64_t>& shape, std::string_view data, bool scalar,
                 ErrorHandler& error) {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(dtype.data(), dtype.size(), "strict"));
    if (!text) {
        report_read_error(error);
        return {};
    }
    PyArray_Descr* converted = nullptr;
    if (!PyArray_DescrConverter(text.get(), &converted)) {
        report_read_error(error);
        return {};
    }
    // Owns the reference from the converter so that the error returns below release it; converted
    // remains usable as a plain pointer.
    PyRef descr = PyRef::steal(reinterpret_cast<PyObject*>(converted));
    npy_intp item_size = PyDataType_ELSIZE(converted);
    // Refuses the dtypes that array_parts refuses. For object items this is essential, since
    // stored bytes would otherwise be copied in as object pointers.
    if (PyDataType_FLAGCHK(converted, NPY_ITEM_HASOBJECT) || converted->kind == 'V' || item_size <= 0) {
        error.error("Invalid NumPy dtype '" + dtype + "' in native value.");
        return {};
    }
    // The dimension limit is NumPy's own. A scalar must come with an empty shape, for which the
    // count stays 1.
    if (shape.size() > NPY_MAXDIMS || (scalar && !shape.empty())) {
        error.error("Invalid NumPy shape in native value.");
        return {};
    }
    std::vector<npy_intp> dims;
    // Multiplied with overflow checks, because a wrapped product could match a short data block
    // while the dimensions describe a huge array.
    uint64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count)) {
            error.error("Invalid NumPy shape in native value.");
            return {};
        }
        dims.push_back(static_cast<npy_intp>(dim));
    }
    uint64_t bytes = 0;
    // Equality lets the memcpy below fill the array completely without running past it. A zero
    // dimension gives a count of 0 and requires empty data.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(item_size), &bytes) || bytes != data.size()) {
        error.error("NumPy data size does not match its shape in native value.");
        return {};
    }
    // Without data and strides NumPy allocates uninitialized memory in C order, the order in which
    // array_parts delivers the items.
    PyObject* created = PyArray_NewFromDescr(&PyArray_Type, converted, static_cast<int>(dims.size()),
                                             dims.data(), nullptr, nullptr, 0, nullptr);
    descr.release();  // stolen by the call, also on failure
    PyRef array = PyRef::steal(created);
    if (!array) {
        report_read_error(error);
        return {};
    }
    if (!data.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data.data(), data.size());
    if (!scalar) return array;
    // Turns the zero-dimensional array into a NumPy scalar. The call takes over the reference,
    // hence release().
    PyRef result = PyRef::steal(PyArray_Return(reinterpret_cast<PyArrayObject*>(array.release())));
    if (!result) report_read_error(error);
    return result;
}

// The two attributes from which re.compile can make the pattern again.
struct PatternParts {
    // A str or bytes object. It is encoded as a nested value with its own tag, so the difference
    // between the two survives.
    PyRef pattern;
    PyRef flags;
};

bool pattern_parts(PyObject* value, PatternParts& parts, ErrorHandler& error) {
    parts.pattern = PyRef::steal(PyObject_GetAttrString(value, "pattern"));
    // flags stays null if either lookup fails, so one test covers both.
    parts.flags = parts.pattern ? PyRef::steal(PyObject_GetAttrString(value, "flags")) : PyRef();
    if (!parts.flags) {
        report_write_error(error);
        return false;
    }
    return true;
}

// Compiles anew from text and flags; no compiled state is stored. A str pattern made with
// re.IGNORECASE reports flags 34, which is 2 plus the implicit 32 of re.UNICODE, and compiling
// with 34 yields the same flags again.
PyRef compile_pattern(PyObject* pattern, int64_t flags, ErrorHandler& error) {
    // The pattern was read as a nested value and could be of another type, a list for example.
    if (!PyUnicode_Check(pattern) && !PyBytes_Check(pattern)) {
        error.error("Invalid pattern in native value.");
        return {};
    }
    PyRef flag_value = PyRef::steal(PyLong_FromLongLong(flags));
    PyRef result = flag_value ? PyRef::steal(PyObject_CallFunctionObjArgs(module_state().re_compile.get(),
                                                                          pattern, flag_value.get(), nullptr))
                              : PyRef();
    if (!result) report_read_error(error);
    return result;
}

// Snapshot of a container's items (sets have no indexed access).
bool container_items(PyObject* value, std::vector<PyRef>& items, ErrorHandler& error) {
    // The count that the writers put before the items comes from this snapshot, so the two agree
    // even if the container changes while its items are being written.
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        report_write_error(error);
        return false;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) items.push_back(std::move(item));
    // PyIter_Next returns null both at the end and on an exception; this tells them apart.
    if (PyErr_Occurred()) {
        report_write_error(error);
        return false;
    }
    return true;
}

// The readers collect items in a list and convert it here in one step. Takes ownership of the
// list, which is itself the result for tag_list. Sets drop equal items, and an unhashable item
// makes the conversion fail.
PyRef sequence_result(Tag tag, PyRef list, ErrorHandler& error) {
    PyRef result;
    switch (tag) {
        case tag_list: return list;
        case tag_tuple: result = list_items_tuple(list.get()); break;
        case tag_set: result = PyRef::steal(PySet_New(list.get())); break;
        // Reached with tag_frozenset, the one remaining tag for which the readers call this.
        default: result = PyRef::steal(PyFrozenSet_New(list.get())); break;
    }
    if (!result) report_read_error(error);
    return result;
}

// The outermost value has depth 0, so depths 0 to 199 pass and 200 is refused. The recursive
// functions of both writers and both readers call this first, which ends a list that contains
// itself with an error instead of endless recursion.
bool too_deep(int depth, ErrorHandler& error) {
    if (depth < max_depth) return false;
    error.error("Native value nested too deeply (more than " + std::to_string(max_depth) + " levels).");
    return true;
}

// ---------------------------------------------------------------------------
// Design-file form.

class QlfWriter {
public:
    // out receives the encoded value, while stream is handed to the core classes for the records
    // of shared objects. The references are kept, so all three must outlive the writer.
    QlfWriter(std::ostream& out, QlfStream& stream, ErrorHandler& error) : out_(out), stream_(stream), error_(error) {}

    // Writes a tag and then its payload: [None, True] becomes tag 11, count 2, tag 0, tag 2. On
    // false the error has been reported, but out may already hold the beginning of the value, so
    // the caller has to discard it.
    bool write(PyObject* value, int depth) {
        if (too_deep(depth, error_)) return false;
        Classified c = classify(value);
        switch (c.kind) {
            case Kind::unsupported: report_unsupported(value, error_); return false;
            case Kind::none: write_u8(out_, tag_none); return true;
            case Kind::boolean: write_u8(out_, value == Py_True ? tag_true : tag_false); return true;
            case Kind::integer: {
                IntegerParts parts;
                // Worked out before the tag is written, because the tag depends on the size of the
                // integer.
                if (!integer_parts(value, parts, error_)) return false;
                if (parts.small) {
                    write_u8(out_, tag_int);
                    write_signed_varint(out_, parts.value);
                } else {
                    write_u8(out_, tag_big_int);
                    write_string(out_, parts.hex);
                }
                return true;
            }
            case Kind::floating:
                write_u8(out_, tag_float);
                write_f64(out_, PyFloat_AsDouble(value));
                return true;
            case Kind::complex:
                write_u8(out_, tag_complex);
                write_f64(out_, PyComplex_RealAsDouble(value));
                write_f64(out_, PyComplex_ImagAsDouble(value));
                return true;
            case Kind::str: {
                Py_ssize_t size = 0;
                // Fails for text with lone surrogates, which have no UTF-8 form. The call precedes
                // the tag, so such a string adds nothing to out_.
                const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
                if (!utf8) {
                    report_write_error(error_);
                    return false;
                }
                write_u8(out_, tag_str);
                write_string(out_, std::string_view(utf8, size));
                return true;
            }
            case Kind::bytes:
                write_u8(out_, tag_bytes);
                // The size is passed explicitly because the bytes may contain zeros.
                write_string(out_, std::string_view(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
                return true;
            case Kind::bytearray:
                write_u8(out_, tag_bytearray);
                write_string(out_, std::string_view(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)));
                return true;
            case Kind::tuple: return write_items(tag_tuple, value, depth);
            case Kind::list: return write_items(tag_list, value, depth);
            case Kind::set: return write_items(tag_set, value, depth);
            case Kind::frozenset: return write_items(tag_frozenset, value, depth);
            case Kind::dict: {
                // A copy: writing an entry may run Python code, during which
                // another thread may change the dict, and the count must
                // match the entries that follow.
                PyRef entries = PyRef::steal(PyDict_Copy(value));
                if (!entries) {
                    report_write_error(error_);
                    return false;
                }
                write_u8(out_, tag_dict);
                write_varint(out_, static_cast<uint64_t>(PyDict_GET_SIZE(entries.get())));
                Py_ssize_t pos = 0;
                PyObject *key, *item;
                while (PyDict_Next(entries.get(), &pos, &key, &item)) {
                    // Holds the pair during the nested writes, which may run Python code.
                    PyRef held_key = PyRef::borrow(key), held_item = PyRef::borrow(item);
                    if (!write(key, depth + 1) || !write(item, depth + 1)) return false;
                }
                return true;
            }
            case Kind::array:
            case Kind::numpy_scalar: {
                bool scalar = c.kind == Kind::numpy_scalar;
                ArrayParts parts;
                if (!array_parts(value, scalar, parts, error_)) return false;
                write_u8(out_, scalar ? tag_numpy_scalar : tag_array);
                write_string(out_, parts.dtype);
                // The tag already tells the reader that a scalar has no shape. For a 2 by 3 array
                // the numbers 2, 2 and 3 are written: the dimension count, then the dimensions.
                if (!scalar) {
                    write_varint(out_, parts.shape.size());
                    for (int64_t dim : parts.shape) write_varint(out_, static_cast<uint64_t>(dim));
                }
                write_string(out_, parts.data);
                return true;
            }
            case Kind::pattern: {
                PatternParts parts;
                if (!pattern_parts(value, parts, error_)) return false;
                IntegerParts flags;
                if (!integer_parts(parts.flags.get(), flags, error_)) return false;
                write_u8(out_, tag_pattern);
                // The pattern text goes through write and gets a tag of its own; the flags follow
                // as a bare varint.
                if (!write(parts.pattern.get(), depth + 1)) return false;
                write_signed_varint(out_, flags.value);
                return true;
            }
            case Kind::core: {
                // The object is stored first, since the entry in out_ needs its offset. Offset 0
                // counts as failure.
                uint64_t offset = c.core->store(stream_, c.object, false, error_);
                if (offset == 0 || error_.has_error()) {
                    // Gives the caller a message when store failed without one, and leaves a more
                    // precise one alone.
                    if (error_.ok()) error_.error("Unable to store " + c.core->name + " in native value.");
                    return false;
                }
                write_u8(out_, tag_object);
                write_u8(out_, c.core->type_id);
                write_varint(out_, offset);
                return true;
            }
        }
        return false;
    }

private:
    // Collects the items before the tag goes out, so a failing iterator adds nothing to out_. The
    // kind of container is left to the tag; the payload has the same form for all four.
    bool write_items(Tag tag, PyObject* value, int depth) {
        std::vector<PyRef> items;
        if (!container_items(value, items, error_)) return false;
        write_u8(out_, tag);
        write_varint(out_, items.size());
        for (const auto& item : items)
            if (!write(item.get(), depth + 1)) return false;
        return true;
    }

    std::ostream& out_;
    QlfStream& stream_;
    ErrorHandler& error_;
};

// Mirror of QlfWriter: takes a tag byte from the stream's current position and then the payload
// which that tag implies. Reads and writes must keep the same order, as nothing but the tag
// describes what follows.
class QlfReader {
public:
    QlfReader(QlfStream& stream, ErrorHandler& error) : stream_(stream), error_(error) {}

    // A null result means that an error has been reported. None comes back as a real reference to
    // Py_None, so callers can simply test for null.
    PyRef read(int depth) {
        if (too_deep(depth, error_)) return {};
        uint8_t tag = stream_.read_u8();
        // The tag must not be used before this check, since a failed read gives no meaningful
        // byte.
        if (!check()) return {};
        switch (tag) {
            case tag_none: return PyRef::borrow(Py_None);
            case tag_false: return PyRef::borrow(Py_False);
            case tag_true: return PyRef::borrow(Py_True);
            case tag_int: {
                int64_t value = read_signed_varint(stream_);
                if (!check()) return {};
                return python_result(PyLong_FromLongLong(value));
            }
            case tag_big_int: {
                std::string text = stream_.read_string();
                if (!check()) return {};
                return integer_from_hex(text, error_);
            }
            case tag_float: {
                double value = stream_.read_f64();
                if (!check()) return {};
                return python_result(PyFloat_FromDouble(value));
            }
            case tag_complex: {
                // One check after both reads, which relies on the stream staying bad once a read
                // has failed.
                double real = stream_.read_f64();
                double imag = stream_.read_f64();
                if (!check()) return {};
                return python_result(PyComplex_FromDoubles(real, imag));
            }
            case tag_str:
            case tag_bytes:
            case tag_bytearray: {
                // All three were written with write_string. Of these, a str has to be valid UTF-8
                // and is decoded strictly.
                std::string bytes = stream_.read_string();
                if (!check()) return {};
                if (tag == tag_str) return python_result(PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict"));
                if (tag == tag_bytes) return python_result(PyBytes_FromStringAndSize(bytes.data(), bytes.size()));
                return python_result(PyByteArray_FromStringAndSize(bytes.data(), bytes.size()));
            }
            case tag_tuple:
            case tag_list:
            case tag_set:
            case tag_frozenset: {
                // An item takes at least its tag byte, as None does, hence 1.
                uint64_t count = read_count(1);
                // read_count gives 0 both for an empty container and on failure, so the handler
                // has to tell which it was.
                if (error_.has_error()) return {};
                // The list grows as items arrive and is not sized from the count, so truncated
                // input does not cost a large allocation up front.
                PyRef list = PyRef::steal(PyList_New(0));
                if (!list) return python_result(nullptr);
                for (uint64_t i = 0; i < count; ++i) {
                    PyRef item = read(depth + 1);
                    if (!item) return {};
                    if (PyList_Append(list.get(), item.get()) < 0) return python_result(nullptr);
                }
                return sequence_result(static_cast<Tag>(tag), std::move(list), error_);
            }
            case tag_dict: {
                // A key and its item take at least one byte each, hence 2.
                uint64_t count = read_count(2);
                if (error_.has_error()) return {};
                PyRef dict = PyRef::steal(PyDict_New());
                if (!dict) return python_result(nullptr);
                for (uint64_t i = 0; i < count; ++i) {
                    PyRef key = read(depth + 1);
                    // Key before item, as written. After a failed key the item is not read, and
                    // the null test below covers both.
                    PyRef item = key ? read(depth + 1) : PyRef();
                    if (!item) return {};
                    // An unhashable key ends here as a Python error. If two keys compare equal,
                    // the later item replaces the earlier one.
                    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_result(nullptr);
                }
                return dict;
            }
            case tag_array:
            case tag_numpy_scalar: {
                bool scalar = tag == tag_numpy_scalar;
                std::string dtype = stream_.read_string();
                if (!check()) return {};
                std::vector<int64_t> shape;
                if (!scalar) {
                    uint64_t ndim = read_varint(stream_);
                    if (!check()) return {};
                    // Bounds the loop below before it starts; make_array repeats the test for both
                    // readers.
                    if (ndim > NPY_MAXDIMS) {
                        error_.error("Invalid NumPy shape in native value.");
                        return {};
                    }
                    for (uint64_t i = 0; i < ndim; ++i) {
                        uint64_t dim = read_varint(stream_);
                        if (!check()) return {};
                        // A larger number would turn negative in the cast to int64_t.
                        if (dim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                            error_.error("Invalid NumPy shape in native value.");
                            return {};
                        }
                        shape.push_back(static_cast<int64_t>(dim));
                    }
                }
                std::string data = stream_.read_string();
                if (!check()) return {};
                return make_array(dtype, shape, data, scalar, error_);
            }
            case tag_pattern: {
                PyRef pattern = read(depth + 1);
                if (!pattern) return {};
                int64_t flags = read_signed_varint(stream_);
                if (!check()) return {};
                return compile_pattern(pattern.get(), flags, error_);
            }
            case tag_object: {
                uint8_t type = stream_.read_u8();
                uint64_t offset = read_varint(stream_);
                if (!check()) return {};
                // The same test as when writing: a type id whose class is not shared is an error,
                // even if the class has a record.
                SharedCore core = shared_core(type);
                if (!core.binding) {
                    error_.error("Invalid object type " + std::to_string(type) + " in native value.");
                    return {};
                }
                // The handler decides whether loading worked, not the returned pointer.
                auto object = core.record->load(stream_, offset, true, error_);
                if (error_.has_error()) return {};
                return python_result(core.binding->to_python(object));
            }
            default:
                // Bytes from tag_count upward end here.
                error_.error("Invalid native value tag " + std::to_string(tag) + ".");
                return {};
        }
    }

private:
    // Turns a failed stream into an error. What was read since the last check may be used only
    // once this has returned true.
    bool check() {
        if (stream_.good()) return true;
        error_.error("Truncated native value.");
        return false;
    }

    // Takes ownership of a new reference. Passing nullptr also serves to report a Python error
    // that is already pending, as after a failed PyList_Append.
    PyRef python_result(PyObject* object) {
        if (!object) report_read_error(error_);
        return PyRef::steal(object);
    }

    // Every item takes at least `min_bytes` bytes, so a count beyond what is
    // left of the input is corrupt; refusing it early avoids useless work.
    uint64_t read_count(uint64_t min_bytes) {
        uint64_t count = read_varint(stream_);
        if (!check()) return 0;
        // With 10 bytes left, a list may claim up to 10 items and a dict up to 5 entries.
        if (!stream_.can_hold(count, min_bytes)) {
            error_.error("Invalid item count in native value.");
            return 0;
        }
        return count;
    }

    QlfStream& stream_;
    ErrorHandler& error_;
};

// ---------------------------------------------------------------------------
// Store form: every value is a JSON array whose first item is the tag name.

bool non_negative(const nlohmann::json& json, uint64_t& value) {
    // The JSON parser stores non-negative integers as unsigned, while a number set from a signed
    // type in code stays signed, so both forms have to be accepted. Negative numbers, fractions
    // and other types give false and leave value alone.
    if (json.is_number_unsigned()) value = json.get<uint64_t>();
    else if (json.is_number_integer() && json.get<int64_t>() >= 0) value = static_cast<uint64_t>(json.get<int64_t>());
    else return false;
    return true;
}

// JSON has no numbers for NaN and the infinities, so they become strings: negative infinity gives
// '-inf', while 1.5 stays the number 1.5.
nlohmann::json float_json(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return value;
}

// Takes any JSON number, so an integer 1 in the document is read as 1.0. Other texts and types
// give false, and the caller reports the error.
bool float_from_json(const nlohmann::json& json, double& value) {
    if (json.is_number()) {
        value = json.get<double>();
        return true;
    }
    if (!json.is_string()) return false;
    const auto& text = json.get_ref<const std::string&>();
    // Sign and payload of a NaN are not part of the text; it comes back as the standard quiet NaN.
    if (text == "nan") value = std::numeric_limits<double>::quiet_NaN();
    else if (text == "inf") value = std::numeric_limits<double>::infinity();
    else if (text == "-inf") value = -std::numeric_limits<double>::infinity();
    else return false;
    return true;
}

// Makes the same case split as QlfWriter but builds a tree, with names from json_tags in place of
// tag bytes. The literal names below must match that table, because json_tag looks them up there
// when reading.
class JsonWriter {
public:
    JsonWriter(Store& store, ErrorHandler& error) : store_(store), error_(error) {}

    // Assigns out once the whole value has been encoded, so a failure leaves it as it was. {"a":
    // 1} becomes ["dict", [[["str", "a"], ["int", 1]]]].
    bool write(PyObject* value, JsonTree& out, int depth) {
        if (too_deep(depth, error_)) return false;
        Classified c = classify(value);
        switch (c.kind) {
            case Kind::unsupported: report_unsupported(value, error_); return false;
            case Kind::none: out = nlohmann::json::array({"none"}); return true;
            case Kind::boolean: out = nlohmann::json::array({"bool", value == Py_True}); return true;
            case Kind::integer: {
                IntegerParts parts;
                if (!integer_parts(value, parts, error_)) return false;
                if (parts.small) out = nlohmann::json::array({"int", parts.value});
                else out = nlohmann::json::array({"bigint", parts.hex});
                return true;
            }
            case Kind::floating: out = nlohmann::json::array({"float", float_json(PyFloat_AsDouble(value))}); return true;
            case Kind::complex:
                out = nlohmann::json::array({"complex", float_json(PyComplex_RealAsDouble(value)),
                                             float_json(PyComplex_ImagAsDouble(value))});
                return true;
            case Kind::str: {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
                if (!utf8) {
                    report_write_error(error_);
                    return false;
                }
                out = nlohmann::json::array({"str", std::string(utf8, size)});
                return true;
            }
            case Kind::bytes:
                // Base64, because a JSON string has to be valid text and bytes may be arbitrary.
                out = nlohmann::json::array(
                    {"bytes", base64_encode(std::string_view(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)))});
                return true;
            case Kind::bytearray:
                out = nlohmann::json::array({"bytearray", base64_encode(std::string_view(
                                                              PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value)))});
                return true;
            case Kind::tuple: return write_items(tag_tuple, value, out, depth);
            case Kind::list: return write_items(tag_list, value, out, depth);
            case Kind::set: return write_items(tag_set, value, out, depth);
            case Kind::frozenset: return write_items(tag_frozenset, value, out, depth);
            case Kind::dict: {
                // A copy, as the design-file writer takes one.
                PyRef entries = PyRef::steal(PyDict_Copy(value));
                if (!entries) {
                    report_write_error(error_);
                    return false;
                }
                // A list of pairs and not a JSON object, whose keys could be nothing but strings.
                // It also keeps the order of the dict.
                JsonTree pairs = nlohmann::json::array();
                Py_ssize_t pos = 0;
                PyObject *key, *item;
                while (PyDict_Next(entries.get(), &pos, &key, &item)) {
                    PyRef held_key = PyRef::borrow(key), held_item = PyRef::borrow(item);
                    JsonTree key_json, item_json;
                    if (!write(key, key_json, depth + 1) || !write(item, item_json, depth + 1)) return false;
                    json_append(pairs, json_array(std::move(key_json), std::move(item_json)));
                }
                out = json_array("dict", std::move(pairs));
                return true;
            }
            case Kind::array:
            case Kind::numpy_scalar: {
                bool scalar = c.kind == Kind::numpy_scalar;
                ArrayParts parts;
                if (!array_parts(value, scalar, parts, error_)) return false;
                if (scalar) {
                    // Name, dtype and data, which puts the data at index 2. An array has its shape
                    // in between and its data at index 3; JsonReader relies on both positions.
                    out = nlohmann::json::array({"npscalar", parts.dtype, base64_encode(parts.data)});
                    return true;
                }
                JsonTree array = nlohmann::json::array({"ndarray", parts.dtype});
                // The shape goes in as one nested list: a 2 by 3 array of '<f8' gives the name,
                // '<f8', [2, 3] and the base64 text of 48 bytes.
                json_append(array, parts.shape);
                json_append(array, base64_encode(parts.data));
                out = std::move(array);
                return true;
            }
            case Kind::pattern: {
                PatternParts parts;
                if (!pattern_parts(value, parts, error_)) return false;
                IntegerParts flags;
                if (!integer_parts(parts.flags.get(), flags, error_)) return false;
                JsonTree pattern;
                if (!write(parts.pattern.get(), pattern, depth + 1)) return false;
                // re.compile("a", re.IGNORECASE) gives ["pattern", ["str", "a"], 34].
                out = json_array("pattern", std::move(pattern), flags.value);
                return true;
            }
            case Kind::core: {
                // An object still being written holds this value: its entry
                // would be read back only after the value needs it.
                const std::string key = c.object->id_text();
                // An object found in both has its entry already and passes, as does one found in
                // neither.
                if (store_.serialized.count(key) && !store_.objects.count(key)) {
                    error_.error("Unable to store " + c.core->name + " in native value: the value belongs to it.");
                    return false;
                }
                // An empty id counts as failure, like offset 0 in the design-file form.
                std::string id = c.core->write(store_, c.object, false, error_);
                if (id.empty() || error_.has_error()) {
                    if (error_.ok()) error_.error("Unable to store " + c.core->name + " in native value.");
                    return false;
                }
                out = nlohmann::json::array({"object", static_cast<int>(c.core->type_id), id});
                return true;
            }
        }
        return false;
    }

private:
    bool write_items(Tag tag, PyObject* value, JsonTree& out, int depth) {
        std::vector<PyRef> items;
        if (!container_items(value, items, error_)) return false;
        JsonTree list = nlohmann::json::array();
        // The final size is known, so the array need not move its items while it grows.
        list.get_ref<nlohmann::json::array_t&>().reserve(items.size());
        for (const auto& item : items) {
            JsonTree written;
            if (!write(item.get(), written, depth + 1)) return false;
            json_append(list, std::move(written));
        }
        out = json_array(json_tags[tag], std::move(list));
        return true;
    }

    Store& store_;
    ErrorHandler& error_;
};

// Mirror of JsonWriter. Item counts are tested before an item is looked at, because indexing a
// const nlohmann array past its end is undefined; a new case has to keep that order.
class JsonReader {
public:
    JsonReader(Store& store, ErrorHandler& error) : store_(store), error_(error) {}

    // Each tag demands its exact number of items, so surplus ones are errors too. As in QlfReader,
    // null means that an error has been reported.
    PyRef read(const nlohmann::json& json, int depth) {
        if (too_deep(depth, error_)) return {};
        if (!json.is_array() || json.empty() || !json[0].is_string()) return invalid("value");
        const auto& name = json[0].get_ref<const std::string&>();
        int tag = json_tag(name);
        if (tag < 0) {
            error_.error("Invalid native value tag '" + name + "'.");
            return {};
        }
        size_t size = json.size();
        switch (tag) {
            case tag_none:
                if (size != 1) return invalid(name);
                return PyRef::borrow(Py_None);
            case tag_false:
            case tag_true:
                if (size != 2 || !json[1].is_boolean()) return invalid(name);
                return PyRef::borrow(json[1].get<bool>() ? Py_True : Py_False);
            case tag_int:
                if (size != 2) return invalid(name);
                // is_number_integer is also true for unsigned numbers, so they are excluded here.
                // The branch below accepts 2**63 up to 2**64 - 1 as well, although the writer
                // stores those as 'bigint'.
                if (json[1].is_number_integer() && !json[1].is_number_unsigned())
                    return python_result(PyLong_FromLongLong(json[1].get<int64_t>()));
                if (json[1].is_number_unsigned())
                    return python_result(PyLong_FromUnsignedLongLong(json[1].get<uint64_t>()));
                return invalid(name);
            case tag_big_int:
                if (size != 2 || !json[1].is_string()) return invalid(name);
                return integer_from_hex(json[1].get_ref<const std::string&>(), error_);
            case tag_float: {
                double value = 0;
                if (size != 2 || !float_from_json(json[1], value)) return invalid(name);
                return python_result(PyFloat_FromDouble(value));
            }
            case tag_complex: {
                double real = 0, imag = 0;
                if (size != 3 || !float_from_json(json[1], real) || !float_from_json(json[2], imag))
                    return invalid(name);
                return python_result(PyComplex_FromDoubles(real, imag));
            }
            case tag_str: {
                if (size != 2 || !json[1].is_string()) return invalid(name);
                const auto& text = json[1].get_ref<const std::string&>();
                return python_result(PyUnicode_DecodeUTF8(text.data(), text.size(), "strict"));
            }
            case tag_bytes:
            case tag_bytearray: {
                std::string bytes;
                // A non-string item fails in decode_base64 and is reported like malformed base64.
                if (size != 2 || !decode_base64(json[1], bytes)) return invalid(name);
                if (tag == tag_bytes) return python_result(PyBytes_FromStringAndSize(bytes.data(), bytes.size()));
                return python_result(PyByteArray_FromStringAndSize(bytes.data(), bytes.size()));
            }
            case tag_tuple:
            case tag_list:
            case tag_set:
            case tag_frozenset: {
                if (size != 2 || !json[1].is_array()) return invalid(name);
                PyRef list = PyRef::steal(PyList_New(0));
                if (!list) return python_result(nullptr);
                // Needs no count check like the one in QlfReader, since the items are already in
                // memory.
                for (const auto& item_json : json[1]) {
                    PyRef item = read(item_json, depth + 1);
                    if (!item) return {};
                    if (PyList_Append(list.get(), item.get()) < 0) return python_result(nullptr);
                }
                return sequence_result(static_cast<Tag>(tag), std::move(list), error_);
            }
            case tag_dict: {
                if (size != 2 || !json[1].is_array()) return invalid(name);
                PyRef dict = PyRef::steal(PyDict_New());
                if (!dict) return python_result(nullptr);
                for (const auto& pair : json[1]) {
                    if (!pair.is_array() || pair.size() != 2) return invalid(name);
                    PyRef key = read(pair[0], depth + 1);
                    PyRef item = key ? read(pair[1], depth + 1) : PyRef();
                    if (!item) return {};
                    // Behaves as in QlfReader: unhashable keys are errors, and of equal keys the
                    // later item wins.
                    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_result(nullptr);
                }
                return dict;
            }
            case tag_array:
            case tag_numpy_scalar: {
                bool scalar = tag == tag_numpy_scalar;
                size_t data_index = scalar ? 2 : 3;
                std::string data;
                if (size != data_index + 1 || !json[1].is_string() || !decode_base64(json[data_index], data))
                    return invalid(name);
                std::vector<int64_t> shape;
                if (!scalar) {
                    const auto& dims = json[2];
                    if (!dims.is_array() || dims.size() > NPY_MAXDIMS) return invalid(name);
                    for (const auto& dim : dims) {
                        uint64_t value = 0;
                        // Negative and fractional dimensions fail in non_negative; one beyond the
                        // int64 range would turn negative in the cast.
                        if (!non_negative(dim, value) || value > uint64_t(std::numeric_limits<int64_t>::max()))
                            return invalid(name);
                        shape.push_back(static_cast<int64_t>(value));
                    }
                }
                return make_array(json[1].get_ref<const std::string&>(), shape, data, scalar, error_);
            }
            case tag_pattern: {
                if (size != 3 || !json[2].is_number_integer()) return invalid(name);
                PyRef pattern = read(json[1], depth + 1);
                if (!pattern) return {};
                return compile_pattern(pattern.get(), json[2].get<int64_t>(), error_);
            }
            case tag_object: {
                uint64_t type = 0;
                // non_negative lets type ids beyond one byte through; shared_core then turns them
                // down.
                if (size != 3 || !non_negative(json[1], type) || !json[2].is_string()) return invalid(name);
                SharedCore core = shared_core(type);
                if (!core.binding) {
                    error_.error("Invalid object type " + std::to_string(type) + " in native value.");
                    return {};
                }
                auto object = core.record->read(store_, json[2].get_ref<const std::string&>(), true, error_);
                if (error_.has_error()) return {};
                return python_result(core.binding->to_python(object));
            }
        }
        // No tag returned by json_tag gets here, as each has a case above.
        return invalid(name);
    }

private:
    // Reports the error and supplies the null result, so a case can end with one return. what is
    // the tag name, or 'value' where no tag could be read.
    PyRef invalid(const std::string& what) {
        error_.error("Invalid '" + what + "' entry in native value.");
        return {};
    }

    PyRef python_result(PyObject* object) {
        if (!object) report_read_error(error_);
        return PyRef::steal(object);
    }

    // Reports nothing itself: the callers do so through invalid, which adds the tag name.
    static bool decode_base64(const nlohmann::json& json, std::string& bytes) {
        return json.is_string() && base64_decode(json.get_ref<const std::string&>(), bytes);
    }

    Store& store_;
    ErrorHandler& error_;
};

// Keeps standard C++ exceptions, including those of the JSON library, from leaving the entry
// points. The empty result of f's type must mean failure, which holds for false and for a null
// PyRef.
template <typename F>
auto guarded_codec(ErrorHandler& error, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler has to come first to reach
        // memory_error.
        error.memory_error("Native value: not enough memory.");
    } catch (const std::exception& e) {
        error.error(std::string("Native value: ") + e.what());
    }
    return {};
}

}  // namespace

// The version goes out before the value is looked at, so even a refused value leaves a byte in
// out. On false the caller has to discard what was written.
bool native_value_write_qlf(PyObject* value, std::ostream& out, QlfStream& stream, ErrorHandler& error) {
    return guarded_codec(error, [&] {
        write_u8(out, encoding_version);
        return QlfWriter(out, stream, error).write(value, 0);
    });
}

// Expects the stream to stand at the version byte.
PyRef native_value_read_qlf(QlfStream& stream, ErrorHandler& error) {
    // The return type is spelled out because a lambda cannot deduce one from return {}.
    return guarded_codec(error, [&]() -> PyRef {
        uint8_t version = stream.read_u8();
        if (!stream.good()) {
            error.error("Truncated native value.");
            return {};
        }
        // Tested before the first tag is read, since another version may use a different layout.
        if (version != encoding_version) {
            error.error("Unsupported native value version " + std::to_string(version) + ".");
            return {};
        }
        return QlfReader(stream, error).read(0);
    });
}

// Produces an object with the members 'version' and 'value'. On failure data keeps its old
// contents, because it is exchanged only after everything has been encoded.
bool native_value_write_json(PyObject* value, nlohmann::json& data, Store& store, ErrorHandler& error) {
    return guarded_codec(error, [&] {
        JsonTree encoded;
        if (!JsonWriter(store, error).write(value, encoded, 0)) return false;
        JsonTree result = nlohmann::json::object();
        json_set(result, "version", encoding_version);
        json_set(result, "value", std::move(encoded));
        // The old contents of data move into result and are destroyed with it.
        data.swap(result);
        return true;
    });
}

PyRef native_value_read_json(const nlohmann::json& data, Store& store, ErrorHandler& error) {
    return guarded_codec(error, [&]() -> PyRef {
        // The members must be known to exist before they are used, because operator[] on a const
        // JSON object does not handle a missing key.
        if (!data.is_object() || !data.contains("version") || !data.contains("value") ||
            !data["version"].is_number_integer()) {
            error.error("Invalid native value data.");
            return {};
        }
        const auto& version = data["version"];
        uint64_t number = 0;
        // A version of -1 is an integer but fails in non_negative, so it is reported as
        // unsupported, with the number as it stands in the document.
        if (!non_negative(version, number) || number != encoding_version) {
            error.error("Unsupported native value version " + version.dump() + ".");
            return {};
        }
        return JsonReader(store, error).read(data["value"], 0);
    });
}

}  // namespace zelk::python
