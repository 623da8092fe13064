#pragma once
// Which parametric objects a Monte Carlo S-matrix run re-creates for every
// sample, in which order, and how they are put back afterwards.
#include <memory>
#include <unordered_set>
#include <vector>

#include "circuit/MonteCarloVariables.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class BaseType;
}

namespace zelk::python {

// A component re-created for every sample, with the variables whose values
// its update receives (none when it is only chained).
struct ComponentUpdate {
    std::shared_ptr<zelk::Component> component;
    std::vector<VariablePtr> variables;
};

// An object to put back and the keyword arguments it was built with.
struct RestoreEntry {
    std::shared_ptr<BaseType> object;
    PyRef kwargs;
};

struct RestoreLists {
    std::vector<RestoreEntry> technologies;
    std::vector<RestoreEntry> components;
    std::vector<RestoreEntry> models;
    // Technology, component (update order), model and reference-update
    // variables: the value columns of the results.
    std::vector<VariablePtr> variables;
};

// The main component of a run, which a component function may replace, with
// its technology and active model; the initial ones identify the tables and
// restore entries that follow the current ones.
class MainComponentState {
public:
    bool electrical = false;
    PyRef function;  // null when the component was given directly
    PyRef args;      // tuple
    PyRef kwargs;    // dict or null

    std::shared_ptr<zelk::Component> initial_component;
    std::shared_ptr<zelk::Technology> initial_technology;
    std::shared_ptr<zelk::Model> initial_model;

    PyRef component_object;
    std::shared_ptr<zelk::Component> component;
    std::shared_ptr<zelk::Technology> technology;
    std::shared_ptr<zelk::Model> model;

    // Makes `object` (a Component) the current component and selects its
    // technology and active model again; false with a Python error.
    bool refresh(PyObject* object);
    // Calls the component function with `kwargs` (may be null) and makes the
    // result current; false with a Python error.
    bool recreate(PyObject* kwargs);
};

// `type.update(object, *args, **kwargs)`: the update of the type itself, so
// that an override in a subclass is not what re-creates the object. Null
// with a Python error; `args` may be null.
PyRef call_type_update(PyTypeObject* type, PyObject* object, PyObject* args, PyObject* kwargs);

// The walk that collects component updates, depth-first post-order from
// `component`; see the driver for how walks are combined. A Python error
// may be left set, which the caller checks.
bool collect_component_updates(const std::shared_ptr<zelk::Component>& component, PyObject* args,
                               std::unordered_set<const zelk::Component*>& visited, CallVariables& variables,
                               std::vector<ComponentUpdate>& order, bool chain_technology_updates,
                               bool chain_component_updates);

// The update order of a call: the walk from the main component, then walks
// from components with variables outside its hierarchy (put in front).
// False with a Python error.
bool build_update_order(const std::shared_ptr<zelk::Component>& main_component, PyObject* args,
                        CallVariables& variables, std::vector<ComponentUpdate>& order,
                        bool chain_technology_updates, bool chain_component_updates);

// The restore lists and the variables in update order; attaches empty
// parametric data to objects that have none. False with a Python error.
bool build_restore_lists(const CallVariables& variables, const std::vector<ComponentUpdate>& order,
                         RestoreLists& lists);

// Re-creates every listed object with its initial keyword arguments. A
// failed update becomes a RuntimeWarning. A warning turned into an error or
// a failing component function does not stop the others from being reset:
// false with the first such error once all were tried.
bool restore_parametric_objects(const RestoreLists& lists, MainComponentState& state);

}  // namespace zelk::python
