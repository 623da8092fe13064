/*
 * Turns the Python arguments of a Monte Carlo run into variables grouped by the object they
 * update. With explicit arguments, collect_variable_arguments has each one read by
 * parse_variable_argument and then filed by place_variable, or passes it to
 * parse_reference_update_spec when it names no variable. Without them, collect_default_variables
 * walks the lists kept by the main objects and files those variables in the same tables. Both fill
 * one CallVariables in place and report failure as false with a Python error set, leaving what was
 * filed before the failure. sampling_order then flattens the filled tables, so it belongs after
 * the collecting step.
 */
#include "circuit/MonteCarloVariables.hpp"

#include "component/ComponentObject.hpp"
#include "component/ModelObject.hpp"
#include "object/PyParametricData.hpp"
#include "object/RandomVariableObject.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

using zelk::Component;
using zelk::Model;
using zelk::Technology;

// A replaced variable keeps the position of the first one: putting w, t and then another w gives
// the entries w (the new one), t. sampling_order walks the entries in this order, so a repeated
// name changes neither the count nor the sequence. The search is linear.
void VariableTable::put(std::string name, VariablePtr variable) {
    for (auto& entry : entries)
        if (entry.first == name) {
            entry.second = std::move(variable);
            return;
        }
    entries.emplace_back(std::move(name), std::move(variable));
}

// Compares shared pointers, not names: two distinct variables of the same name both stay, while
// the same variable given twice is kept once.
void VariableSet::add(const VariablePtr& variable) {
    for (const VariablePtr& item : items)
        if (item == variable) return;
    items.push_back(variable);
}

namespace {

// Raised for an argument that is neither a variable nor a tuple, and for a tuple of the wrong
// length. Wrong item types inside a tuple have messages of their own.
constexpr const char* variable_argument_message =
    "Arguments must be RandomVariable instances or tuples of length 2 or 3 with '(parameter_name, object)', "
    "'(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'.";

// Instances of Python subclasses of the model type count as well.
bool is_model_object(PyObject* object) { return PyObject_TypeCheck(object, &model_type); }

// The bridge behind a RandomVariable instance; null with RuntimeError.
VariablePtr bridge_of_variable(PyObject* object) {
    // The cast gives null both for an empty core and for a core random variable that is not a
    // PyRandomVariable, so both cases end in the same RuntimeError.
    auto variable =
        std::dynamic_pointer_cast<PyRandomVariable>(as_core_object<zelk::RandomVariable>(object)->core);
    if (!variable) PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
    return variable;
}

// The core object of a Component, Technology or Model instance; null with
// RuntimeError for an uninitialised one.
std::shared_ptr<BaseType> parent_core_of(PyObject* object) {
    std::shared_ptr<BaseType> core;
    // Kept for the choice of message at the end, since models have their own text for a missing
    // core.
    const bool model = is_model_object(object);
    if (is_component(object))
        core = as_core_object<Component>(object)->core;
    else if (is_technology(object))
        core = as_core_object<Technology>(object)->core;
    else if (model)
        core = model_object_get_model(object);
    // An object of none of the three kinds would also arrive here with a null core and be reported
    // as uninitialised, so callers check the kind first where the object comes from the user.
    if (!core)
        PyErr_SetString(PyExc_RuntimeError, model ? model_parametric_not_initialized_message : uninitialized_message);
    return core;
}

// The parametric data of a component, technology or model as its Python
// record; null when it has none (or of another kind).
PyParametricData* listed_data_of(BaseType* object) {
    // Points at the member of whichever type matches, so that one cast at the end serves all
    // three. A null object matches none and gives null.
    std::shared_ptr<zelk::ParametricData>* data = nullptr;
    if (auto component = dynamic_cast<Component*>(object))
        data = &component->parametric_data;
    else if (auto technology = dynamic_cast<Technology*>(object))
        data = &technology->parametric_data;
    else if (auto model = dynamic_cast<Model*>(object))
        data = &model->parametric_data;
    // The result is not owned: it stays valid only as long as the object keeps this parametric
    // data.
    return data ? dynamic_cast<PyParametricData*>(data->get()) : nullptr;
}

// Parents `variable` to `parent` unless it already is.
void adopt(PyRandomVariable& variable, const std::shared_ptr<BaseType>& parent) {
    // The parent is a weak reference, so a variable does not keep its component, technology or
    // model alive. One whose former parent is gone locks to null, differs from the new parent and
    // is therefore taken over.
    if (variable.parent.lock() != parent) variable.parent = parent;
}

// Files the variable under its parent's table; a parent of another kind
// files it nowhere.
bool place_variable(const VariablePtr& variable, CallVariables& variables) {
    std::shared_ptr<BaseType> parent = variable->parent.lock();
    // A variable without a living parent counts as success and is filed nowhere.
    if (!parent) return true;
    Py_ssize_t size = 0;
    // A missing name and a name that is not a str both give null text. Only the second leaves a
    // Python error behind, which is why the next test looks for one before setting its own.
    const char* text = variable->name ? PyUnicode_AsUTF8AndSize(variable->name.get(), &size) : nullptr;
    if (!text) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Random variable name must be a string.");
        return false;
    }
    // Built with the explicit size, so a name with an embedded null character is not cut short.
    // The text itself belongs to the Python string, hence the copy.
    std::string name(text, static_cast<size_t>(size));
    if (auto component = std::dynamic_pointer_cast<Component>(parent))
        variables.components.table_of(component).put(std::move(name), variable);
    else if (auto technology = std::dynamic_pointer_cast<Technology>(parent))
        variables.technologies.table_of(technology).put(std::move(name), variable);
    else if (auto model = std::dynamic_pointer_cast<Model>(parent))
        variables.models.table_of(model).put(std::move(name), variable);
    return true;
}

