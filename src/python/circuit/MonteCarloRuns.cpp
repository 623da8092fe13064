#include "circuit/MonteCarloRuns.hpp"

#include <iostream>
#include <string>

#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ModelObject.hpp"
#include "component/ModelRunner.hpp"
#include "object/RandomVariableObject.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyObject.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::Component;
using zelk::Model;
using zelk::Technology;

void write_progress_line(const char* text) { std::cout << text << '\n' << std::flush; }

namespace {

PyObject* value_of(const PyRandomVariable& variable) {
    return variable.value ? variable.value.get() : Py_None;
}

// name -> current value of each variable into `target`.
template <typename Variables, typename Get>
bool write_values(PyObject* target, const Variables& variables, Get get) {
    for (const auto& item : variables) {
        const VariablePtr& variable = get(item);
        if (!variable->name) {
            PyErr_SetString(PyExc_RuntimeError, "Random variable without a name.");
            return false;
        }
        if (PyDict_SetItem(target, variable->name.get(), value_of(*variable)) < 0) return false;
    }
    return true;
}

bool fill_scratch(PyObject* scratch, const std::vector<VariablePtr>& variables) {
    PyDict_Clear(scratch);
    return write_values(scratch, variables, [](const VariablePtr& v) -> const VariablePtr& { return v; });
}

bool fill_scratch(PyObject* scratch, const VariableTable& table) {
    PyDict_Clear(scratch);
    return write_values(scratch, table.entries, [](const auto& entry) -> const VariablePtr& { return entry.second; });
}

// {ref_spec: {key: {}} for each non-empty set}; a later equal ref_spec
// replaces the entry of an earlier one.
PyRef make_updates(const std::vector<ReferenceUpdateSpec>& specs) {
    PyRef updates = PyRef::steal(PyDict_New());
    if (!updates) return {};
    for (const ReferenceUpdateSpec& spec : specs) {
        PyRef entry = PyRef::steal(PyDict_New());
        if (!entry) return {};
        for (size_t k = 0; k < 3; ++k) {
            if (spec.sets[k].items.empty()) continue;
            PyRef values = PyRef::steal(PyDict_New());
            if (!values || PyDict_SetItemString(entry.get(), update_keys[k], values.get()) < 0) return {};
        }
        if (PyDict_SetItem(updates.get(), spec.ref_spec, entry.get()) < 0) return {};
    }
    return updates;
}

// The dict stored under `key`; null with KeyError when it is missing.
PyObject* entry_of(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return value;
}

bool write_reference_updates(PyObject* updates, const std::vector<ReferenceUpdateSpec>& specs) {
    for (const ReferenceUpdateSpec& spec : specs) {
        PyObject* entry = entry_of(updates, spec.ref_spec);
        if (!entry) return false;
        for (size_t k = 0; k < 3; ++k) {
            if (spec.sets[k].items.empty()) continue;
            PyRef key = PyRef::steal(PyUnicode_FromString(update_keys[k]));
            if (!key) return false;
            PyObject* values = entry_of(entry, key.get());
            if (!values) return false;
            if (!PyDict_Check(values)) {
                PyErr_Format(PyExc_TypeError, "'updates[\"%s\"]' must be a dictionary.", update_keys[k]);
                return false;
            }
            if (!write_values(values, spec.sets[k].items, [](const VariablePtr& v) -> const VariablePtr& { return v; }))
                return false;
        }
    }
    return true;
}

// A tuple of the variables' values with one more, empty, item for the result.
PyObject* make_row(const std::vector<VariablePtr>& variables) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(variables.size());
    PyObject* row = PyTuple_New(count + 1);
    if (!row) return nullptr;
    for (Py_ssize_t j = 0; j < count; ++j) PyTuple_SET_ITEM(row, j, Py_NewRef(value_of(*variables[j])));
    return row;
}

// The sampled values, the objects re-created, the callback called and the
// reference updates written for one sample.
bool prepare_sample(const std::vector<double>& point, const std::vector<VariablePtr>& sampled,
                    const CallVariables& variables, const std::vector<ComponentUpdate>& order,
                    MainComponentState& state, PyObject* scratch, PyObject* callback, PyObject* callback_args,
                    PyObject* updates) {
    for (size_t j = 0; j < sampled.size(); ++j)
        if (!PyRef::steal(sampled[j]->set_by_cdf(point[j]))) return false;

    for (const auto& [key, table] : variables.technologies.tables) {
        if (!fill_scratch(scratch, table)) return false;
        std::shared_ptr<Technology> target = key == state.initial_technology ? state.technology : key;
        if (!target) continue;
        PyRef object = PyRef::steal(technology_to_python(target));
        if (!object || !call_type_update(&technology_type, object.get(), nullptr, scratch)) return false;
    }

    for (const ComponentUpdate& update : order) {
        if (!fill_scratch(scratch, update.variables)) return false;
        if (update.component == state.initial_component) {
            if (state.kwargs && PyDict_Merge(scratch, state.kwargs.get(), 0) < 0) return false;
            if (state.function) {
                if (!state.recreate(scratch)) return false;
                continue;
            }
            // Held: refresh replaces the state's own reference.
            PyRef object = state.component_object;
            if (!call_type_update(&component_type, object.get(), state.args.get(), scratch) ||
                !state.refresh(object.get()))
                return false;
            continue;
        }
        PyRef object = PyRef::steal(component_to_python(update.component));
        if (!object || !call_type_update(&component_type, object.get(), nullptr, scratch)) return false;
    }

    PyRef no_args;
    for (const auto& [key, table] : variables.models.tables) {
        if (!fill_scratch(scratch, table)) return false;
        std::shared_ptr<Model> target = key == state.initial_model ? state.model : key;
        if (!no_args && !(no_args = PyRef::steal(PyTuple_New(0)))) return false;
        if (!PyRef::steal(parametric_model_update(target, no_args.get(), scratch))) return false;
    }

    if (callback && !PyRef::steal(PyObject_Call(callback, callback_args, nullptr))) return false;
    return write_reference_updates(updates, variables.specs);
}

}  // namespace

