// update: regenerates what one placed instance depends on (the technology of
// the placed component, the components below it on that technology, the
// placed component) through each object's own update, and records the
// keyword arguments each had before so that the caller can restore them.
#include "object/CoreCall.hpp"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "component/ComponentObject.hpp"
#include "component/ModelObject.hpp"
#include "component/ReferenceObject.hpp"
#include "object/PyParametricData.hpp"
#include "object/PyUpdateKwargs.hpp"
#include "technology/Technology.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

using zelk::Component;
using zelk::Reference;
using zelk::Technology;

namespace {

constexpr size_t technology_slot = 0;
constexpr size_t component_slot = 1;
constexpr size_t model_slot = 2;

constexpr char modified_warning[] = "Component '%s' will not be updated because it has been modified after creation.";

bool has_entries(PyObject* dict) { return dict && PyDict_Size(dict) > 0; }

// The stored kwargs of parametric data, itself; a new empty dict without.
PyRef previous_kwargs(const std::shared_ptr<zelk::ParametricData>& data) {
    auto parametric = dynamic_cast<const PyParametricData*>(data.get());
    if (parametric && parametric->kwargs && PyDict_Check(parametric->kwargs.get())) return parametric->kwargs;
    return PyRef::steal(PyDict_New());
}

bool names_function(const std::shared_ptr<zelk::ParametricData>& data) {
    auto parametric = dynamic_cast<const PyParametricData*>(data.get());
    return parametric && parametric->function && parametric->function.get() != Py_None;
}

// The argument's entries first; stored ones only under keys still free.
PyRef merged(PyObject* argument, PyObject* stored) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return result;
    if (argument && PyDict_Merge(result.get(), argument, 0) < 0) return PyRef();
    if (stored && PyDict_Merge(result.get(), stored, 0) < 0) return PyRef();
    return result;
}

bool append_record(PyObject* list, PyObject* object, PyObject* kwargs) {
    PyRef pair = PyRef::steal(PyTuple_Pack(2, object, kwargs));
    return pair && PyList_Append(list, pair.get()) == 0;
}

// The update of the type itself, so that an override in a subclass is not
// what restores the object.
bool call_type_update(PyTypeObject* type, PyObject* object, PyObject* kwargs) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "update"));
    if (!method) return false;
    PyRef args = PyRef::steal(PyTuple_Pack(1, object));
    if (!args) return false;
    PyRef result = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs));
    return static_cast<bool>(result);
}

// Records (component, previous kwargs) and regenerates it with `kwargs`.
bool update_component(const std::shared_ptr<Component>& component, PyObject* previous, PyObject* kwargs,
                      PyObject* result) {
    PyRef object = PyRef::steal(component_to_python(component));
    if (!object || !append_record(result, object.get(), previous)) return false;
    return call_type_update(&component_type, object.get(), kwargs);
}

// A parametric component is regenerated when a fresh call of its function
// still gives what it holds; otherwise it is left alone with a warning. An
// error raised by the function during that test is raised as it is.
bool update_if_unmodified(const std::shared_ptr<Component>& component, PyObject* result) {
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return false;
    if (component_update_matches(component, no_args.get())) {
        PyRef previous = PyRef::steal(PyDict_New());
        PyRef none = PyRef::steal(PyDict_New());
        return previous && none && update_component(component, previous.get(), none.get(), result);
    }
    if (PyErr_Occurred()) return false;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, modified_warning, component->name.c_str()) == 0;
}

// Every parametric component below `top` on `technology` is regenerated once,
// children before their parents; `top` itself is not. The walk follows
// every path, on its own stack; a placement that leads back onto the current
// path is refused, naming the component.
bool chained_update(const std::shared_ptr<Component>& top, const Technology* technology, PyObject* result) {
    struct Frame {
        std::shared_ptr<Component> component;
        // Taken when the frame starts: regenerations may change the list.
        std::vector<std::shared_ptr<Reference>> references;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::unordered_set<const Component*> on_path{top.get()};
    std::unordered_set<const Component*> visited;
    if (!guarded([&] { stack.push_back({top, top->references}); })) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.references.size()) {
            const auto& reference = frame.references[frame.next++];
            std::shared_ptr<Component> placed = reference ? reference->component : nullptr;
            if (!placed) continue;
            if (on_path.count(placed.get())) {
                PyErr_Format(PyExc_RuntimeError, "Dependency cycle found: component '%s' places itself.",
                             placed->name.c_str());
                return false;
            }
            if (!guarded([&] {
                    on_path.insert(placed.get());
                    std::vector<std::shared_ptr<Reference>> references = placed->references;
                    stack.push_back({std::move(placed), std::move(references)});
                }))
                return false;
            continue;
        }
        std::shared_ptr<Component> component = std::move(frame.component);
        stack.pop_back();
        on_path.erase(component.get());
        if (stack.empty()) break;
        if (!names_function(component->parametric_data) || component->technology.get() != technology ||
            visited.count(component.get()))
            continue;
        if (!guarded([&] { visited.insert(component.get()); })) return false;
        if (!update_if_unmodified(component, result)) return false;
    }
    return true;
}

// A dictionary whose keys are all str and whose values are all dicts holds
// one entry per model name: only the entry for `key` applies.
bool merge_model_updates(PyObject* target, PyObject* updates, const std::string& key) {
    if (!updates || PyDict_Size(updates) == 0) return true;
    bool per_model = true;
    PyObject *name, *value;
    Py_ssize_t position = 0;
    while (per_model && PyDict_Next(updates, &position, &name, &value))
        per_model = PyUnicode_Check(name) && PyDict_Check(value);
    if (!per_model) return PyDict_Merge(target, updates, 0) == 0;
    PyObject* entry = PyDict_GetItemString(updates, key.c_str());
    return !entry || PyDict_Merge(target, entry, 0) == 0;
}

