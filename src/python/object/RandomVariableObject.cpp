/*
 * Provides the Python type for a parameter varied by Monte Carlo runs. Its __init__ reduces the
 * ways of giving a value to one kind and one value specification, held in a PyRandomVariable that
 * is installed in the Python object as the last step. The methods and getters reach that core
 * object through variable_of, which raises when __init__ never ran. Both copy methods end in
 * copy_with, which makes a new core object and its Python object. A static registration adds the
 * type's binding, and the prepare function named there fills the type's slots before it is
 * readied.
 */
#include "object/RandomVariableObject.hpp"

#include <cmath>

#include "component/ModelObject.hpp"
#include "files/StoreFunctions.hpp"
#include "object/Converters.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/PyRandomVariable.hpp"
#include "object/Registry.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

constexpr const char* parent_message = "Argument 'parent' must be None, or a Component, Technology, or Model instance.";

// The bridge of an initialised variable, or null with RuntimeError.
std::shared_ptr<PyRandomVariable> variable_of(PyObject* self) {
    // The cast gives null both for an object without a core and for a core that is not a
    // PyRandomVariable.
    auto variable = std::dynamic_pointer_cast<PyRandomVariable>(core_of<zelk::RandomVariable>(self).owner());
    if (!variable && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
    return variable;
}

// The core object of a parent: a Component, Technology or Model instance.
// Null with TypeError for anything else, and with RuntimeError for one of
// them whose __init__ never ran.
std::shared_ptr<BaseType> parent_core(PyObject* parent) {
    // The types are found through the registry at call time, so this code needs none of their type
    // objects; a binding without a type or a conversion is passed over.
    for (TypeId type : {TypeId::Component, TypeId::Technology, TypeId::Model}) {
        const TypeBinding* binding = find_core_binding(static_cast<uint8_t>(type));
        if (!binding || !binding->type || !binding->from_python || !PyObject_TypeCheck(parent, binding->type))
            continue;
        // from_python returns empty without setting an error, so the error for an uninitialised
        // parent has to be set here.
        if (auto core = binding->from_python(parent)) return core;
        PyErr_SetString(PyExc_RuntimeError,
                        type == TypeId::Model ? model_parametric_not_initialized_message : uninitialized_message);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, parent_message);
    return nullptr;
}

// A sequence argument as a tuple; null with TypeError `message` when it is
// not a sequence.
PyRef tuple_of(PyObject* value, const char* message) {
    // A set or a generator has no item access by index and is refused here, before anything is
    // consumed from it.
    if (!PySequence_Check(value) || PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return {};
    }
    return sequence_tuple(value);
}

// Arguments are checked before the core object is made, and that object is installed only at the
// end, so a failing call leaves whatever `self` held before. The choice of kind decides the shape
// of value_spec: the bare object for fixed, a (mean, stdev) tuple for normal, a pair of bounds for
// uniform and the tuple of items for discrete. The repr relies on these shapes.
int random_variable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "parent", "value", "stdev", "values", "value_range", nullptr};
    PyObject *name = nullptr, *parent = nullptr, *value = nullptr, *stdev = nullptr, *values = nullptr,
             *value_range = nullptr;
    // `name` and `parent` may be positional; the arguments after the $ are keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOO:RandomVariable", const_cast<char**>(keywords), &name,
                                     &parent, &value, &stdev, &values, &value_range))
        return -1;
    // An explicit None is the same as leaving an argument out.
    for (PyObject** argument : {&parent, &value, &stdev, &values, &value_range})
        if (*argument == Py_None) *argument = nullptr;

    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'name' must be a string.");
        return -1;
    }
    std::shared_ptr<BaseType> parent_object;
    // The local shared pointer keeps the parent's core object alive through the rest of the call,
    // as the variable does not own its parent.
    if (parent && !(parent_object = parent_core(parent))) return -1;
    // Counts which arguments are present, not whether they are true: value=0 counts as one, and
    // value=1 with values=[1, 2] gives 2 and is refused below.
    const int given = (value ? 1 : 0) + (values ? 1 : 0) + (value_range ? 1 : 0);
    if (given == 0) {
        PyErr_SetString(PyExc_TypeError, "One of 'value', 'values', or 'value_range' must be specified.");
        return -1;
    }
    if (given > 1) {
        PyErr_SetString(PyExc_TypeError, "Only one of 'value', 'values', or 'value_range' can be specified.");
        return -1;
    }
    // A `stdev` on its own has already failed with given == 0, so this catches it beside `values`
    // or `value_range`.
    if (stdev && !value) {
        PyErr_SetString(PyExc_TypeError, "Argument 'stdev' can only be specified with 'value'.");
        return -1;
    }

    auto variable = std::make_shared<PyRandomVariable>();
    variable->name = PyRef::borrow(name);
    variable->parent = parent_object;
    if (value) {
        double deviation = 0;
        if (stdev) {
            deviation = PyFloat_AsDouble(stdev);
            // PyFloat_AsDouble returns -1 for a failure and for a real -1, so the error state
            // decides. A real stdev=-1 goes on to the range check and gets the ValueError.
            if (deviation == -1 && PyErr_Occurred()) {
                raise_conversion_error(PyExc_TypeError, "Argument 'stdev' must be a number.");
                return -1;
            }
            // Refuses NaN and infinity as well as negative numbers.
            if (!(std::isfinite(deviation) && deviation >= 0)) {
                PyErr_SetString(PyExc_ValueError, "Argument 'stdev' must be a finite, non-negative number.");
                return -1;
            }
        }
        // A `stdev` that is left out, None or 0 arrives here as 0. So value=0.5 alone is fixed,
        // while value=0.5 with stdev=0.01 is normal with the specification (0.5, 0.01).
        if (deviation == 0) {
            variable->kind = PyRandomVariable::fixed;
            variable->value_spec = PyRef::borrow(value);
            // A fixed variable has its current value at once; the other kinds leave it empty, so
            // `value` reads as None until one is set.
            variable->value = variable->value_spec;
        } else {
            variable->kind = PyRandomVariable::normal;
            // Packs the caller's own objects rather than the converted double, so the repr shows
            // them as they were given.
            variable->value_spec = PyRef::steal(PyTuple_Pack(2, value, stdev));
            if (!variable->value_spec) return -1;
        }
    } else if (value_range) {
        constexpr const char* message = "'value_range' must be a sequence with length 2.";
        // Working on a tuple means that later changes to a list the caller passed do not reach the
        // variable.
        PyRef range = tuple_of(value_range, message);
        if (!range) return -1;
        if (PyTuple_GET_SIZE(range.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, message);
            return -1;
        }
        variable->kind = PyRandomVariable::uniform;
        variable->value_spec = std::move(range);
    } else {
        constexpr const char* message = "'values' must be a sequence with length greater than 0.";
        PyRef items = tuple_of(values, message);
        if (!items) return -1;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        if (count == 0) {
            PyErr_SetString(PyExc_ValueError, message);
            return -1;
        }
        // One item leaves nothing to choose: values=[7] becomes the same as value=7, and its repr
        // shows it that way.
        if (count == 1) {
            variable->kind = PyRandomVariable::fixed;
            // The item is only lent by the tuple, which is released at the end of this block, so
            // the variable takes its own reference.
            variable->value_spec = PyRef::borrow(PyTuple_GET_ITEM(items.get(), 0));
            variable->value = variable->value_spec;
        } else {
            variable->kind = PyRandomVariable::discrete;
            variable->value_spec = std::move(items);
        }
    }
    install_core<zelk::RandomVariable>(self, std::move(variable));
    return 0;
}

