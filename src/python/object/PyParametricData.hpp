#pragma once
#include <memory>
#include <string>

#include "object/BaseType.hpp"
#include "object/ParametricData.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// Parametric data held as Python objects: the generating function's name
// (str), its keyword arguments (dict) and its random variables (list of
// RandomVariable); each may be absent. The prototype in the configuration
// record holds nothing; its read operations make new records.
class PyParametricData : public zelk::ParametricData {
public:
    PyParametricData() noexcept = default;
    PyParametricData(PyRef function, PyRef kwargs, PyRef random_variables) noexcept
        : function(std::move(function)), kwargs(std::move(kwargs)), random_variables(std::move(random_variables)) {}
    // Leaves the references alone once the interpreter has finished.
    ~PyParametricData() override;

    PyRef function;
    PyRef kwargs;
    PyRef random_variables;

    // Deep: the function name shared, the keyword arguments and the random
    // variables copied by Python's deepcopy with the operation's memo; empty
    // with a Python error on failure.
    std::shared_ptr<zelk::ParametricData> copy(bool deep, DeepCopyMap& memo) const override;
    // Equal function names, keyword arguments equal under Python's ==, and
    // equal random variables (an absent dict or list counts as an empty one).
    bool equals(const std::shared_ptr<zelk::ParametricData>& other, ErrorHandler& error) const override;
    bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<zelk::ParametricData> read_qlf(QlfStream& stream, ErrorHandler& error) const override;
    bool write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const override;
    std::shared_ptr<zelk::ParametricData> read_json(const nlohmann::json& in, Store& store,
                                                    ErrorHandler& error) const override;
    std::string function_name() const override;
};

// The parametric-data attributes shared by the parametric types, on the
// owner's parametric data `data` (made empty on first need by the setters).
// Getters return a new reference, setters 0 or -1 with a Python exception
// (deleting raises the TypeError of reject_delete).

// The function name, or None.
PyObject* parametric_function_getter(const std::shared_ptr<zelk::ParametricData>& data);
// A str or None (TypeError "'parametric_function' must be a string or None.").
int parametric_function_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value);
// The stored dict itself (a new empty dict when none is stored).
PyObject* parametric_kwargs_getter(const std::shared_ptr<zelk::ParametricData>& data);
// A dict or None (TypeError "Value assigned to 'parametric_kwargs' must be a
// dictionary."); the dict itself is stored.
int parametric_kwargs_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value);
// The stored list (a new empty one when none), after checking that every
// item is a RandomVariable (TypeError "Item 'random_variables[<i>]' is not a
// RandomVariable instance."); with `owner` (the object's core) each becomes
// a variable of the owner.
PyObject* random_variables_getter(const std::shared_ptr<zelk::ParametricData>& data,
                                  const std::shared_ptr<BaseType>& owner);
// A sequence of RandomVariable, stored as a new list (None stores none).
int random_variables_setter(std::shared_ptr<zelk::ParametricData>& data, PyObject* value);

// The Python-side record behind `data`, made empty when `data` is empty;
// null with RuntimeError when `data` is parametric data of another kind.
PyParametricData* py_parametric_data(std::shared_ptr<zelk::ParametricData>& data);

// The regeneration of a parametric object: the function registered in
// `registry` under the data's function name, called with `args` and the
// stored keyword arguments updated by `kwargs` and use_parametric_cache
// set to False. `kind` names the object in the messages ("component",
// "technology"). Null with a Python error; `name` receives the function name.
PyRef call_registered_function(PyObject* registry, const zelk::ParametricData* data, const char* kind,
                               PyObject* args, PyObject* kwargs, PyRef& name);

}  // namespace zelk::python
