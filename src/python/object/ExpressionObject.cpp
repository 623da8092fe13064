/*
 * Makes the core's Expression a Python type that is built from names and formulas, called like a
 * function and read back through getters. Construction collects the parameter names, adds the
 * items as entries, compiles them, and only then installs the core in the object; a call fills one
 * value per parameter, evaluates, and returns a float or an array. This rests on one layout: the
 * first parameter_count entries are the parameters, and the dependent ones follow in the order
 * they were added. For use from C++, expression_to_python wraps a core in an object and
 * expression_from_object appends a Python value to a core.
 */
#include "object/ExpressionObject.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "object/CoreCall.hpp"
#include "object/EntryGuard.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Expression;

namespace {

// offsetof is only sure to work on a standard-layout type, and prepare_expression uses it to tell
// Python where the vectorcall pointer lies.
static_assert(std::is_standard_layout_v<ExpressionObject>, "the call entry offset must be well defined");

ExpressionObject* as_expression_object(PyObject* self) { return reinterpret_cast<ExpressionObject*>(self); }

PyObject* expression_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

PyObject* expression_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = core_new<Expression>(type, args, kwargs);
    // The pointer is a field of each object, so it is set here, where both Python's construction
    // and expression_to_python pass; without it the object could not be called. It lies outside
    // the type's tables, hence the explicit guarded form.
    if (self) as_expression_object(self)->vectorcall = guarded_entry<expression_vectorcall>;
    return self;
}

// UTF-8 text of a str; false with the codec's error (lone surrogates).
bool utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    // Copied with its length, so embedded null characters are kept and the text no longer depends
    // on the str object.
    out.assign(data, static_cast<size_t>(size));
    return true;
}

bool parameter_names_from_python(PyObject* parameter, std::vector<std::string>& names) {
    // A str is itself a sequence, so it is tested first; otherwise "uv" would give two parameters,
    // u and v, instead of one.
    if (PyUnicode_Check(parameter)) {
        names.emplace_back();
        return utf8_of(parameter, names.back());
    }
    if (!PySequence_Check(parameter)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'parameter' must be a string or sequence of strings.");
        return false;
    }
    Py_ssize_t count = PySequence_Size(parameter);
    // A negative count means that the sequence's own length method failed, with its error pending.
    if (count < 0 || !reserve_items(names, count, "parameter")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The count was read once, but fetching an item may run Python code. A sequence that has
        // shrunk since fails here with its own IndexError.
        PyRef item = PyRef::steal(PySequence_GetItem(parameter, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "Item 'parameter[%zd]' is not a string.", i);
            return false;
        }
        names.emplace_back();
        if (!utf8_of(item.get(), names.back())) return false;
    }
    return true;
}

// Unnamed entries are numbered by their position among the dependent entries,
// so names stay unique whatever mix of named and unnamed items is given.
std::string automatic_name(const Expression& expression) {
    // The parameters are entries too, so they are subtracted. With the parameter u and the entries
    // a and b already added, there are 3 entries and 1 parameter, and the next item is called
    // unnamed_2.
    return "unnamed_" + std::to_string(expression.entries.size() - expression.parameter_count);
}

// Adds one item as one dependent entry: a bare string gets an automatic name, a tuple brings its
// own. On failure nothing is added and a Python error is pending.
bool expression_add_item(Expression& expression, PyObject* item) {
    std::string text;
    if (PyUnicode_Check(item)) {
        if (!utf8_of(item, text)) return false;
        expression.add_expression(automatic_name(expression), std::move(text));
        return true;
    }
    // Only a real tuple of two passes; a list of two inside the item list is refused, not read as
    // a pair.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those.");
        return false;
    }
    PyObject* name_object = PyTuple_GET_ITEM(item, 0);
    PyObject* value_object = PyTuple_GET_ITEM(item, 1);
    std::string name;
    if (!PyUnicode_Check(name_object)) {
        PyErr_SetString(PyExc_TypeError, "Expression tuples must contain a name string as first item.");
        return false;
    }
    if (!utf8_of(name_object, name)) return false;
    if (PyUnicode_Check(value_object)) {
        if (!utf8_of(value_object, text)) return false;
        expression.add_expression(std::move(name), std::move(text));
        return true;
    }
    double value = PyFloat_AsDouble(value_object);
    // -1.0 is also a valid constant, so only a pending error tells a failure from the value.
    if (value == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError,
                               "Expression tuples must contain an expression string or float value as second item.");
        return false;
    }
    // The empty text marks the entry as a constant; expression_get_expressions relies on it to
    // return the number rather than a string.
    expression.add_expression(std::move(name), std::string(), value);
    return true;
}