PyObject* random_variable_set_by_cdf(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", nullptr};
    double x = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d:set_by_cdf", const_cast<char**>(keywords), &x)) return nullptr;
    // This shared pointer keeps the core object alive during the call, even if Python code run by
    // it calls __init__ again and replaces the core. The range of x is not checked here; it is
    // passed on as given.
    const auto variable = variable_of(self);
    return variable ? variable->set_by_cdf(x) : nullptr;
}

PyObject* random_variable_get_name(PyObject* self, void*) {
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    return variable->name ? variable->name.new_ref() : Py_NewRef(Py_None);
}

PyObject* random_variable_get_parent(PyObject* self, void*) {
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    // The parent is held weakly, so a variable does not keep it alive; once the parent is gone
    // this reads as None. The locked pointer holds it until the conversion is done.
    auto parent = variable->parent.lock();
    if (!parent) Py_RETURN_NONE;
    return object_to_python(parent);
}

PyObject* random_variable_get_value(PyObject* self, void*) {
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    return variable->value ? variable->value.new_ref() : Py_NewRef(Py_None);
}

PyObject* random_variable_repr(PyObject* self) {
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    // Borrowed pointers, valid because `variable` holds the core object until the text is built.
    PyObject* spec = variable->value_spec.get();
    PyObject* name = variable->name.get();
    // Prints the constructor call for the kind, such as RandomVariable('width', value=0.5,
    // stdev=0.01). Only the normal kind splits its specification; uniform and discrete print the
    // whole tuple, and fixed takes the default branch.
    switch (variable->kind) {
        case PyRandomVariable::normal:
            return PyUnicode_FromFormat("RandomVariable(%R, value=%R, stdev=%R)", name, PyTuple_GET_ITEM(spec, 0),
                                        PyTuple_GET_ITEM(spec, 1));
        case PyRandomVariable::uniform: return PyUnicode_FromFormat("RandomVariable(%R, value_range=%R)", name, spec);
        case PyRandomVariable::discrete: return PyUnicode_FromFormat("RandomVariable(%R, values=%R)", name, spec);
        default: return PyUnicode_FromFormat("RandomVariable(%R, value=%R)", name, spec);
    }
}

