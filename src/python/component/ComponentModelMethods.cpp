// The models of a component from Python: views, activation, editing and the
// S matrix through the active model.
#include <string>
#include <tuple>

#include "circuit/SMatrixObject.hpp"
#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "component/ModelObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/ErrorConversion.hpp"
#include "time/TimeStepperObject.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Which active names a stored model takes.
struct ActiveRanges {
    // Both flags start false, which means that the model is stored without becoming active.
    // parse_set_active relies on this start, since it writes nothing for False and None.
    bool optical = false;
    bool electrical = false;
};

// The caller passes a fresh ActiveRanges. True and False are matched by identity, so set_active=1
// passes none of the tests and ends in the TypeError. The strings must match exactly, in lower
// case.
bool parse_set_active(PyObject* value, ActiveRanges& out) {
    if (value == Py_True) {
        out = {true, true};
        return true;
    }
    if (value == Py_False || value == Py_None) return true;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "optical") == 0) {
            out.optical = true;
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(value, "electrical") == 0) {
            out.electrical = true;
            return true;
        }
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'set_active' must be \"optical\", \"electrical\", True, or False.");
    return false;
}

// The model stored under `name` or null; new reference.
PyObject* named_model(const Component& component, const std::string& name) {
    // A missing name gives null with no Python error set, so a caller must test the name first, as
    // component_remove_model does with holds. Otherwise the interpreter would see a failure
    // without an exception.
    auto found = component.models.find(name);
    return found == component.models.end() ? nullptr : model_to_python(found->second);
}

// Also answers for names that were never stored, such as an active name that has no model behind
// it.
bool holds(const Component& component, const std::string& name) { return component.models.count(name) != 0; }

PyObject* component_get_models(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // The loop walks a copy of the map. Creating Python objects can run Python code, and if that
    // code edited the component's models, iterators into the map itself could become invalid.
    const auto models = copied_items(component->models);
    if (!models) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, model] : *models) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(model_to_python(model));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // The dict is built anew on each access, so changing it from Python adds or removes no model
    // in the component.
    return dict.release();
}

PyObject* component_get_active_model(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // The two shared pointers keep both models alive while the dict is built, whatever happens to
    // the component meanwhile. The argument of active_model is true for the electrical range.
    std::shared_ptr<zelk::Model> optical = component->active_model(false), electrical = component->active_model(true);
    // The models are compared by pointer, not by name. The null test comes first because two
    // missing models also compare equal, and that case must reach the None below.
    if (optical && optical == electrical) return model_to_python(optical);
    if (!optical && !electrical) Py_RETURN_NONE;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto [key, model] : {std::pair{"optical", optical}, std::pair{"electrical", electrical}}) {
        // A range without a model gets no key, so the dict may have a single entry: with only an
        // optical model the result is {"optical": model}.
        if (!model) continue;
        PyRef value = PyRef::steal(model_to_python(model));
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* component_get_active_model_name(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Both names and whether the models are there, as they are now: the
    // dict's allocation may run Python code.
    std::string optical, electrical;
    // Copying the names allocates and may throw, so it happens inside guarded. From here on the
    // function works on its own copies.
    if (!guarded([&] {
            optical = component->active_optical_model_name;
            electrical = component->active_electrical_model_name;
        }))
        return nullptr;
    // An active name may refer to no stored model. Whether it does is settled here, before any
    // Python object is made, so names and flags describe the same moment.
    const bool held[2] = {holds(*component, optical), holds(*component, electrical)};
    // With equal names both flags are equal too, so testing the first is enough. For example, "A"
    // for both ranges gives the plain str "A", or None when no model "A" is stored.
    if (optical == electrical) {
        if (held[0]) return name_to_python(optical);
        Py_RETURN_NONE;
    }
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // The tuples carry pointers to the names rather than copies, as a string copy could throw
    // outside guarded. With names "A" and "B" and only "A" stored, the result is {"optical": "A"}.
    for (auto [key, name, found] :
         {std::tuple{"optical", &optical, held[0]}, std::tuple{"electrical", &electrical, held[1]}}) {
        if (!found) continue;
        PyRef value = PyRef::steal(name_to_python(*name));
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* component_select_active_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:select_active_model", const_cast<char**>(keywords),
                                     &classification))
        return nullptr;
    // The "s" format has already refused None and anything that is not a str, so only the spelling
    // is left to test. It is checked before the component is looked at.
    const std::string range = classification;
    if (range != "electrical" && range != "optical") {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::shared_ptr<zelk::Model> model = component->active_model(range == "electrical");
    // A range with no active model is a normal outcome and gives None, not an exception.
    if (!model) Py_RETURN_NONE;
    return model_to_python(model);
}

PyObject* component_activate_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"model_name", "classification", nullptr};
    const char* name_arg = nullptr;
    PyObject* classification = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:activate_model", const_cast<char**>(keywords), &name_arg,
                                     &classification))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    const std::string name = name_arg;
    auto found = component->models.find(name);
    // An unknown name raises KeyError here, before the classification is examined and before any
    // active name is written.
    if (found == component->models.end()) return PyErr_Format(PyExc_KeyError, "No model with name '%s' found.", name_arg);
    // Both ranges are the default. None keeps this value, and a valid classification replaces it
    // with a single range.
    ActiveRanges ranges{true, true};
    if (classification != Py_None) {
        // The type test must come first, because PyUnicode_CompareWithASCIIString expects a str
        // object. For other types known stays false, both comparisons are skipped and the
        // TypeError is raised.
        bool known = PyUnicode_Check(classification);
        if (known && PyUnicode_CompareWithASCIIString(classification, "optical") == 0)
            ranges = {true, false};
        else if (known && PyUnicode_CompareWithASCIIString(classification, "electrical") == 0)
            ranges = {false, true};
        else {
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'classification' must be \"optical\", \"electrical\", or None.");
            return nullptr;
        }
    }
    // The return value is made before the active names change, so a failed conversion leaves the
    // component as it was.
    PyRef result = PyRef::steal(model_to_python(found->second));
    if (!result) return nullptr;
    // Only the chosen range is written and the other keeps its name. If both ranges are at "A",
    // activate_model("M", "optical") leaves optical at "M" and electrical at "A".
    if (!guarded([&] {
            if (ranges.optical) component->active_optical_model_name = name;
            if (ranges.electrical) component->active_electrical_model_name = name;
        }))
        return nullptr;
    return result.release();
}