// The first variable named `name` in the object's own list.
VariablePtr find_listed_variable(PyObject* object, BaseType* core, PyObject* name) {
    // Null data gives a null list, which skips the loop and ends in the KeyError below, the same
    // as a list without the name.
    PyParametricData* data = listed_data_of(core);
    // Held, as are its items: comparing names may run Python code that
    // edits or replaces the list.
    PyRef list = data ? data->random_variables : PyRef();
    if (list && PyList_Check(list.get())) {
        // The size is read again on each pass because a comparison may have shortened the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            PyRef item = PyRef::borrow(PyList_GET_ITEM(list.get(), i));
            if (!is_random_variable(item.get())) continue;
            auto variable =
                std::dynamic_pointer_cast<PyRandomVariable>(as_core_object<zelk::RandomVariable>(item.get())->core);
            // Uninitialised or nameless entries are passed over here, whereas
            // collect_default_variables fails on an uninitialised one.
            if (!variable || !variable->name) continue;
            // Gives -1 when the comparison raises. That error is passed on as it is rather than
            // replaced by the KeyError.
            const int equal = PyObject_RichCompareBool(variable->name.get(), name, Py_EQ);
            if (equal < 0) return nullptr;
            if (equal) return variable;
        }
    }
    PyErr_Format(PyExc_KeyError, "%S does not have a random variable '%U'.", object, name);
    return nullptr;
}

}  // namespace

// A variable instance is taken as it is, a three-item tuple creates a new variable, and a two-item
// tuple looks one up in the list of the named object.
VariablePtr parse_variable_argument(PyObject* argument, const MainObjects& main) {
    if (is_random_variable(argument)) {
        VariablePtr variable = bridge_of_variable(argument);
        // A variable without a living parent is attached to the main component. If that component
        // has no core, the variable is still returned but with a Python error pending, so the
        // caller has to test for the error and not just for null.
        if (variable && !variable->parent.lock()) variable->parent = parent_core_of(main.component);
        return variable;
    }
    if (!PyTuple_Check(argument) || PyTuple_GET_SIZE(argument) < 2 || PyTuple_GET_SIZE(argument) > 3) {
        PyErr_SetString(PyExc_TypeError, variable_argument_message);
        return nullptr;
    }
    PyObject* name = PyTuple_GET_ITEM(argument, 0);
    // Returns null with no error set on purpose: collect_variable_arguments reads this combination
    // as the sign of a reference update specification.
    if (!PyUnicode_Check(name)) return nullptr;
    PyObject* object = PyTuple_GET_ITEM(argument, 1);
    if (PyUnicode_Check(object)) {
        // The comparison gives 0 for equal strings. From here on the keyword is replaced by the
        // main object it stands for, so both spellings share the code below.
        if (PyUnicode_CompareWithASCIIString(object, "component") == 0) {
            object = main.component;
        } else if (PyUnicode_CompareWithASCIIString(object, "technology") == 0) {
            object = main.technology;
        } else if (PyUnicode_CompareWithASCIIString(object, "model") == 0) {
            object = main.model;
        } else {
            PyErr_SetString(PyExc_TypeError, "'object' string can only be 'component', 'model', or 'technology'.");
            return nullptr;
        }
    } else if (!is_component(object) && !is_technology(object) && !is_model_object(object)) {
        PyErr_SetString(PyExc_TypeError,
                        "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'.");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(argument) == 3) {
        PyObject* keywords = PyTuple_GET_ITEM(argument, 2);
        if (!PyDict_Check(keywords)) {
            PyErr_SetString(PyExc_TypeError, "'random_variable_kwargs' must be a dictionary.");
            return nullptr;
        }
        // The name and the object become the positional arguments of the RandomVariable
        // constructor and the dictionary its keywords, so bad keywords raise the constructor's own
        // errors.
        PyRef positional = PyRef::steal(PyTuple_Pack(2, name, object));
        if (!positional) return nullptr;
        PyRef made = PyRef::steal(
            PyObject_Call(reinterpret_cast<PyObject*>(&random_variable_type), positional.get(), keywords));
        if (!made) return nullptr;
        // The Python instance may be released on return. The shared pointer handed back keeps the
        // variable itself alive.
        return bridge_of_variable(made.get());
    }
    // Two-item form: the variable must already be in the object's list, and the lookup sets the
    // KeyError if it is not.
    std::shared_ptr<BaseType> core = parent_core_of(object);
    if (!core) return nullptr;
    VariablePtr variable = find_listed_variable(object, core.get(), name);
    if (variable) adopt(*variable, core);
    return variable;
}

