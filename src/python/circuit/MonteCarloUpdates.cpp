#include "circuit/MonteCarloUpdates.hpp"

#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ModelObject.hpp"
#include "component/Reference.hpp"
#include "object/PyParametricData.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

using zelk::Component;
using zelk::Model;
using zelk::Technology;

namespace {

const char* frequency_class(bool electrical) { return electrical ? "electrical" : "optical"; }

bool has_parametric_function(const std::shared_ptr<zelk::ParametricData>& data) {
    auto parametric = dynamic_cast<const PyParametricData*>(data.get());
    return parametric && parametric->function && parametric->function.get() != Py_None;
}

// The object's parametric data as its Python record, made when it has none.
PyParametricData* attached_data(BaseType& object) {
    if (auto component = dynamic_cast<Component*>(&object)) return py_parametric_data(component->parametric_data);
    if (auto technology = dynamic_cast<Technology*>(&object)) return py_parametric_data(technology->parametric_data);
    if (auto model = dynamic_cast<Model*>(&object)) return py_parametric_data(model->parametric_data);
    PyErr_SetString(PyExc_RuntimeError, "Object without parametric data.");
    return nullptr;
}

bool append_entry(const std::shared_ptr<BaseType>& object, std::vector<RestoreEntry>& list) {
    PyParametricData* data = attached_data(*object);
    if (!data) return false;
    // Held: the copy's allocation may start a finaliser that sets them.
    const PyRef stored = data->kwargs;
    PyRef kwargs = PyRef::steal(stored && PyDict_Check(stored.get()) ? PyDict_Copy(stored.get()) : PyDict_New());
    if (!kwargs) return false;
    list.push_back({object, std::move(kwargs)});
    return true;
}

void append_variables(const VariableTable& table, std::vector<VariablePtr>& variables) {
    for (const auto& entry : table.entries) variables.push_back(entry.second);
}

// Empties the stored keyword arguments before a reset, so that only the
// initial ones apply. False (no error) when the object has no parametric
// data: there is nothing to re-create it from.
bool clear_stored_kwargs(std::shared_ptr<zelk::ParametricData>& data) {
    auto parametric = dynamic_cast<PyParametricData*>(data.get());
    if (!parametric) return false;
    PyRef empty = PyRef::steal(PyDict_New());
    if (!empty) return false;
    parametric->kwargs = std::move(empty);
    return true;
}

// A failed reset becomes a warning; false when that warning is an error.
template <typename... Args>
bool warn_reset_failure(const char* format, Args... args) {
    PyErr_Clear();
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, format, args...) == 0;
}

// The first Python error of a sequence of steps that all run.
class FirstError {
public:
    FirstError() = default;
    FirstError(const FirstError&) = delete;
    FirstError& operator=(const FirstError&) = delete;
    ~FirstError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    // Takes the pending error when it is the first; a later one is dropped.
    void keep() {
        if (type_) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    // Sets the first error again: false when there was one.
    bool raise() {
        if (!type_) return true;
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
        return false;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace

PyRef call_type_update(PyTypeObject* type, PyObject* object, PyObject* args, PyObject* kwargs) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "update"));
    if (!method) return {};
    const Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
    PyRef full = PyRef::steal(PyTuple_New(count + 1));
    if (!full) return {};
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(object));
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return PyRef::steal(PyObject_Call(method.get(), full.get(), kwargs));
}

bool MainComponentState::refresh(PyObject* object) {
    std::shared_ptr<Component> core = as_core_object<Component>(object)->core;
    if (!core) {
        PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
        return false;
    }
    std::shared_ptr<Model> active = core->active_model(electrical);
    if (!active) {
        PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active %s model after update.", core->name.c_str(),
                     frequency_class(electrical));
        return false;
    }
    component_object = PyRef::borrow(object);
    component = std::move(core);
    technology = component->technology;
    model = std::move(active);
    return true;
}

bool MainComponentState::recreate(PyObject* call_kwargs) {
    PyRef made = PyRef::steal(PyObject_Call(function.get(), args.get(), call_kwargs));
    if (!made) return false;
    if (!is_component(made.get())) {
        PyErr_SetString(PyExc_TypeError, "Return object from 'component' function must be a Component instance.");
        return false;
    }
    return refresh(made.get());
}

bool collect_component_updates(const std::shared_ptr<Component>& component, PyObject* args,
                               std::unordered_set<const Component*>& visited, CallVariables& variables,
                               std::vector<ComponentUpdate>& order, bool chain_technology_updates,
                               bool chain_component_updates) {
    bool needs = chain_technology_updates && component->technology &&
                 variables.technologies.find(component->technology.get());
    // Marked before the descent so that a reference cycle ends the walk
    // instead of recursing without end.
    visited.insert(component.get());
    PyRef no_args;
    // Held: the walk below calls the components' functions, during which
    // another thread may change the list.
    const std::vector<std::shared_ptr<Reference>> references = component->references;
    for (const auto& reference : references) {
        std::shared_ptr<Component> child = reference ? reference->component : nullptr;
        if (!child || visited.count(child.get())) continue;
        if (!no_args && !(no_args = PyRef::steal(PyTuple_New(0)))) return false;
        const bool updated = collect_component_updates(child, no_args.get(), visited, variables, order,
                                                       chain_technology_updates, chain_component_updates);
        if (PyErr_Occurred()) return false;
        if (chain_component_updates) needs = needs || updated;
    }
    if (const VariableTable* table = variables.components.find(component.get())) {
        ComponentUpdate update{component, {}};
        for (const auto& entry : table->entries) update.variables.push_back(entry.second);
        order.push_back(std::move(update));
        variables.components.erase(component.get());
        return true;
    }
    if (!needs) return false;
    if (!has_parametric_function(component->parametric_data)) return true;
    if (component_update_matches(component, args)) {
        order.push_back({component, {}});
        return true;
    }
    if (PyErr_Occurred()) return false;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "Component '%s' will not be updated because it has been modified after creation.",
                            component->name.c_str()) == 0;
}