// Stores one model object (checked by the caller); the name used, or null.
PyObject* store_model(Component& component, PyObject* object, const std::string* name, ActiveRanges ranges) {
    // The shared pointer taken here is moved into the component, so the component and the Python
    // object share one model. A Model object without a core gives a null pointer and raises
    // RuntimeError.
    std::shared_ptr<zelk::Model> model = model_object_get_model(object);
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "add_model");
    std::string used;
    if (!guarded([&] {
            // A given name goes through set_model and is returned unchanged. With a null name,
            // add_model picks one and returns it, and that is how the caller learns the name used.
            if (name) {
                used = *name;
                component.set_model(std::move(model), used, ranges.optical, ranges.electrical);
            } else {
                used = component.add_model(std::move(model), ranges.optical, ranges.electrical);
            }
        }))
        return nullptr;
    return name_to_python(used);
}

// Guards the calls to model_object_get_model and store_model, which take the object to be a Model.
// Instances of subclasses, such as models written in Python, pass as well.
bool is_model(PyObject* object) { return PyObject_TypeCheck(object, &model_type); }

PyObject* component_add_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"model", "model_name", "set_active", nullptr};
    PyObject* model = nullptr;
    const char* name_arg = nullptr;
    // When the argument is left out, an added model becomes active for both ranges.
    PyObject* set_active = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|zO:add_model", const_cast<char**>(keywords), &model, &name_arg,
                                     &set_active))
        return nullptr;
    ActiveRanges ranges;
    if (!parse_set_active(set_active, ranges)) return nullptr;
    // core_of reports an uninitialized component. The shared pointer is then copied from the same
    // object, with no Python code run in between.
    if (!core_of<Component>(self)) return nullptr;
    // Held: reading a sequence argument runs Python code, which may
    // re-initialize this component.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    // A missing name and an empty one differ: name_arg tells them apart, not the string. With None
    // the component chooses the names, while "" given with a sequence produces the names "0", "1"
    // and so on.
    std::string name = name_arg ? name_arg : "";
    if (is_model(model)) return store_model(*component, model, name_arg ? &name : nullptr, ranges);
    // A dict is refused because the names come from model_name, not from keys. A str does count as
    // a sequence, so "abc" gets past this test and fails below with the message for model[0].
    if (!PySequence_Check(model) || PyDict_Check(model)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model' must be a Model instance or a sequence of models.");
        return nullptr;
    }
    PyRef items = fast_sequence(model, "Argument 'model' must be a Model instance or a sequence of models.");
    if (!items) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // Every item checked before any is stored, so a refused call changes nothing.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!is_model(item)) return PyErr_Format(PyExc_TypeError, "Object 'model[%zd]' is not an instance of Model.", i);
        // The same check is made again in store_model. Making it here for each item keeps an
        // uninitialized model from stopping the call after earlier items have been stored.
        if (!model_object_get_model(item))
            return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "add_model");
    }
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names) return nullptr;
    // An empty sequence skips both loops and returns an empty list.
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The index is appended to the prefix: "M" with three models gives "M0", "M1" and "M2".
        // Without a prefix the string is built but not passed on, and the component chooses the
        // name.
        std::string item_name = name + std::to_string(i);
        PyRef used = PyRef::steal(store_model(*component, PySequence_Fast_GET_ITEM(items.get(), i),
                                              name_arg ? &item_name : nullptr, ranges));
        // PyList_Append takes its own reference, so used can release its one at the end of each
        // turn.
        if (!used || PyList_Append(names.get(), used.get()) < 0) return nullptr;
    }
    return names.release();
}