PyObject* random_variable_richcompare(PyObject* self, PyObject* other, int op) {
    // NotImplemented lets Python try the other operand's method; for an ordering such as < it ends
    // in a TypeError if that one declines too.
    if ((op != Py_EQ && op != Py_NE) || !is_random_variable(other)) Py_RETURN_NOTIMPLEMENTED;
    int equal = 1;
    // An object equals itself without a look at its contents, so this case needs neither an
    // initialised core nor a comparison of values.
    if (self != other) {
        const auto a = variable_of(self);
        // The second lookup is skipped when the first fails, so the error raised for `self` is the
        // one reported.
        const auto b = a ? variable_of(other) : nullptr;
        if (!b) return nullptr;
        equal = a->equal(*b);
        // A negative result is a comparison that raised; its error goes on to the caller.
        if (equal < 0) return nullptr;
    }
    // Both sides are truth values: for != on unequal variables, false == false gives True.
    return PyBool_FromLong((op == Py_EQ) == (equal == 1));
}

// Consistent with equality: equal variables share name and kind.
Py_hash_t random_variable_hash(PyObject* self) {
    const auto variable = variable_of(self);
    if (!variable) return -1;
    PyRef kind = PyRef::steal(PyLong_FromLong(variable->kind));
    // The value specification stays out of the key because it may hold an unhashable object, such
    // as a list. Variables that differ only there share a hash and are told apart by the equality
    // test.
    PyRef key = kind ? PyRef::steal(PyTuple_Pack(2, variable->name.get(), kind.get())) : PyRef();
    return key ? PyObject_Hash(key.get()) : -1;
}

// A copy with the given value specification and current value; the name and
// the parent are shared.
PyObject* copy_with(const PyRandomVariable& source, PyRef spec, PyRef value, std::shared_ptr<BaseType> parent) {
    // A new core object rather than a shared one, so setting the value of the copy by set_by_cdf
    // leaves the source's current value alone.
    auto copy = std::make_shared<PyRandomVariable>();
    copy->kind = source.kind;
    copy->name = source.name;
    copy->value_spec = std::move(spec);
    copy->value = std::move(value);
    copy->parent = std::move(parent);
    copy->copy_properties(source);
    return get_random_variable_object(copy);
}

PyObject* random_variable_copy(PyObject* self, PyObject*) {
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    // Shares the specification and current value objects with the source. If the parent no longer
    // exists, lock() gives null and the copy has no parent.
    return copy_with(*variable, variable->value_spec, variable->value, variable->parent.lock());
}