// The argument must be a tuple of at least two items, since the item macros check neither type nor
// length. parse_variable_argument has established this by the time collect_variable_arguments
// calls here.
bool parse_reference_update_spec(PyObject* argument, CallVariables& variables) {
    PyObject* ref_spec = PyTuple_GET_ITEM(argument, 0);
    PyObject* updates = PyTuple_GET_ITEM(argument, 1);
    if (!PyTuple_Check(ref_spec) || !PyDict_Check(updates)) {
        PyErr_SetString(PyExc_TypeError,
                        "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary.");
        return false;
    }
    ReferenceUpdateSpec spec;
    spec.ref_spec = ref_spec;
    bool any = false;
    for (size_t k = 0; k < 3; ++k) {
        // Held because reading the sequence below may run Python code that removes it from the
        // dictionary. An absent key is skipped, and keys outside update_keys are ignored.
        PyRef value = PyRef::borrow(PyDict_GetItemString(updates, update_keys[k]));
        if (!value) continue;
        if (!PySequence_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "'updates[\"%s\"]' be a sequence of 'RandomVariable' instances.",
                         update_keys[k]);
            return false;
        }
        // A user-defined sequence may raise from its length method, which shows as a negative
        // size.
        const Py_ssize_t size = PySequence_Size(value.get());
        if (size < 0) return false;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(value.get(), i));
            if (!item) return false;
            if (!is_random_variable(item.get())) {
                PyErr_Format(PyExc_TypeError, "'updates[\"%s\"][%zd]' is not a 'RandomVariable' instance.",
                             update_keys[k], i);
                return false;
            }
            VariablePtr variable = bridge_of_variable(item.get());
            if (!variable) return false;
            // The set of this key decides where the value goes, and the shared set lists the
            // variable once for sampling, even if several keys or several specifications name it.
            spec.sets[k].add(variable);
            variables.reference_variables.add(variable);
            any = true;
        }
    }
    // A specification that names no variable is dropped, because it would have nothing to update.
    if (any) variables.specs.push_back(std::move(spec));
    return true;
}

bool collect_variable_arguments(PyObject* args, Py_ssize_t first, const MainObjects& main,
                                CallVariables& variables) {
    for (Py_ssize_t i = first; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        VariablePtr variable = parse_variable_argument(argument, main);
        // Tested before the result, because null without an error means a reference specification,
        // and a variable can come back together with a pending error.
        if (PyErr_Occurred()) return false;
        if (variable ? !place_variable(variable, variables) : !parse_reference_update_spec(argument, variables))
            return false;
    }
    return true;
}

// Component, technology and model are visited in this order, and each variable is attached to the
// object that lists it before it is filed, since place_variable chooses the table by the parent.
bool collect_default_variables(const MainObjects& main, CallVariables& variables) {
    for (PyObject* object : {main.component, main.technology, main.model}) {
        // An absent technology may arrive as None and simply contributes nothing.
        if (!object || object == Py_None) continue;
        std::shared_ptr<BaseType> core = parent_core_of(object);
        if (!core) return false;
        PyParametricData* data = listed_data_of(core.get());
        if (!data || !data->random_variables || !PyList_Check(data->random_variables.get())) continue;
        // Held: the list may be replaced while its items are handled.
        PyRef list = data->random_variables;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(list.get(), i);
            if (!is_random_variable(item)) continue;
            VariablePtr variable = bridge_of_variable(item);
            if (!variable) return false;
            adopt(*variable, core);
            // If one list holds two variables of the same name, the later one takes the table
            // entry.
            if (!place_variable(variable, variables)) return false;
        }
    }
    return true;
}

// Take a component table with w and a fixed t, a technology table with n, and a reference variable
// r: the order is w, n, r. Fixed variables stay in their tables and are only left out of this
// list.
std::vector<VariablePtr> sampling_order(const CallVariables& variables) {
    std::vector<VariablePtr> order;
    auto take = [&](const VariableTable& table) {
        for (const auto& entry : table.entries)
            if (entry.second->kind != PyRandomVariable::fixed) order.push_back(entry.second);
    };
    for (const auto& entry : variables.components.tables) take(entry.second);
    for (const auto& entry : variables.technologies.tables) take(entry.second);
    for (const auto& entry : variables.models.tables) take(entry.second);
    for (const VariablePtr& variable : variables.reference_variables.items)
        if (variable->kind != PyRandomVariable::fixed) order.push_back(variable);
    return order;
}

}  // namespace zelk::python