PyObject* component_remove_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"model_name", nullptr};
    const char* name_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:remove_model", const_cast<char**>(keywords), &name_arg))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    const std::string name = name_arg;
    // Tested first because named_model returns null without an error for an unknown name. Removing
    // a name that is not stored is no error and returns None.
    if (!holds(*component, name)) Py_RETURN_NONE;
    // The Python object is made before the removal. If making it fails the model stays stored, and
    // once it exists the model has an owner when the component lets go of it.
    PyRef result = PyRef::steal(named_model(*component, name));
    if (!result) return nullptr;
    if (!guarded([&] { component->remove_model(name); })) return nullptr;
    return result.release();
}

PyObject* component_rename_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"old_model_name", "new_model_name", nullptr};
    const char* old_name = nullptr;
    const char* new_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss:rename_model", const_cast<char**>(keywords), &old_name,
                                     &new_name))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // The C strings become std::string inside the lambda, so an allocation failure there is turned
    // into a Python error like any other exception from the rename.
    if (!guarded([&] { component->rename_model(old_name, new_name); })) return nullptr;
    // Returns the component itself with a new reference, so that calls can be chained.
    return Py_NewRef(self);
}

// A dict of exactly that type with str keys.
bool valid_model_kwargs(PyObject* value) {
    if (!PyDict_CheckExact(value)) return false;
    Py_ssize_t position = 0;
    PyObject *key, *item;
    // PyDict_Next lends its references and needs the dict unchanged during the walk. The loop body
    // only tests a type and runs no Python code, so that holds. An empty dict is accepted.
    while (PyDict_Next(value, &position, &key, &item))
        if (!PyUnicode_Check(key)) return false;
    return true;
}

PyObject* component_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* frequencies_arg = nullptr;
    int show_progress = 1;
    // Stays null when the argument is left out, and null is what the component then receives. An
    // explicit None is not the same: it is not a dict, so it is refused below.
    PyObject* model_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:s_matrix", const_cast<char**>(keywords), &frequencies_arg,
                                     &show_progress, &model_kwargs))
        return nullptr;
    // Held: the model's run may drop the Python references to the component.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    // The core is read straight from the object, so the null test that core_of would make is done
    // by hand here.
    if (!component) return PyErr_Format(PyExc_RuntimeError, uninitialized_message);
    std::vector<double> frequencies = parse_double_vector(frequencies_arg, "frequencies", true);
    // An empty vector does not tell a failed conversion from an empty input, so the pending error
    // is tested first. In the other order the message about empty frequencies would replace the
    // real error.
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return nullptr;
    }
    if (model_kwargs && !valid_model_kwargs(model_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict with string keys.");
        return nullptr;
    }
    // The Python object is held as well as the core, so self stays valid until the function
    // returns, even if the run drops the other references to it.
    PyRef held = PyRef::borrow(self);
    ErrorHandler error;
    std::shared_ptr<SMatrix> result;
    if (!guarded([&] { result = component->s_matrix(frequencies, show_progress, model_kwargs, error); }))
        return nullptr;
    // Failures arrive in three ways, tested in this order: an exception caught by guarded, an
    // error recorded in the handler, and last a null result that came with neither.
    if (error_handler_to_python(error)) return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "The active model did not produce an S matrix.");
        return nullptr;
    }
    return s_matrix_to_python(result);
}

PyObject* component_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"time_step", "carrier_frequency", "show_progress", "time_stepper_kwargs",
                                     nullptr};
    // A carrier frequency of 0 stands for one that was not given.
    double time_step = 0, carrier_frequency = 0;
    int show_progress = 1;
    PyObject* stepper_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|dpO:setup_time_stepper", const_cast<char**>(keywords),
                                     &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    // Held: the stepper's setup may drop the Python references to the component.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    if (!component) return PyErr_Format(PyExc_RuntimeError, uninitialized_message);
    // Both values are checked before the component is asked for anything, so a refused time step
    // starts no setup.
    if (!check_setup_values(time_step, carrier_frequency)) return nullptr;
    // As in component_s_matrix, self is held next to the core for as long as the setup may run
    // Python code.
    PyRef held = PyRef::borrow(self);
    ErrorHandler error;
    std::shared_ptr<TimeStepper> stepper;
    if (!guarded([&] {
            stepper = component->setup_time_stepper(show_progress != 0, stepper_kwargs, error, time_step,
                                                    carrier_frequency);
        }))
        return nullptr;
    // The stepper and the handler are passed on together, so a setup that recorded an error is
    // dealt with there. This function makes no test of its own on either.
    return set_up_stepper_to_python(stepper, error);
}

}  // namespace

