#pragma once
#include <complex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "object/PyRef.hpp"

namespace zelk::python {

// Argument converters shared by the bindings. Unless a result says otherwise,
// callers detect failure by a pending Python error. Messages take the argument
// name where they show '%s'.

// config.default_kwargs[group][name] when that group entry is a dict holding
// `name`, else config.default_kwargs[name]. New reference, or null: with a
// RuntimeError when `required`, with no error otherwise. `group` may be null.
PyObject* config_default_kwarg(const char* name, const char* group, bool required);

// zelphane._config.get_setting(name) (None when unset); new reference or null.
PyObject* config_get_setting(const char* name);

// Setter guard: true with TypeError "Cannot delete the '<name>' attribute."
// when the attribute is being deleted (no value).
bool reject_delete(PyObject* value, const char* name);

// A non-empty dict (subclasses accepted): a new reference to it. An empty dict:
// null with no error. Anything else: null with TypeError.
PyObject* dict_from_setter_value(PyObject* value, const char* name);

// The memo argument of __deepcopy__: a new dict for None or absence, the given
// dict otherwise (new reference); TypeError for any other value.
PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs);

// copy.deepcopy(object[, memo]); `memo` may be null, else it must be a dict.
PyObject* call_deepcopy(PyObject* object, PyObject* memo);

// JSON value as a Python object: dicts, lists, str, bool, int, float, None.
PyObject* json_to_python(const nlohmann::json& value);

// dict[key] = value, taking over the new reference `value` (null: the
// failure of making it is kept).
bool set_owned_item(PyObject* dict, const char* key, PyObject* value);

// After a failed conversion: whether its error rules out reading the value in
// another form, because the value is too large to be held (MemoryError, or
// the ValueError of reserve_items).
bool conversion_is_final();

// The items of a sequence argument for the PySequence_Fast accessors (an
// exact tuple itself, a list's items in a new tuple, any other iterable's
// items in a new list), or null with TypeError `message`: the failure of a
// value that cannot be iterated becomes its cause, other exceptions pass (see
// raise_conversion_error). A list given is copied because converting its
// items may run Python code that changes it. With `accepted` false the value
// is refused unread (a string where text is no sequence).
PyRef fast_sequence(PyObject* value, const char* message, bool accepted = true);

// A 1-D NumPy array or a sequence of numbers as complex values. None or null:
// an empty vector, or TypeError when `required`. On error the vector holds the
// items read so far.
std::vector<std::complex<double>> complex_vector_from_object(PyObject* object, const char* name, bool required);

// A 1-D NumPy array of booleans, integers or floats, or a sequence of real
// numbers, as doubles. None or null: an empty vector, or TypeError when
// `required`. Complex items are refused rather than truncated, so callers can
// fall back to complex_vector_from_object.
std::vector<double> parse_double_vector(PyObject* object, const char* name, bool required);

// A number (not a NumPy array) as a vector of that one value, anything else
// as parse_double_vector reads it. A number that is not real raises
// RuntimeError "Unable to get value from '<name>'.". None or null: an empty
// vector, or TypeError when `required`.
std::vector<double> double_vector_from_object(PyObject* object, const char* name, bool required);

}  // namespace zelk::python
