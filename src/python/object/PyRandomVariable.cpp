/*
 * Holds a random variable's data as Python objects, draws values by inverting the cumulative
 * distribution, and stores the variable in QLF and JSON. Both writers check the name and the
 * specification before they pass the specification to the native value codec. Both readers decode
 * their own format and then meet in build, which applies the final checks. The current value is
 * not stored, so only a fixed variable has one after reading. The read and write methods acquire
 * the GIL themselves; set_value, set_by_cdf and equal do not, so their caller must hold it.
 */
#include "object/PyRandomVariable.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "files/NativeValueCodec.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/GilScope.hpp"
#include "object/JsonTree.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

// Indexed by Kind, so the order must follow the enumerators. The strings are also the "variant"
// values in JSON, so renaming one would make existing records unreadable.
constexpr const char* kind_names[] = {"Fixed", "Normal", "Uniform", "Discrete"};

// The name as UTF-8 text; empty for none. False, with the error recorded,
// for a name that cannot be encoded.
bool name_text(const PyRef& name, std::string& text, ErrorHandler& error) {
    text.clear();
    if (!name) return true;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) {
        // The failure is reported through the handler instead; a Python exception left pending
        // would disturb later Python calls.
        PyErr_Clear();
        error.error("Random variable name cannot be encoded as UTF-8.");
        return false;
    }
    text.assign(utf8, static_cast<size_t>(size));
    return true;
}

// The name's text for a writer; false (error recorded) for a variable that
// cannot be written.
bool writable_name(const PyRandomVariable& variable, std::string& text, ErrorHandler& error) {
    if (!name_text(variable.name, text, error)) return false;
    if (!variable.value_spec) {
        error.error("Random variable is not initialized.");
        return false;
    }
    return true;
}

// A new variable of the read parts, checked as a constructed one would be.
std::shared_ptr<zelk::RandomVariable> build(int kind, const std::string& name, PyRef spec, ErrorHandler& error) {
    // The number may be a raw byte from a stream, so it is checked before the cast and before it
    // indexes kind_names; 4 is already rejected.
    if (kind < 0 || kind > PyRandomVariable::discrete) {
        error.error("Invalid random variable kind " + std::to_string(kind) + ".");
        return nullptr;
    }
    auto variable = std::make_shared<PyRandomVariable>();
    variable->kind = static_cast<PyRandomVariable::Kind>(kind);
    variable->name = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
    if (!variable->name) {
        PyErr_Clear();
        error.error("Invalid random variable name: not UTF-8 text.");
        return nullptr;
    }
    if (!PyRandomVariable::valid_spec(variable->kind, spec.get())) {
        error.error(std::string("Invalid value specification of a ") + kind_names[kind] + " random variable.");
        return nullptr;
    }
    // A fixed variable's value and specification are the same object. The copy must come before
    // the move below, which empties spec.
    if (variable->kind == PyRandomVariable::fixed) variable->value = spec;
    variable->value_spec = std::move(spec);
    return variable;
}

// Multiplies through Python's number protocol, so `value` need not be a float. Gives a new
// reference, or null with a Python exception.
PyObject* float_times(double factor, PyObject* value) {
    PyRef number = PyRef::steal(PyFloat_FromDouble(factor));
    return number ? PyNumber_Multiply(number.get(), value) : nullptr;
}

RegisterPrototype random_variable_prototype(
    [] { zelk::config.random_variable_prototype = std::make_shared<PyRandomVariable>(); });

}  // namespace

PyRandomVariable::~PyRandomVariable() { drop_references(name, value_spec, value); }

const char* PyRandomVariable::kind_name(Kind kind) { return kind_names[kind]; }

// Only the shape is checked, not the types of the tuple's items: an unsuitable item shows up as a
// Python exception from the arithmetic in set_by_cdf. A fixed variable accepts any object, None
// included.
bool PyRandomVariable::valid_spec(Kind kind, PyObject* spec) {
    if (!spec) return false;
    switch (kind) {
        case fixed: return true;
        case normal:
        case uniform: return PyTuple_Check(spec) && PyTuple_GET_SIZE(spec) == 2;
        case discrete: return PyTuple_Check(spec) && PyTuple_GET_SIZE(spec) > 0;
    }
    return false;
}

int PyRandomVariable::set_value(double mean, double stdev) {
    PyRef first = PyRef::steal(PyFloat_FromDouble(mean));
    if (!first) return -1;
    if (stdev == 0) {
        kind = fixed;
        value_spec = first;
        value = first;
        return 0;
    }
    PyRef second = PyRef::steal(PyFloat_FromDouble(stdev));
    PyRef pair = second ? PyRef::steal(PyTuple_Pack(2, first.get(), second.get())) : PyRef();
    // Members change only after every allocation has succeeded, so a failure leaves the variable
    // as it was.
    if (!pair) return -1;
    kind = normal;
    value_spec = std::move(pair);
    // The old value belonged to the previous specification; there is none until set_by_cdf
    // succeeds.
    value.reset();
    return 0;
}

