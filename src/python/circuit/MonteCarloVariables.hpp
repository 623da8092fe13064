#pragma once
// The random variables of a Monte Carlo S-matrix run: which variables vary,
// which object each one updates, and the reference updates handed to the
// active model.
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "object/PyRandomVariable.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class Component;
class Model;
class Technology;
}  // namespace zelk

namespace zelk::python {

using VariablePtr = std::shared_ptr<PyRandomVariable>;

// Variables by name in insertion order; a later variable of a name takes the
// place of the earlier one.
struct VariableTable {
    std::vector<std::pair<std::string, VariablePtr>> entries;

    void put(std::string name, VariablePtr variable);
};

// The variable tables of one kind of object, keyed by the core object's
// identity, in the order the objects were first met.
template <typename Object>
struct VariableTables {
    std::vector<std::pair<std::shared_ptr<Object>, VariableTable>> tables;

    VariableTable& table_of(const std::shared_ptr<Object>& object) {
        for (auto& [key, table] : tables)
            if (key == object) return table;
        return tables.emplace_back(object, VariableTable{}).second;
    }
    const VariableTable* find(const Object* object) const {
        for (const auto& [key, table] : tables)
            if (key.get() == object) return &table;
        return nullptr;
    }
    void erase(const Object* object) {
        for (auto it = tables.begin(); it != tables.end(); ++it)
            if (it->first.get() == object) {
                tables.erase(it);
                return;
            }
    }
    bool empty() const noexcept { return tables.empty(); }
};

// Variables without repeats, in the order first added.
struct VariableSet {
    std::vector<VariablePtr> items;

    void add(const VariablePtr& variable);
};

// Variables whose values go to the active model for one reference, under
// the keys technology_updates, component_updates and model_updates.
struct ReferenceUpdateSpec {
    // Kept alive by the caller's argument tuple.
    PyObject* ref_spec = nullptr;
    VariableSet sets[3];
};

inline constexpr const char* update_keys[3] = {"technology_updates", "component_updates", "model_updates"};

// Every variable of a call and where its values go.
struct CallVariables {
    VariableTables<zelk::Component> components;
    VariableTables<zelk::Technology> technologies;
    VariableTables<zelk::Model> models;
    std::vector<ReferenceUpdateSpec> specs;
    VariableSet reference_variables;
};

// The Python objects that "component", "technology" and "model" stand for
// (borrowed; the technology may be None).
struct MainObjects {
    PyObject* component = nullptr;
    PyObject* technology = nullptr;
    PyObject* model = nullptr;
};

// The variable an argument names. Empty with a Python error on failure;
// empty without one for a tuple whose first item is not a str, which is a
// reference update specification.
VariablePtr parse_variable_argument(PyObject* argument, const MainObjects& main);

// Records a (ref_spec, updates) argument; false with a Python error.
bool parse_reference_update_spec(PyObject* argument, CallVariables& variables);

// The variable arguments args[first:] in order; false with a Python error.
bool collect_variable_arguments(PyObject* args, Py_ssize_t first, const MainObjects& main,
                                CallVariables& variables);

// The random variables listed by the main component, its technology and its
// active model; false with a Python error.
bool collect_default_variables(const MainObjects& main, CallVariables& variables);

// The variables to sample: component tables, technology tables, model
// tables, then reference updates, without fixed ones.
std::vector<VariablePtr> sampling_order(const CallVariables& variables);

}  // namespace zelk::python
