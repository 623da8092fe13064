// find_top_level and set_unique_names: module functions over a set of
// components given directly or through iterators.
#include "object/CoreCall.hpp"

#include <memory>
#include <unordered_set>
#include <vector>

#include "component/ComponentExport.hpp"
#include "component/ComponentObject.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Components and iterators of components, in argument order. An iterable
// that is not an iterator (a list, say) is refused: it has to be unpacked.
bool collect_components(PyObject* args, std::vector<std::shared_ptr<Component>>& out) {
    // Nothing is removed here: a component given twice is stored twice, and the callers decide
    // what that means. On failure the vector may already hold earlier components, so callers drop
    // it.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (is_component(item)) {
            if (!core_of<Component>(item)) return false;
            if (!guarded([&] { out.push_back(as_core_object<Component>(item)->core); })) return false;
            continue;
        }
        // A generator passes this test and a list does not. The index in the message counts from
        // zero: for (a, [b]) it names argument 1.
        if (!PyIter_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a 'Component' instance.", i);
            return false;
        }
        // The iterator is used up by this loop. Each element's Python reference ends with its
        // turn, and the shared core pointer stored in the vector is what keeps the component
        // alive.
        while (PyRef element = PyRef::steal(PyIter_Next(item))) {
            if (!is_component(element.get())) {
                PyErr_SetString(PyExc_TypeError, "Item in iterable is not a 'Component' instance.");
                return false;
            }
            if (!core_of<Component>(element.get())) return false;
            if (!guarded([&] { out.push_back(as_core_object<Component>(element.get())->core); })) return false;
        }
        // PyIter_Next returns null both at the end and when the iterator raises; only the error
        // indicator tells the two apart. Without this check a failing generator would pass for a
        // short one.
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// PyList_SET_ITEM takes over the new reference, so the items are not released here. If one
// conversion fails, the list is dropped with its remaining slots still null, which list
// deallocation allows.
PyObject* component_list_to_python(const std::vector<std::shared_ptr<Component>>& components) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(components.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < components.size(); ++i) {
        PyObject* item = component_to_python(components[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* find_top_level_function(PyObject*, PyObject* args) {
    std::vector<std::shared_ptr<Component>> given;
    if (!collect_components(args, given)) return nullptr;
    std::vector<std::shared_ptr<Component>> top;
    if (!guarded([&] {
            // Only direct placements count: a member reached through a
            // component outside the set stays on top.
            std::unordered_set<const Component*> placed;
            // With A placing B and B placing C, the arguments (A, B, C) put B and C in this set
            // and leave A. The arguments (A, C) put only B in it, so both A and C are returned.
            // Two given components that place each other are both excluded, which can leave the
            // result empty.
            for (const auto& component : given)
                for (const auto& reference : component->references)
                    if (reference && reference->component) placed.insert(reference->component.get());
            // Drops repeats: insert reports false the second time, so a component given twice is
            // listed once, at its first position. The raw pointers serve only as identities, while
            // the vector of given components owns the objects.
            std::unordered_set<const Component*> seen;
            for (const auto& component : given)
                if (!placed.count(component.get()) && seen.insert(component.get()).second) top.push_back(component);
        }))
        return nullptr;
    return component_list_to_python(top);
}

PyObject* set_unique_names_function(PyObject*, PyObject* args) {
    std::vector<std::shared_ptr<Component>> given;
    if (!collect_components(args, given)) return nullptr;
    std::vector<std::shared_ptr<Component>> renamed;
    // The renaming changes the shared components themselves, so it shows in each Python object
    // bound to them; the list only reports which ones were renamed.
    if (!guarded([&] { renamed = zelk::set_unique_names(given); })) return nullptr;
    return component_list_to_python(renamed);
}

// Python's function objects keep pointing at these entries, so the table needs static lifetime.
// The null entry marks its end.
PyMethodDef component_set_methods[] = {
    {"find_top_level", find_top_level_function, METH_VARARGS,
     "find_top_level(*components)\n--\n\n"
     "The given components that no other given component places directly.\n\n"
     "Args:\n"
     "    *components: Components, or iterators over components.\n\n"
     "Returns:\n    list[Component]"},
    {"set_unique_names", set_unique_names_function, METH_VARARGS,
     "set_unique_names(*components)\n--\n\n"
     "Rename the given components and everything they place so that every\n"
     "name is unique. Each given component claims its name before its own\n"
     "dependencies do, and earlier ones before later ones; a taken name gets\n"
     "the first free suffix \"_1\", \"_2\"... and an empty one becomes \"C_0\".\n\n"
     "Args:\n"
     "    *components: Components, or iterators over components.\n\n"
     "Returns:\n    list[Component]: The renamed components, in renaming order."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation, which is how the table above is handed over for
// registration.
RegisterFunctions component_set_registration(component_set_methods);

}  // namespace

}  // namespace zelk::python