// Builds a complete new core beside the object and installs it as the last step, so a failure on
// the way leaves whatever core the object held in place.
int expression_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"parameter", "expression", nullptr};
    PyObject* parameter = nullptr;
    PyObject* items = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Expression", const_cast<char**>(keywords), &parameter,
                                     &items))
        return -1;
    std::vector<std::string> names;
    if (!guarded([&] { return parameter_names_from_python(parameter, names); })) return -1;
    std::shared_ptr<Expression> expression;
    // The step below returns nothing, so guarded reports only exceptions thrown in it; this flag
    // carries the failure of an item and also ends the loop.
    bool added = true;
    if (!guarded([&] {
            expression = std::make_shared<Expression>(names);
            if (PyList_Check(items)) {
                // Items are read by index each time: adding may run Python code
                // (float conversion) that changes the list.
                for (Py_ssize_t i = 0; added && i < PyList_GET_SIZE(items); ++i) {
                    // Held for the whole conversion, since Python code run by it may remove the
                    // item from the list.
                    PyRef item = PyRef::borrow(PyList_GET_ITEM(items, i));
                    added = expression_add_item(*expression, item.get());
                }
            } else {
                added = expression_add_item(*expression, items);
            }
        }) ||
        !added)
        return -1;
    // Compilation needs all entries in place, and a formula that is in error must stop the
    // construction before the core is installed.
    if (!run_core([&](ErrorHandler& error) { expression->compile(error); })) return -1;
    install_core<Expression>(self, std::move(expression));
    return 0;
}