PyRef run_samples(const std::vector<std::vector<double>>& plan, const std::vector<VariablePtr>& sampled,
                  const CallVariables& variables, const std::vector<ComponentUpdate>& order,
                  const std::vector<VariablePtr>& update_variables, MainComponentState& state,
                  const std::vector<double>& frequencies, const SampleRunSettings& settings) {
    const size_t count = plan.size();
    const Py_ssize_t columns = static_cast<Py_ssize_t>(update_variables.size());

    PyRef variable_list = PyRef::steal(PyList_New(columns));
    if (!variable_list) return {};
    for (Py_ssize_t j = 0; j < columns; ++j) {
        PyObject* object = get_random_variable_object(update_variables[j]);
        if (!object) return {};
        PyList_SET_ITEM(variable_list.get(), j, object);
    }
    PyRef results = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    PyRef scratch = PyRef::steal(PyDict_New());
    if (!results || !scratch) return {};

    PyRef callback_args;
    if (settings.callback) {
        PyRef objects = list_items_tuple(variable_list.get());
        if (!objects) return {};
        callback_args = PyRef::steal(PyTuple_Pack(2, state.component_object.get(), objects.get()));
        if (!callback_args) return {};
    }

    PyRef model_kwargs =
        PyRef::steal(settings.model_kwargs ? PyDict_Copy(settings.model_kwargs) : PyDict_New());
    PyRef updates = make_updates(variables.specs);
    if (!model_kwargs || !updates || PyDict_SetItemString(model_kwargs.get(), "updates", updates.get()) < 0)
        return {};

    std::vector<PyRef> slots(count);
    size_t running = 0;
    const std::string of_count = " of " + std::to_string(count) + "\xE2\x80\xA6";
    for (size_t i = 0; i < count; ++i) {
        if (settings.show_progress)
            write_progress_line(("Starting sample " + std::to_string(i + 1) + of_count).c_str());
        if (!prepare_sample(plan[i], sampled, variables, order, state, scratch.get(), settings.callback,
                            callback_args.get(), updates.get()))
            return {};
        PyObject* row = make_row(update_variables);
        if (!row) return {};
        PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), row);

        PyRef runner =
            PyRef::steal(invoke_model_start(state.model, *state.component, frequencies, model_kwargs.get()));
        if (!runner || PyErr_Occurred()) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error starting S matrix computation.");
            return {};
        }
        slots[i] = std::move(runner);
        ++running;

        const bool last = i + 1 == count;
        auto window_full = [&] {
            return (running > 0 && last) ||
                   (settings.parallel_jobs > 0 && running >= static_cast<uint64_t>(settings.parallel_jobs));
        };
        while (window_full()) {
            bool wait = false;
            for (size_t k = 0; k < count; ++k) {
                if (!slots[k]) continue;
                std::string message;
                if (!check_model_status(slots[k].get(), &message, nullptr, nullptr)) return {};
                if (message == "success") {
                    PyRef matrix = model_result_s_matrix(slots[k].get());
                    if (!matrix) return {};
                    --running;
                    PyTuple_SET_ITEM(PyList_GET_ITEM(results.get(), static_cast<Py_ssize_t>(k)), columns,
                                     matrix.release());
                    slots[k].reset();
                    if (settings.show_progress)
                        write_progress_line(("Sample " + std::to_string(k + 1) + " done.").c_str());
                } else if (message == "running") {
                    wait = true;
                } else if (message == "error") {
                    if (!PyErr_Occurred()) raise_model_run_error(model_run_error_prefix, slots[k].get());
                    return {};
                } else {
                    PyErr_Format(PyExc_RuntimeError,
                                 "Model status 'message' must be one of 'success', 'error', or 'running' (found "
                                 "'%s').",
                                 message.c_str());
                    return {};
                }
            }
            if (wait && !sleep_poll_period()) return {};
        }
    }
    return PyRef::steal(PyTuple_Pack(2, variable_list.get(), results.get()));
}

}  // namespace zelk::python