PyObject* PyRandomVariable::set_by_cdf(double x) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(x >= 0 && x <= 1)) {
        PyErr_SetString(PyExc_ValueError, "CDF value out of range 0 - 1.");
        return nullptr;
    }
    if (!valid_spec(kind, value_spec.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Random variable is not initialized.");
        return nullptr;
    }
    PyObject* spec = value_spec.get();
    PyRef result;
    switch (kind) {
        case fixed: result = value_spec; break;
        case normal: {
            // The normal quantile is infinite at 0 and 1, so the ends are pulled in slightly to
            // keep the result finite.
            const double p = std::clamp(x, 1e-16, 0.9999999999999999);
            PyRef scaled = PyRef::steal(float_times(normal_quantile(p), PyTuple_GET_ITEM(spec, 1)));
            if (scaled) result = PyRef::steal(PyNumber_Add(PyTuple_GET_ITEM(spec, 0), scaled.get()));
            break;
        }
        case uniform: {
            // Linear interpolation between the bounds: for (2, 6) and x = 0.25, 0.75 * 2 + 0.25 *
            // 6 = 3.
            PyRef low = PyRef::steal(float_times(1 - x, PyTuple_GET_ITEM(spec, 0)));
            PyRef high = low ? PyRef::steal(float_times(x, PyTuple_GET_ITEM(spec, 1))) : PyRef();
            if (high) result = PyRef::steal(PyNumber_Add(low.get(), high.get()));
            break;
        }
        case discrete: {
            const Py_ssize_t m = PyTuple_GET_SIZE(spec);
            // Splits 0 to 1 into m equal steps: with 4 values, x = 0.6 gives floor(2.4) = 2, the
            // third value. At x = 1 the floor is 4, which the minimum brings back to the last
            // index, 3.
            const auto index = std::min(static_cast<Py_ssize_t>(std::floor(static_cast<double>(m) * x)), m - 1);
            result = PyRef::borrow(PyTuple_GET_ITEM(spec, index));
            break;
        }
    }
    if (!result) return nullptr;
    // Reached only on success, so a failed calculation keeps the earlier value. The variable keeps
    // one reference and the caller receives another.
    value = result;
    return result.release();
}

int PyRandomVariable::equal(const PyRandomVariable& other) const {
    if (this == &other) return 1;
    if (kind != other.kind) return 0;
    // Two distinct variables that both lack a name or a specification are unequal, not equal. The
    // current value and the parent play no part in the comparison.
    if (!name || !other.name || !value_spec || !other.value_spec) return 0;
    int same = PyObject_RichCompareBool(name.get(), other.name.get(), Py_EQ);
    if (same <= 0) return same;
    return PyObject_RichCompareBool(value_spec.get(), other.value_spec.get(), Py_EQ);
}

bool PyRandomVariable::write_qlf_data(std::ostream& out, QlfStream& stream, ErrorHandler& error) const {
    // Must come before GilScope, since the GIL cannot be acquired once the interpreter has
    // finished.
    if (interpreter_gone("Random variables", error)) return false;
    GilScope gil;
    std::string text;
    if (!writable_name(*this, text, error)) return false;
    // Kind, name, specification: read_qlf_data depends on this order. The checks above run first,
    // so a variable that fails them writes no bytes.
    write_u8(out, kind);
    write_string(out, text);
    return native_value_write_qlf(value_spec.get(), out, stream, error);
}

std::shared_ptr<zelk::RandomVariable> PyRandomVariable::read_qlf_data(QlfStream& stream, ErrorHandler& error) const {
    if (interpreter_gone("Random variables", error)) return nullptr;
    const int kind_read = stream.read_u8();
    std::string text = stream.read_string();
    // One check covers both reads above, before their results are used or the specification is
    // decoded.
    if (!stream.good()) {
        error.error(qlf_record_error_message(static_cast<uint8_t>(TypeId::RandomVariable)));
        return nullptr;
    }
    GilScope gil;
    PyRef spec = native_value_read_qlf(stream, error);
    if (!spec) return nullptr;
    return build(kind_read, text, std::move(spec), error);
}

bool PyRandomVariable::write_json_data(nlohmann::json& json, Store& store, ErrorHandler& error) const {
    if (interpreter_gone("Random variables", error)) return false;
    GilScope gil;
    std::string text;
    if (!writable_name(*this, text, error)) return false;
    JsonTree spec;
    if (!native_value_write_json(value_spec.get(), spec, store, error)) return false;
    JsonTree out = nlohmann::json::object();
    json_set(out, "name", std::move(text));
    json_set(out, "variant", kind_names[kind]);
    json_set(out, "value_spec", std::move(spec));
    // The record is built aside and swapped in last, so a failure leaves the caller's `json`
    // unchanged.
    json.swap(out);
    return true;
}

std::shared_ptr<zelk::RandomVariable> PyRandomVariable::read_json_data(const nlohmann::json& json, Store& store,
                                                                       ErrorHandler& error) const {
    if (interpreter_gone("Random variables", error)) return nullptr;
    // A missing key or a non-string value here throws a JSON exception instead of going through
    // `error`.
    const auto& variant = json.at("variant").get_ref<const std::string&>();
    const auto& text = json.at("name").get_ref<const std::string&>();
    const nlohmann::json& spec_json = json.at("value_spec");
    int kind_read = -1;
    // Names must match exactly, including case: "Normal" gives 1, while "normal" leaves -1 and is
    // refused below.
    for (int k = 0; k <= discrete; ++k)
        if (variant == kind_names[k]) kind_read = k;
    if (kind_read < 0) {
        error.error("Invalid random variable variant '" + variant + "'.");
        return nullptr;
    }
    GilScope gil;
    PyRef spec = native_value_read_json(spec_json, store, error);
    if (!spec) return nullptr;
    return build(kind_read, text, std::move(spec), error);
}

}  // namespace zelk::python
