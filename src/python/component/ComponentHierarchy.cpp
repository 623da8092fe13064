// Copies of a component, views of what it places, and the regeneration of a
// parametric component through the component registry.
#include "object/CoreCall.hpp"

#include <memory>
#include <string>

#include "component/ComponentObject.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Copies components, lists what they place, and rebuilds a parametric component in place. The
// copying entry points all end in the core's copy with two flags, for depth and technology, and
// those that go deep first make sure the hierarchy has no cycle. Results travel as shared pointers
// and are wrapped for Python at the end. An update is the one operation here that changes its
// component: it calls the registered function, checks the result and only then swaps contents, so
// a failed call or a wrong return type stops before the swap.
constexpr char component_copy_failure[] = "Error copying component.";

// A deep copy walks the whole hierarchy: a cyclic one is refused, naming the
// component on the cycle, instead of being copied into another cycle.
bool acyclic_for_copy(const Component& component) {
    // A cycle reported through the error handler makes run_core return false with the Python error
    // set, so callers only need to return a null pointer.
    return run_core([&](ErrorHandler& error) { component.require_acyclic(error); });
}

// Passes the memo along to fit the signature that core_copy expects. No cycle check is made, since
// a shallow copy does not descend into the placed components.
std::shared_ptr<Component> shallow_copy(const std::shared_ptr<Component>& source, DeepCopyMap& memo) {
    return source->copy(false, false, memo);
}

// Copies technologies as well, so copy.deepcopy(c) corresponds to c.copy(True, True) and not to
// c.copy(deep=True), which leaves copy_technology off.
std::shared_ptr<Component> full_deep_copy(const std::shared_ptr<Component>& source, DeepCopyMap& memo) {
    if (!acyclic_for_copy(*source)) return nullptr;
    return source->copy(true, true, memo);
}

PyObject* component_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", "copy_technology", nullptr};
    int deep = 0, copy_technology = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:copy", const_cast<char**>(keywords), &deep,
                                     &copy_technology))
        return nullptr;
    // A new memo for each call, so two calls on the same component do not share their copies.
    DeepCopyMap memo;
    return copy_to_python<Component, component_to_python>(
        self, memo, component_copy_failure, [&](const std::shared_ptr<Component>& source, DeepCopyMap& map) {
            // The empty pointer is written with its full type because both returns of the lambda
            // must have the same type. It tells the caller that the copy was refused and the error
            // is already set.
            if (deep && !acyclic_for_copy(*source)) return std::shared_ptr<Component>();
            return source->copy(deep, copy_technology, map);
        });
}

// The vector holds a share of every component found, which keeps them alive while their Python
// objects are being created.
PyObject* component_dependencies(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::vector<std::shared_ptr<Component>> placed;
    if (!guarded([&] { placed = component->sorted_dependencies(); })) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(placed.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < placed.size(); ++i) {
        PyObject* item = component_to_python(placed[i]);
        if (!item) return nullptr;
        // Hands the reference over to the list. Until every slot is filled the list stays in the
        // PyRef, which frees it on an early return.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* component_detect_dependency_cycle(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::shared_ptr<Component> found;
    if (!guarded([&] { found = component->detect_dependency_cycle(); })) return nullptr;
    // An empty pointer here means that there is no cycle; a failed search has already returned
    // above.
    if (!found) Py_RETURN_NONE;
    return component_to_python(found);
}

// Keeps the core object and replaces what is in it, so everything that shares this core, including
// components that place it, sees the rebuilt contents without being relinked.
PyObject* component_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!core_of<Component>(self)) return nullptr;
    // Held through the call, which may replace or change this component.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    PyRef name;
    // The call also fills in the name, which is used below to say which function returned the
    // wrong type.
    PyRef result = call_registered_function(module_state().component_registry.get(), component->parametric_data.get(),
                                            "component", args, kwargs, name);
    if (!result) return nullptr;
    if (!is_component(result.get())) {
        PyErr_Format(PyExc_TypeError,
                     "Updated object returned by parametric function '%S' is not a 'Component' instance.",
                     name.get());
        return nullptr;
    }
    if (!core_of<Component>(result.get())) return nullptr;
    // This share keeps the new core alive after its Python object is released below.
    std::shared_ptr<Component> updated = as_core_object<Component>(result.get())->core;
    // The function may return this same component. There is nothing to swap then, and the active
    // models stay as the function left them.
    if (updated == component) return Py_NewRef(self);
    // The models active before stay active when the new models still hold them.
    std::string optical = component->active_optical_model_name;
    std::string electrical = component->active_electrical_model_name;
    // Works in both directions: the other core now has the former contents. They go away with it
    // at the end of the call, unless something else, such as a reference kept by the function,
    // still holds that core.
    component->swap_contents(*updated);
    result.reset();
    // Decided separately for each kind. If "A" was active and the new models include "A", it
    // becomes active again; if they hold only "B", the active name that came with the new contents
    // stays.
    if (component->models.count(optical)) component->active_optical_model_name.swap(optical);
    if (component->models.count(electrical)) component->active_electrical_model_name.swap(electrical);
    return Py_NewRef(self);
}

}  // namespace

// The two special methods are template instances that take the copy function and the failure text
// as template arguments. The text is therefore a named array, as a string literal is not allowed
// in that place.
std::vector<PyMethodDef> component_hierarchy_methods() {
    return {
        {"copy", method_cast(component_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False, copy_technology=False)\n--\n\n"
         "Create a copy of this component.\n\n"
         "Args:\n"
         "    deep (bool): Also copy the placed components, recursively; a\n"
         "      shallow copy places the same ones.\n"
         "    copy_technology (bool): Give the copies copies of their technology.\n\n"
         "Returns:\n    Component: New copy."},
        {"__copy__", core_copy<Component, component_to_python, shallow_copy, component_copy_failure>, METH_NOARGS,
         "__copy__(self)\n--\n\nShallow copy of this component."},
        {"__deepcopy__",
         method_cast(core_deepcopy<Component, component_to_python, full_deep_copy, component_copy_failure>),
         METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo=None)\n--\n\nDeep copy of this component, technologies included."},
        {"dependencies", component_dependencies, METH_NOARGS,
         "dependencies(self)\n--\n\n"
         "Every component placed below this one, at any depth, each once, in\n"
         "name order. This component is included only when it places itself.\n\n"
         "Returns:\n    list[Component]"},
        {"detect_dependency_cycle", component_detect_dependency_cycle, METH_NOARGS,
         "detect_dependency_cycle(self)\n--\n\n"
         "The first component, depth-first through the references, that places\n"
         "itself.\n\n"
         "Returns:\n    Component | None: None when there is no cycle."},
        {"update", method_cast(component_update), METH_VARARGS | METH_KEYWORDS,
         "update(self, *args, **kwargs)\n--\n\n"
         "Rebuild this component in place by calling its parametric function\n"
         "with the stored keyword arguments updated by these.\n\n"
         "The identifier and the Python object stay; the models active before\n"
         "stay active when the new models still hold them.\n\n"
         "Returns:\n    Component: This component."},
    };
}

}  // namespace zelk::python