// The list has no closing null entry, which CPython needs at the end of a method table, so it
// can't serve as one by itself. In each docstring the part before the "--" line is read by CPython
// as the signature, so it must keep the order and names of the keywords array in the matching
// function.
std::vector<PyMethodDef> component_model_methods() {
    return {
        {"select_active_model", method_cast(component_select_active_model), METH_VARARGS | METH_KEYWORDS,
         "select_active_model(self, classification)\n--\n\n"
         "The active model of a frequency range.\n\n"
         "Args:\n    classification (str): \"optical\" or \"electrical\".\n\n"
         "Returns:\n    Model | None: Active model of that range."},
        {"activate_model", method_cast(component_activate_model), METH_VARARGS | METH_KEYWORDS,
         "activate_model(self, model_name, classification=None)\n--\n\n"
         "Make a stored model the active one.\n\n"
         "Args:\n    model_name (str): Name of a stored model.\n"
         "    classification (str | None): \"optical\", \"electrical\", or None for\n      both ranges.\n\n"
         "Returns:\n    Model: The activated model."},
        {"add_model", method_cast(component_add_model), METH_VARARGS | METH_KEYWORDS,
         "add_model(self, model, model_name=None, set_active=True)\n--\n\n"
         "Add a model or a sequence of models to this component.\n\n"
         "Args:\n    model (Model | Sequence[Model]): Models to add (stored, not copied).\n"
         "    model_name (str | None): Name (with the item index appended for a\n"
         "      sequence); None names each model after its class.\n"
         "    set_active (bool | str): True, False, \"optical\" or \"electrical\":\n"
         "      the ranges for which the added models become active.\n\n"
         "Returns:\n    str | list[str]: Names used."},
        {"remove_model", method_cast(component_remove_model), METH_VARARGS | METH_KEYWORDS,
         "remove_model(self, model_name)\n--\n\n"
         "Remove a model; active names equal to its name are cleared.\n\n"
         "Args:\n    model_name (str): Name of the model.\n\n"
         "Returns:\n    Model | None: The removed model."},
        {"rename_model", method_cast(component_rename_model), METH_VARARGS | METH_KEYWORDS,
         "rename_model(self, old_model_name, new_model_name)\n--\n\n"
         "Rename a model (exchanging names with a model already called\n"
         "new_model_name); active names follow.\n\n"
         "Returns:\n    Component: This component."},
        {"setup_time_stepper", method_cast(component_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
         "setup_time_stepper(self, time_step, carrier_frequency=0, show_progress=True, "
         "time_stepper_kwargs={})\n--\n\n"
         "A time stepper set up for this component by its active model (electrical\n"
         "when the carrier frequency, or without one 1 / time_step, is below\n"
         "6e12 Hz).\n\n"
         "Args:\n    time_step (float): Time step (s).\n"
         "    carrier_frequency (float): Carrier frequency (Hz).\n"
         "    show_progress (bool): Print progress.\n"
         "    time_stepper_kwargs (dict): Keyword arguments of the stepper's setup.\n\n"
         "Returns:\n    TimeStepper: The set-up stepper."},
        {"s_matrix", method_cast(component_s_matrix), METH_VARARGS | METH_KEYWORDS,
         "s_matrix(self, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
         "S matrix of this component from its active model (electrical when\n"
         "any frequency is below 6 THz, optical otherwise).\n\n"
         "Args:\n    frequencies (Sequence[float]): Frequencies (Hz).\n"
         "    show_progress (bool): Print progress lines.\n"
         "    model_kwargs (dict): Keyword arguments for the model's 'start'.\n\n"
         "Returns:\n    SMatrix: Result of the model."},
    };
}

// Each setter is null, so assigning to one of these attributes from Python raises AttributeError.
// As with the methods, the list has no closing null entry.
std::vector<PyGetSetDef> component_model_getset() {
    return {
        {"models", component_get_models, nullptr, "dict[str, Model]: Models by name (read only).", nullptr},
        {"active_model", component_get_active_model, nullptr,
         "Model | dict[str, Model] | None: The active model, or the active model\n"
         "per range when they differ (read only).",
         nullptr},
        {"active_model_name", component_get_active_model_name, nullptr,
         "str | dict[str, str] | None: Name of the active model, or the names per\n"
         "range when they differ (read only).",
         nullptr},
    };
}

}  // namespace zelk::python