PyObject* reference_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"technology_updates", "component_updates", "model_updates",
                                     "chain_technology_updates", "classification", nullptr};
    PyObject* arguments[3] = {nullptr, nullptr, nullptr};
    int chain = 1;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOps:update", const_cast<char**>(keywords), &arguments[0],
                                     &arguments[1], &arguments[2], &chain, &classification))
        return nullptr;
    static const char* const names[3] = {"technology_updates", "component_updates", "model_updates"};
    for (size_t i = 0; i < 3; ++i)
        if (arguments[i] && !PyDict_Check(arguments[i])) {
            PyErr_Format(PyExc_TypeError, "Argument '%s' must be a dictionary.", names[i]);
            return nullptr;
        }
    const std::string range = classification;
    if (range != "electrical" && range != "optical") {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    if (!core_of<Reference>(self)) return nullptr;
    // Held through the call: the update functions may change the reference.
    std::shared_ptr<Reference> reference = as_core_object<Reference>(self)->core;
    std::shared_ptr<Component> component = reference->component;
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, "Reference has no component to update.");
        return nullptr;
    }
    std::shared_ptr<Technology> technology = component->technology;
    std::shared_ptr<zelk::UpdateKwargs> held_kwargs = reference->update_kwargs;
    auto stored_kwargs = dynamic_cast<const PyUpdateKwargs*>(held_kwargs.get());
    auto stored = [&](size_t slot) -> PyObject* { return stored_kwargs ? stored_kwargs->slots[slot].get() : nullptr; };

    PyRef result = PyRef::steal(PyList_New(0));
    if (!result) return nullptr;

    const bool technology_step = has_entries(arguments[0]) || has_entries(stored(technology_slot));
    if (technology_step) {
        if (!technology) {
            PyErr_Format(PyExc_RuntimeError, "Component '%s' has no technology to update.", component->name.c_str());
            return nullptr;
        }
        PyRef previous = previous_kwargs(technology->parametric_data);
        PyRef object = PyRef::steal(technology_to_python(technology));
        PyRef updates = merged(arguments[0], stored(technology_slot));
        if (!previous || !object || !updates || !append_record(result.get(), object.get(), previous.get()) ||
            !call_type_update(&technology_type, object.get(), updates.get()))
            return nullptr;
        if (chain && !chained_update(component, technology.get(), result.get())) return nullptr;
    }

    if (has_entries(arguments[1]) || has_entries(stored(component_slot))) {
        PyRef previous = previous_kwargs(component->parametric_data);
        PyRef updates = merged(arguments[1], stored(component_slot));
        if (!previous || !updates || !update_component(component, previous.get(), updates.get(), result.get()))
            return nullptr;
    } else if (technology_step && chain && names_function(component->parametric_data)) {
        if (!update_if_unmodified(component, result.get())) return nullptr;
    }

    const std::string key =
        range == "electrical" ? component->active_electrical_model_name : component->active_optical_model_name;
    PyRef model_updates = PyRef::steal(PyDict_New());
    if (!model_updates || !merge_model_updates(model_updates.get(), arguments[2], key) ||
        !merge_model_updates(model_updates.get(), stored(model_slot), key))
        return nullptr;
    if (PyDict_Size(model_updates.get()) > 0) {
        std::shared_ptr<zelk::Model> model = component->active_model(range == "electrical");
        // Only a model backed by a Python Model instance can be rebuilt.
        auto object = model ? static_cast<PyObject*>(model->python_object()) : nullptr;
        if (!object || model_object_get_model(object) != model) {
            PyErr_Format(PyExc_RuntimeError, "Component '%s' has no active model after update.",
                         component->name.c_str());
            return nullptr;
        }
        PyRef previous = previous_kwargs(model->parametric_data);
        if (!previous || !append_record(result.get(), object, previous.get())) return nullptr;
        PyRef updated = PyRef::steal(parametric_model_update(model, nullptr, model_updates.get()));
        if (!updated) return nullptr;
    }
    return result.release();
}

}  // namespace

std::vector<PyMethodDef> reference_update_methods() {
    return {
        {"update", method_cast(reference_update), METH_VARARGS | METH_KEYWORDS,
         "update(self, technology_updates={}, component_updates={}, model_updates={}, "
         "chain_technology_updates=True, classification=\"optical\")\n--\n\n"
         "Regenerate what this placement depends on, in place: the placed\n"
         "component's technology, the parametric components below it that use\n"
         "that technology, the placed component and its active model.\n\n"
         "Each object is updated with the given keyword arguments merged over\n"
         "those stored in this reference (the given ones win).\n\n"
         "Args:\n"
         "    technology_updates (dict): Keyword arguments for the technology.\n"
         "    component_updates (dict): Keyword arguments for the component.\n"
         "    model_updates (dict): Keyword arguments for the active model, or a\n"
         "      dict of them per model name.\n"
         "    chain_technology_updates (bool): After a technology update, also\n"
         "      regenerate the parametric components on that technology that\n"
         "      have not been modified since they were made.\n"
         "    classification (str): \"optical\" or \"electrical\": which active\n"
         "      model is updated.\n\n"
         "Returns:\n"
         "    list[tuple]: (object, previous keyword arguments) for every object\n"
         "    updated, in update order; passing those arguments back to the\n"
         "    object's update restores it."},
    };
}

}  // namespace zelk::python