// Called with positional values first in args and keyword values right after them, their names
// being in kwnames. Each value goes to the slot of its parameter's entry index, whichever way it
// was given.
PyObject* expression_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto expression = core_of<Expression>(self);
    if (!expression) return nullptr;
    const size_t parameters = static_cast<size_t>(expression->parameter_count);
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (static_cast<size_t>(positional) > parameters) {
        PyErr_Format(PyExc_RuntimeError, "Expression has only %zu parameters, but %zd arguments were provided.",
                     parameters, positional);
        return nullptr;
    }
    std::vector<double> values;
    // Marks the slots already filled: the default 0.0 could not be told from a 0 passed by the
    // caller.
    std::vector<char> given;
    if (!guarded([&] {
            values.assign(parameters, 0.0);
            given.assign(parameters, 0);
        }))
        return nullptr;
    for (Py_ssize_t i = 0; i < positional; ++i) {
        values[i] = PyFloat_AsDouble(args[i]);
        // The error of the float conversion is passed on as it is, unlike that of a keyword value,
        // which gets a message of its own.
        if (values[i] == -1.0 && PyErr_Occurred()) return nullptr;
        given[i] = 1;
    }
    const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        Py_ssize_t size = 0;
        const char* key = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, k), &size);
        if (!key) return nullptr;
        std::string_view keyword(key, static_cast<size_t>(size));
        // The search stops at the parameter count, so the name of a dependent expression is not
        // accepted as a keyword. For polar(1, y=-1) with the parameters x and y, it ends at index
        // 1.
        size_t index = 0;
        while (index < parameters && expression->entries[index].name != keyword) ++index;
        if (index == parameters) {
            PyErr_Format(PyExc_KeyError, "'%s' is not a valid parameter name.", key);
            return nullptr;
        }
        // Catches a parameter given both ways, as in polar(1, x=2), where the positional 1 has
        // already filled slot 0.
        if (given[index]) {
            PyErr_Format(PyExc_KeyError, "Parameter '%s' is already set.", key);
            return nullptr;
        }
        // Keyword values follow the positional ones: in polar(1, y=-1) the value of y is args[1 +
        // 0].
        double value = PyFloat_AsDouble(args[positional + k]);
        if (value == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_TypeError, "Keyword argument values must be floats.");
            return nullptr;
        }
        values[index] = value;
        given[index] = 1;
    }
    // Evaluation leaves its results in the expression, from where they are copied out in the same
    // guarded step.
    std::vector<double> results;
    if (!guarded([&] {
            expression->evaluate_values(values.data(), values.size());
            results = expression->expression_values();
        }))
        return nullptr;
    // One expression gives a plain float, as "2 * u" called with 1.5 gives 3.0; three give an
    // array of length 3.
    if (results.size() == 1) return PyFloat_FromDouble(results[0]);
    // Without expressions the result is an empty array rather than a float.
    npy_intp size = static_cast<npy_intp>(results.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    std::copy(results.begin(), results.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* expression_get_parameters(PyObject* self, void*) {
    const auto expression = core_of<Expression>(self);
    if (!expression) return nullptr;
    const size_t parameters = static_cast<size_t>(expression->parameter_count);
    // The list starts with null slots. Returning early is fine, as releasing a list skips the
    // slots not yet filled.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(parameters)));
    if (!list) return nullptr;
    for (size_t i = 0; i < parameters; ++i) {
        PyObject* name = utf8_to_python(expression->entries[i].name);
        if (!name) return nullptr;
        // Takes over the reference to the name, so it is not released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
}

PyObject* expression_get_expressions(PyObject* self, void*) {
    const auto expression = core_of<Expression>(self);
    if (!expression) return nullptr;
    // Dependent entries start right after the parameters: with 4 entries and 1 parameter, the loop
    // reads entries 1 to 3.
    const size_t first = static_cast<size_t>(expression->parameter_count);
    const size_t count = expression->entries.size() - first;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        const auto& entry = expression->entries[first + i];
        PyRef name = PyRef::steal(utf8_to_python(entry.name));
        // Gives back the form the constructor takes: ("a", 2) reads as ("a", 2.0), and ("b", "u^(a
        // - 1)") keeps its text.
        PyRef value = PyRef::steal(entry.text.empty() ? PyFloat_FromDouble(entry.value) : utf8_to_python(entry.text));
        if (!name || !value) return nullptr;
        // PyTuple_Pack takes references of its own, so name and value still release theirs.
        PyObject* pair = PyTuple_Pack(2, name.get(), value.get());
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* expression_copy(PyObject* self, PyObject*) {
    const auto expression = core_of<Expression>(self);
    if (!expression) return nullptr;
    std::shared_ptr<Expression> copy;
    // The copy allocates and may throw, hence the guard; the new core then gets its object from
    // expression_to_python.
    if (!guarded([&] { copy = std::make_shared<Expression>(*expression); })) return nullptr;
    return expression_to_python(copy);
}

// The memo is not needed: an expression owns nothing shared.
PyObject* expression_deepcopy(PyObject* self, PyObject*, PyObject*) { return expression_copy(self, nullptr); }

// A named function, because the equality is passed to core_type_spec as a template argument.
bool expression_equal(const Expression& a, const Expression& b) { return a == b; }

constexpr const char* expression_doc =
    "Expression(parameter, expression)\n--\n\n"
    "Numerical parametric expression object.\n\n"
    "Args:\n"
    "    parameter (str | Sequence[str]): Name of the independent parameter,\n"
    "      or a sequence of names for several parameters.\n"
    "    expression (str | tuple[str, str | float] | list): An expression\n"
    "      string, a tuple with a name and an expression string or constant\n"
    "      value, or a list of those. Unnamed expressions are called\n"
    "      ``unnamed_<k>``, k being the expression's index in the list.\n\n"
    "Calling the object with values for the parameters (positional or by\n"
    "name; missing ones are 0) evaluates every expression in order and returns\n"
    "the value of the only expression as a float, or the values of all\n"
    "expressions as an array. Each expression may use the parameters and the\n"
    "names of the expressions before it.\n\n"
    "The expressions can use the constants ``e`` and ``pi``; the operators\n"
    "``+``, ``-``, ``*``, ``/``, ``%`` and ``^`` (exponent); and the functions\n"
    "``abs``, ``acos``, ``and``, ``asin``, ``atan2``, ``atan``, ``ceil``,\n"
    "``cos``, ``cosh``, ``exp``, ``floor``, ``if``, ``ln``, ``log`` (same as\n"
    "``ln``), ``log10``, ``max``, ``min``, ``or``, ``pow``, ``sin``, ``sinh``,\n"
    "``sqrt``, ``tan`` and ``tanh``. ``max`` and ``min`` take exactly two\n"
    "arguments; ``if(a, b, c)`` is b when a > 0, else c; ``and(a, b)`` is b\n"
    "when a > 0, else a; ``or(a, b)`` is a when a > 0, else b.\n\n"
    "Examples:\n"
    "    >>> expr = Expression(\"u\", \"2 * u\")\n"
    "    >>> expr(1.5)\n"
    "    3.0\n\n"
    "    >>> expr = Expression(\"u\", [(\"a\", 2), (\"b\", \"u^(a - 1)\"), \"a * b\"])\n"
    "    >>> expr(3)\n"
    "    array([2., 3., 6.])\n\n"
    "    >>> polar = Expression([\"x\", \"y\"], [\"sqrt(x^2 + y^2)\", \"atan2(y, x)\"])\n"
    "    >>> radius, angle = polar(1, -1)";

int prepare_expression() {
    CoreTypeSpec spec = core_type_spec<Expression, expression_equal>("zelphane.Expression", expression_doc,
                                                                     expression_init);
    // The object carries the vectorcall pointer, so the size must be that of the whole struct for
    // every instance to have room for it.
    spec.basicsize = static_cast<Py_ssize_t>(sizeof(ExpressionObject));
    spec.new_function = expression_new;
    spec.methods = {
        {"copy", expression_copy, METH_NOARGS,
         "copy(self)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    New copy."},
        {"__copy__", expression_copy, METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    New copy."},
        {"__deepcopy__", method_cast(expression_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    New copy."},
    };
    spec.getset = {
        {"parameters", expression_get_parameters, nullptr, "list[str]: Object parameters as a list (read only).",
         nullptr},
        {"expressions", expression_get_expressions, nullptr,
         "list[tuple[str, str | float]]: Object expressions as a list (read only).", nullptr},
        properties_getset<Expression>(),
        id_getset<Expression>(),
    };
    fill_core_type(expression_type, std::move(spec));
    // Set after fill_core_type has filled the type. The flag promises a valid offset, and
    // PyVectorcall_Call sends calls made through tp_call to the same pointer, so both paths run
    // expression_vectorcall.
    expression_type.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    expression_type.tp_vectorcall_offset = offsetof(ExpressionObject, vectorcall);
    expression_type.tp_call = PyVectorcall_Call;
    return 0;
}

// Constructed during static initialization; it hands over the address of the type and
// prepare_expression, which fills the type in when called.
RegisterType register_expression(core_binding<Expression, expression_to_python>(&expression_type, "Expression",
                                                                                prepare_expression,
                                                                                TypeId::Expression));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the head is set here; the other fields stay zero until prepare_expression fills them.
PyTypeObject expression_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Returns a new reference. A core that already has a Python object gives that same object again,
// so identity is kept across calls.
PyObject* expression_to_python(const std::shared_ptr<Expression>& expression) {
    if (!expression) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return nullptr;
    }
    if (auto bound = static_cast<PyObject*>(expression->python_object())) return Py_NewRef(bound);
    // Goes through expression_new so that the vectorcall pointer is set; __init__ does not run,
    // and the existing core is installed directly.
    PyObject* self = expression_new(&expression_type, nullptr, nullptr);
    if (self) install_core<Expression>(self, expression);
    return self;
}

// Appends to target what value stands for: the entries of an Expression, a formula string or a
// constant. None, or no value, is accepted unless required and leaves target as it was. False
// means that a Python error is pending.
bool expression_from_object(Expression& target, PyObject* value, const char* name, bool required) {
    if (!value || value == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    if (PyObject_TypeCheck(value, &expression_type)) {
        const auto source = core_of<Expression>(value);
        if (!source) return false;
        return guarded([&] {
            // The count is copied along with the entries, parameters first, so that the same
            // leading entries are parameters in target.
            target.parameter_count = source->parameter_count;
            for (const ExpressionEntry& entry : source->entries) target.add_expression(entry.name, entry.text, entry.value);
            // What compile reports goes to a local handler and is dropped, so this branch fails
            // only when something throws.
            ErrorHandler unreported;
            target.compile(unreported);
        });
    }
    if (PyUnicode_Check(value)) {
        std::string text;
        if (!utf8_of(value, text)) return false;
        // The name is taken from target before the entry is added: unnamed_0 for a target with no
        // entries and no parameters. The text is not compiled here, so an error in it does not
        // show in the result.
        return guarded([&] { target.add_expression(automatic_name(target), std::move(text)); });
    }
    double number = PyFloat_AsDouble(value);
    // The conversion's own error stays pending, which lets a caller replace it with a message
    // naming the argument.
    if (number == -1.0 && PyErr_Occurred()) return false;
    return guarded([&] { target.add_expression(automatic_name(target), std::string(), number); });
}

}  // namespace zelk::python
