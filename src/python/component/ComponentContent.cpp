/*
 * Puts content into a component and takes it out again for Python callers, through the three
 * methods in the table built at the end. The two adding methods store shared core objects, and
 * test each new placement for a dependency cycle before it is stored. One add call carries its
 * current layer and its last cycle answer from argument to argument, and stores as it goes, so
 * arguments before a failing one stay added. Removal instead gathers its arguments first and
 * touches the component after the last one has been accepted.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "component/ComponentObject.hpp"
#include "component/ReferenceObject.hpp"
#include "geometry/LabelObject.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/StructureMethods.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// The %zd takes the zero-based argument index as a Py_ssize_t: in add(rect, 3.5) the number
// reported is 1. The second message is for items drawn from an iterator, which have no argument
// position of their own.
constexpr const char* add_argument_message =
    "Argument %zd cannot be processed: arguments must be 2D structures, labels, references, components, layer "
    "tuples, or layer names from this component's technology.";
constexpr const char* add_item_message =
    "Arguments must be 2D structures, labels, references, components, layer tuples, or layer names from this "
    "component's technology.";

// Whether placing `placed` inside `parent` would close a cycle.
bool would_cycle(const Component& parent, const Component& placed) {
    // The address test catches a component placed in itself. For a longer loop, say A already
    // places B and A is now added to B: parent is B, placed is A, and B is found among A's
    // dependencies.
    return &placed == &parent || placed.dependencies().count(&parent) != 0;
}

// done means the item was stored or the current layer changed. failed must come with a Python
// exception already set, since callers just return. not_content must leave none pending, because
// component_add may go on to try the argument as an iterator.
enum class Added { done, failed, not_content };

// What one call of add knows while it runs: the last placed component found
// not to close a cycle. Its dependencies change only through Python code, so
// the answer holds until an argument runs some (an iterator, a layer name).
struct AddState {
    // Borrowed: the PyRef in component_add owns it and outlives this state.
    PyObject* technology;
    Layer layer{};
    // Null means that no answer is held, so the next placement is checked.
    const Component* acyclic = nullptr;
};

// The caller has already tested the type of item, and `reference` must agree with that test
// because it picks the cast. A Reference is stored as the shared object itself, while a Component
// gets a new Reference on every call, so adding one component twice gives two separate placements.
Added add_placement(Component& component, PyObject* item, bool reference, AddState& state, bool direct) {
    std::shared_ptr<Reference> placement;
    if (reference) {
        placement = as_core_object<Reference>(item)->core;
        if (!placement) return Added::not_content;
        // Has to come before the cycle test, which dereferences this pointer.
        if (!placement->component) {
            PyErr_SetString(PyExc_RuntimeError, "Reference without a component.");
            return Added::failed;
        }
    } else {
        auto placed = as_core_object<Component>(item)->core;
        if (!placed) return Added::not_content;
        placement = std::make_shared<Reference>(std::move(placed));
    }
    const Component* placed = placement->component.get();
    // Saves walking the dependencies again for a run of equal placements. In add(r1, r2, r3), with
    // all three placing the same component, would_cycle runs once, for r1.
    if (placed != state.acyclic) {
        if (would_cycle(component, *placed)) {
            PyErr_SetString(PyExc_RuntimeError,
                            reference ? (direct ? "Adding this reference would create a dependency cycle."
                                                : "Adding reference would create a dependency cycle.")
                                      : (direct ? "Adding this component would create a dependency cycle."
                                                : "Adding component would create a dependency cycle."));
            return Added::failed;
        }
        // The push below does not spoil this answer: it changes what `component` depends on, and
        // `placed` has just been shown not to depend on `component`.
        state.acyclic = placed;
    }
    component.references.push_back(std::move(placement));
    return Added::done;
}

// One argument (or iterator item) of add: rules 1 to 5. `direct` chooses the
// wording of the cycle errors. References come first: they are the most
// numerous arguments, and no reference is also a structure or a label.
Added add_one(Component& component, PyObject* item, AddState& state, bool direct) {
    if (is_reference(item)) return add_placement(component, item, true, state, direct);
    if (auto structure = structure_from_python(item)) {
        // The layer is whatever the latest layer argument left in the state. In add((1, 0), a,
        // iter([(2, 0), b]), c), a goes to (1, 0), while b and also c go to (2, 0), as a change
        // made inside an iterator lasts beyond it.
        component.structures[state.layer].push_back(std::move(structure));
        return Added::done;
    }
    if (PyObject_TypeCheck(item, &label_type)) {
        auto label = as_core_object<Label>(item)->core;
        if (!label) return Added::not_content;
        component.labels[state.layer].push_back(std::move(label));
        return Added::done;
    }
    if (is_component(item)) return add_placement(component, item, false, state, direct);
    state.acyclic = nullptr;
    // On success this has written the new current layer into the state, and nothing is stored in
    // the component.
    if (layer_from_object_with_technology(item, state.technology, "layer", true, state.layer)) return Added::done;
    // Separates an item that simply is no layer, which the caller may still handle or report in
    // its own words, from an error that has to reach Python unchanged.
    return clear_conversion_failure() ? Added::not_content : Added::failed;
}

PyObject* component_add(PyObject* self, PyObject* args) {
    // Held for the call: Python code run by the arguments may re-initialise `self`.
    const auto held = core_of<Component>(self);
    if (!held) return nullptr;
    PyRef technology = PyRef::steal(component_technology_object(*held));
    if (!technology) return nullptr;
    AddState state{technology.get()};
    bool ok = guarded([&] {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* argument = PyTuple_GET_ITEM(args, i);
            Added added = add_one(*held, argument, state, true);
            if (added == Added::failed) return false;
            if (added == Added::done) continue;
            // Reached with not_content alone. A list is iterable but is not an iterator, so a list
            // of structures ends here with the TypeError, while iter() of the same list passes.
            if (!PyIter_Check(argument)) {
                PyErr_Format(PyExc_TypeError, add_argument_message, i);
                return false;
            }
            while (true) {
                state.acyclic = nullptr;
                PyRef item = PyRef::steal(PyIter_Next(argument));
                if (!item) break;
                // An item goes through add_one without another iterator test, so an iterator
                // nested in an iterator is refused as not_content.
                added = add_one(*held, item.get(), state, false);
                if (added == Added::failed) return false;
                if (added == Added::not_content) {
                    PyErr_SetString(PyExc_TypeError, add_item_message);
                    return false;
                }
            }
            // PyIter_Next returns null both at the end of the items and when the iterator raises;
            // the pending exception tells the two apart.
            if (PyErr_Occurred()) return false;
        }
        return true;
    });
    return ok ? Py_NewRef(self) : nullptr;
}

// Takes exactly one object, and unlike add hands back the placement rather than the component, so
// that the caller can go on working with it.
PyObject* component_add_reference(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"reference", nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_reference", const_cast<char**>(keywords), &argument))
        return nullptr;
    if (!is_reference(argument) && !is_component(argument)) {
        PyErr_SetString(PyExc_TypeError, "'reference' must be an instance of Reference or Component.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::shared_ptr<Reference> placement;
    if (is_reference(argument)) {
        if (!core_of<Reference>(argument)) return nullptr;
        placement = as_core_object<Reference>(argument)->core;
        if (!placement->component) {
            PyErr_SetString(PyExc_RuntimeError, "Reference without a component.");
            return nullptr;
        }
    } else {
        if (!core_of<Component>(argument)) return nullptr;
        if (!guarded([&] { placement = std::make_shared<Reference>(as_core_object<Component>(argument)->core); }))
            return nullptr;
    }
    // Kept apart from the result of guarded, whose false means that the check itself failed, not
    // that a cycle was found.
    bool cycle = false;
    if (!guarded([&] { cycle = would_cycle(*component, *placement->component); })) return nullptr;
    if (cycle) {
        PyErr_SetString(PyExc_RuntimeError, is_reference(argument)
                                                 ? "Adding this reference would create a dependency cycle."
                                                 : "Adding this component would create a dependency cycle.");
        return nullptr;
    }
    if (!guarded([&] { component->references.push_back(placement); })) return nullptr;
    // A given Reference comes back as the same Python object with a new reference count. For a
    // Component, the Reference made above is wrapped, and it shares its core with the one just
    // stored; that is why push_back copied the pointer instead of moving it.
    return is_reference(argument) ? Py_NewRef(argument) : reference_to_python(placement);
}

// What remove matches by address, each kept alive until it is done: an
// iterator argument runs Python code, which may initialise an object given
// before it again, and a freed address could come back as a new object.
struct Removals {
    AddressSet structures, labels, references;
    std::vector<std::shared_ptr<const void>> kept;

    void add(AddressSet& set, std::shared_ptr<const void> core) {
        // The address must be read before the move on the next line, which leaves `core` empty.
        set.insert(core.get());
        kept.push_back(std::move(core));
    }
};

// The kind of an argument of remove; false for anything else.
bool collect_removal(PyObject* item, Removals& removals) {
    if (auto structure = structure_from_python(item)) {
        removals.add(removals.structures, std::move(structure));
        return true;
    }
    if (PyObject_TypeCheck(item, &label_type)) {
        removals.add(removals.labels, as_core_object<Label>(item)->core);
        return true;
    }
    if (is_reference(item)) {
        removals.add(removals.references, as_core_object<Reference>(item)->core);
        return true;
    }
    return false;
}

// remove(*args, layer=None): everything is classified before anything goes.
PyObject* component_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* layer_arg = nullptr;
    // Python passes null here when the call has no keywords. After the size test exactly one
    // keyword is left, so a failed lookup of "layer" means that it has some other name.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        if (PyDict_GET_SIZE(kwargs) > 1) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 1 keyword argument.");
            return nullptr;
        }
        layer_arg = PyDict_GetItemString(kwargs, "layer");
        if (!layer_arg) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 'layer' keyword argument.");
            return nullptr;
        }
    }
    const auto held = core_of<Component>(self);
    if (!held) return nullptr;
    // An explicit layer=None acts like leaving the keyword out: structures and labels are matched
    // on all layers.
    bool on_layer = layer_arg && layer_arg != Py_None;
    Layer layer{};
    if (on_layer) {
        PyRef technology = PyRef::steal(component_technology_object(*held));
        if (!technology || !layer_from_object_with_technology(layer_arg, technology.get(), "layer", true, layer))
            return nullptr;
    }
    Removals removals;
    bool ok = guarded([&] {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject* argument = PyTuple_GET_ITEM(args, i);
            if (collect_removal(argument, removals)) continue;
            if (!PyIter_Check(argument)) {
                PyErr_Format(PyExc_TypeError, "Argument %zd cannot be removed from a 2D component.", i);
                return false;
            }
            while (PyRef item = PyRef::steal(PyIter_Next(argument))) {
                if (!collect_removal(item.get(), removals)) {
                    PyErr_SetString(PyExc_TypeError, "Object cannot be removed from a 2D component.");
                    return false;
                }
            }
            // An iterator that raises midway ends the call here, before the first removal, so the
            // component keeps everything it had.
            if (PyErr_Occurred()) return false;
        }
        if (on_layer) {
            held->remove_structures_on_layer(removals.structures, layer);
            held->remove_labels_on_layer(removals.labels, layer);
        } else {
            held->remove_structures(removals.structures);
            held->remove_labels(removals.labels);
        }
        // Outside the layer branch because references are stored in one list, not per layer. With
        // remove(rect, ref, layer=(1, 0)), a rect on (2, 0) stays, but ref goes.
        held->remove_references(removals.references);
        return true;
    });
    return ok ? Py_NewRef(self) : nullptr;
}

}  // namespace

// The list has no closing null entry, which a Python type's method table needs, so the code that
// builds that table has to supply it. Functions taking keywords have three parameters where
// PyMethodDef declares two, hence method_cast and the METH_KEYWORDS flag, which must be used
// together. The first line of each docstring, up to the "--", is what Python reads as the
// signature, so it must keep that form.
std::vector<PyMethodDef> component_content_methods() {
    return {
        {"add", component_add, METH_VARARGS,
         "add(self, *args)\n--\n\n"
         "Add structures, labels, references and components to this component.\n\n"
         "Structures and labels go to the current layer, (0, 0) at first; a\n"
         "layer tuple or a layer name of the technology changes it for the\n"
         "arguments that follow. Iterators (not lists) are taken item by item.\n"
         "Objects are shared, not copied.\n\n"
         "Returns:\n    Component: This component.\n\n"
         "Example:\n"
         "    >>> c = Component(\"demo\")\n"
         "    >>> c.add((1, 0), Rectangle((0, 0), (2, 1))).structure_count()\n"
         "    1"},
        {"add_reference", method_cast(component_add_reference), METH_VARARGS | METH_KEYWORDS,
         "add_reference(self, reference)\n--\n\n"
         "Add a reference, or a new reference to a component.\n\n"
         "Args:\n    reference (Reference | Component): What to place.\n\n"
         "Returns:\n    Reference: The reference added."},
        {"remove", method_cast(component_remove), METH_VARARGS | METH_KEYWORDS,
         "remove(self, *args, layer=None)\n--\n\n"
         "Remove structures, labels and references (matched by identity).\n\n"
         "Args:\n"
         "    *args: Objects to remove, or iterators over them.\n"
         "    layer (str | tuple[int, int] | None): Only remove structures and\n"
         "      labels from this layer.\n\n"
         "Returns:\n    Component: This component."},
    };
}

}  // namespace zelk::python