bool build_update_order(const std::shared_ptr<Component>& main_component, PyObject* args, CallVariables& variables,
                        std::vector<ComponentUpdate>& order, bool chain_technology_updates,
                        bool chain_component_updates) {
    std::unordered_set<const Component*> visited;
    collect_component_updates(main_component, args, visited, variables, order, chain_technology_updates,
                              chain_component_updates);
    if (PyErr_Occurred()) return false;
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return false;
    while (!variables.components.empty()) {
        std::shared_ptr<Component> start = variables.components.tables.front().first;
        std::vector<ComponentUpdate> walk;
        collect_component_updates(start, no_args.get(), visited, variables, walk, chain_technology_updates,
                                  chain_component_updates);
        if (PyErr_Occurred()) return false;
        // Never loops: the walk removes the table it started from.
        variables.components.erase(start.get());
        order.insert(order.begin(), std::make_move_iterator(walk.begin()), std::make_move_iterator(walk.end()));
    }
    return true;
}

bool build_restore_lists(const CallVariables& variables, const std::vector<ComponentUpdate>& order,
                         RestoreLists& lists) {
    for (const auto& [technology, table] : variables.technologies.tables) {
        if (!append_entry(technology, lists.technologies)) return false;
        append_variables(table, lists.variables);
    }
    for (const ComponentUpdate& update : order) {
        if (!append_entry(update.component, lists.components)) return false;
        lists.variables.insert(lists.variables.end(), update.variables.begin(), update.variables.end());
    }
    for (const auto& [model, table] : variables.models.tables) {
        if (!append_entry(model, lists.models)) return false;
        append_variables(table, lists.variables);
    }
    const auto& references = variables.reference_variables.items;
    lists.variables.insert(lists.variables.end(), references.begin(), references.end());
    return true;
}

bool restore_parametric_objects(const RestoreLists& lists, MainComponentState& state) {
    // A fatal failure does not stop the restoration: every other object is
    // still put back, and the first error is raised at the end.
    FirstError first;
    for (const RestoreEntry& entry : lists.technologies) {
        std::shared_ptr<Technology> technology = entry.object == state.initial_technology
                                                     ? state.technology
                                                     : std::static_pointer_cast<Technology>(entry.object);
        if (!technology || !clear_stored_kwargs(technology->parametric_data)) {
            if (PyErr_Occurred()) first.keep();
            continue;
        }
        PyRef object = PyRef::steal(technology_to_python(technology));
        if (object && call_type_update(&technology_type, object.get(), nullptr, entry.kwargs.get())) continue;
        if (!warn_reset_failure("Technology '%s' could not be reset after run. This can be caused by using "
                                "positional arguments instead of keyword arguments when creating the parametric "
                                "technology (used kwargs: %R).",
                                technology->str(false).c_str(), entry.kwargs.get()))
            first.keep();
    }

    for (const RestoreEntry& entry : lists.components) {
        const bool main = entry.object == state.initial_component;
        if (main && state.function) {
            if (!state.recreate(state.kwargs.get())) first.keep();
            continue;
        }
        std::shared_ptr<Component> component =
            main ? state.component : std::static_pointer_cast<Component>(entry.object);
        if (!clear_stored_kwargs(component->parametric_data)) {
            if (PyErr_Occurred()) first.keep();
            continue;
        }
        PyRef object = main ? state.component_object : PyRef::steal(component_to_python(component));
        if (object && call_type_update(&component_type, object.get(), nullptr, entry.kwargs.get())) {
            // The reset may bring back another active model, which is the
            // one the model entries must reset.
            if (main && !state.refresh(object.get())) first.keep();
            continue;
        }
        if (!warn_reset_failure("Component '%s' could not be reset after run. This can be caused by using "
                                "positional arguments instead of keyword arguments when creating the parametric "
                                "component (used kwargs: %R).",
                                component->name.c_str(), entry.kwargs.get()))
            first.keep();
    }

    for (const RestoreEntry& entry : lists.models) {
        std::shared_ptr<Model> model =
            entry.object == state.initial_model ? state.model : std::static_pointer_cast<Model>(entry.object);
        if (!model || !clear_stored_kwargs(model->parametric_data)) {
            if (PyErr_Occurred()) first.keep();
            continue;
        }
        PyRef no_args = PyRef::steal(PyTuple_New(0));
        if (!no_args) {
            first.keep();
            continue;
        }
        if (PyRef::steal(parametric_model_update(model, no_args.get(), entry.kwargs.get()))) continue;
        PyErr_Clear();
        PyRef object = PyRef::steal(py_model_get_object(*model));
        if (!object) PyErr_Clear();
        if (!warn_reset_failure("Model '%S' could not be reset after run. This can be caused by using positional "
                                "arguments instead of keyword arguments when creating the parametric model (used "
                                "kwargs: %R).",
                                object ? object.get() : Py_None, entry.kwargs.get()))
            first.keep();
    }
    return first.raise();
}

}  // namespace zelk::python