// The value specification and the current value are deep-copied under the
// memo; the parent stays, unless it is itself being copied under the same
// memo, when the copy takes the parent's copy.
PyObject* random_variable_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo = PyRef::steal(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    const auto variable = variable_of(self);
    if (!variable) return nullptr;
    // In a fixed variable value_spec and value are the same object. Passing one memo to both
    // deepcopy calls lets the second find the copy made by the first, so the two stay one object
    // in the copy.
    PyRef spec = PyRef::steal(call_deepcopy(variable->value_spec.get(), memo.get()));
    if (!spec) return nullptr;
    PyRef value;
    // A variable whose value has not been set yet keeps an empty value, and nothing is copied for
    // it.
    if (variable->value && !(value = PyRef::steal(call_deepcopy(variable->value.get(), memo.get())))) return nullptr;
    std::shared_ptr<BaseType> parent = variable->parent.lock();
    // The memo is looked up by Python object, so a parent that has none cannot be found there and
    // is kept.
    if (parent && parent->python_object()) {
        // When a component is deep-copied together with its variables, this makes the copied
        // variables refer to the new component instead of the old one. The parent must already be
        // in the memo by now; a parent not found there is not copied from here.
        PyObject* copied = copy_in_memo(memo.get(), static_cast<PyObject*>(parent->python_object()));
        if (copied) {
            const TypeBinding* binding = find_python_binding(copied);
            // If the memo's object has no binding or holds no core object, the original parent is
            // kept.
            if (auto core = binding && binding->from_python ? binding->from_python(copied) : nullptr)
                parent = std::move(core);
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return copy_with(*variable, std::move(spec), std::move(value), std::move(parent));
}

// Python splits this text at the "--" line: the part before it becomes the signature shown by
// inspect and help, the rest the docstring. The first line must therefore start with the type's
// name and keep that separator.
constexpr const char* random_variable_doc =
    "RandomVariable(name, parent=None, *, value=None, stdev=None, values=None, value_range=None)\n--\n\n"
    "Parameter varied by Monte Carlo runs.\n\n"
    "Args:\n"
    "    name (str): Name of the parameter it stands for.\n"
    "    parent (Component | Technology | Model | None): Object whose parameter\n"
    "      it is.\n"
    "    value: Fixed value, or the mean of a normal distribution with 'stdev'.\n"
    "    stdev (float): Standard deviation of the normal distribution.\n"
    "    values (Sequence): Discrete values, equally likely.\n"
    "    value_range (Sequence): Bounds (low, high) of a uniform distribution.\n\n"
    "Exactly one of 'value', 'values' and 'value_range' is given. A 'stdev' of\n"
    "0, or a single item in 'values', makes a fixed value.\n\n"
    "Example:\n"
    "    >>> width = RandomVariable('width', value=0.5, stdev=0.01)\n"
    "    >>> width.set_by_cdf(0.5)\n"
    "    0.5";

// Named in the binding and run before types are readied, which is when the slots, flags and method
// tables have to be complete.
int prepare_random_variable() {
    // The members are given by position, so their order must follow the declaration of
    // CoreTypeSpec.
    CoreTypeSpec spec{"zelphane.monte_carlo.RandomVariable",
                      random_variable_doc,
                      static_cast<Py_ssize_t>(sizeof(RandomVariableObject)),
                      core_new<zelk::RandomVariable>,
                      core_dealloc<zelk::RandomVariable>,
                      random_variable_init,
                      random_variable_repr,
                      random_variable_repr,
                      random_variable_richcompare,
                      {},
                      {}};
    // Functions that take keywords have a third parameter and need method_cast to fit the table's
    // function pointer; __copy__ already has the plain two-parameter form.
    spec.methods = {
        {"set_by_cdf", method_cast(random_variable_set_by_cdf), METH_VARARGS | METH_KEYWORDS,
         "set_by_cdf(self, x)\n--\n\n"
         "Set the value at a cumulative probability of the distribution.\n\n"
         "Args:\n    x (float): Cumulative probability, from 0 to 1.\n\n"
         "Returns:\n    The new value."},
        {"__copy__", random_variable_copy, METH_NOARGS, "__copy__(self)\n--\n\nCopy of this random variable."},
        {"__deepcopy__", method_cast(random_variable_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nDeep copy of this random variable."},
    };
    // The null setters make assignment raise AttributeError. For `name` this also protects the
    // hash, which is built from it: a changed name would lose the variable in a dict or set.
    spec.getset = {
        {"name", random_variable_get_name, nullptr, "str: Name of the variable (read-only).", nullptr},
        {"parent", random_variable_get_parent, nullptr,
         "Component | Technology | Model | None: Object whose parameter it is (read-only).", nullptr},
        {"value", random_variable_get_value, nullptr,
         "Current value: the fixed value, or the last one set (None before that; read-only).", nullptr},
    };
    fill_core_type(random_variable_type, std::move(spec));
    // Allows Python subclasses; or-ing the flag in keeps the flags already set.
    random_variable_type.tp_flags |= Py_TPFLAGS_BASETYPE;
    // A type that defines comparison without a hash slot is made unhashable when it is readied, so
    // the hash has to be set before that.
    random_variable_type.tp_hash = random_variable_hash;
    return 0;
}

TypeBinding random_variable_binding() {
    TypeBinding binding = core_binding<zelk::RandomVariable, get_random_variable_object>(
        &random_variable_type, "RandomVariable", prepare_random_variable, TypeId::RandomVariable);
    // Lists of variables (parametric data) keep them as shared records.
    binding.shared_in_native_values = true;
    return binding;
}

// Its constructor adds the binding during static initialisation, so the type is already listed
// when module initialisation goes through the bindings. Only the address of random_variable_type
// is needed then, not its contents.
RegisterType register_random_variable(random_variable_binding());

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Starts with just the object header and zeroed slots, hence the silenced warning;
// prepare_random_variable fills in the rest.
PyTypeObject random_variable_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Serves both as the binding's conversion to Python and as the last step of copy_with, where the
// fresh core object has no Python object yet.
PyObject* get_random_variable_object(const std::shared_ptr<zelk::RandomVariable>& variable) {
    return core_to_python<zelk::RandomVariable>(&random_variable_type, variable);
}

}  // namespace zelk::python
