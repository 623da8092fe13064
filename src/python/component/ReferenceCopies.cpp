// Copies of a reference: the placement always, the placed component only for
// a deep copy, the update dictionaries always deeply.
#include "object/CoreCall.hpp"

#include <memory>

#include "component/Component.hpp"
#include "component/ReferenceObject.hpp"

namespace zelk::python {

using zelk::Reference;

namespace {

// A named array because a string literal cannot be a template argument, which the __copy__ and
// __deepcopy__ entries below need.
constexpr char reference_copy_failure[] = "Error copying reference.";

// A deep copy walks the placed hierarchy: a cyclic one is refused, naming the
// component on the cycle.
std::shared_ptr<Reference> copy_reference(const Reference& source, bool deep, bool copy_technology,
                                          DeepCopyMap& memo) {
    // The check has to come before the copy, which receives no error handler of its own. A shallow
    // copy does not descend into the component, and a reference without one has nothing to check.
    if (deep && source.component &&
        !run_core([&](ErrorHandler& error) { source.component->require_acyclic(error); }))
        return nullptr;
    return source.copy(deep, copy_technology, memo);
}

std::shared_ptr<Reference> shallow_copy(const std::shared_ptr<Reference>& source, DeepCopyMap& memo) {
    return copy_reference(*source, false, false, memo);
}

// Technologies are copied here, whereas copy(deep=True) leaves copy_technology at its default of
// False.
std::shared_ptr<Reference> full_deep_copy(const std::shared_ptr<Reference>& source, DeepCopyMap& memo) {
    return copy_reference(*source, true, true, memo);
}

PyObject* reference_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", "copy_technology", nullptr};
    int deep = 0, copy_technology = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:copy", const_cast<char**>(keywords), &deep,
                                     &copy_technology))
        return nullptr;
    // A fresh memo for each call, so two calls of copy(deep=True) do not share copied components
    // through it.
    DeepCopyMap memo;
    return copy_to_python<Reference, reference_to_python>(
        self, memo, reference_copy_failure, [&](const std::shared_ptr<Reference>& source, DeepCopyMap& map) {
            // The parsed flags are ints because the "p" format writes an int; they become bool
            // here.
            return copy_reference(*source, deep, copy_technology, map);
        });
}

}  // namespace

std::vector<PyMethodDef> reference_copy_methods() {
    // There is no terminating null entry: prepare_reference appends these entries one by one to
    // the type's method list. method_cast is needed where METH_KEYWORDS gives the function a third
    // parameter, which the PyCFunction type of the table does not have.
    return {
        {"copy", method_cast(reference_copy), METH_VARARGS | METH_KEYWORDS,
         "copy(self, deep=False, copy_technology=False)\n--\n\n"
         "Create a copy of this reference.\n\n"
         "Args:\n"
         "    deep (bool): Place a copy of the component, copied recursively; a\n"
         "      shallow copy places the same one.\n"
         "    copy_technology (bool): Give the copied components copies of their\n"
         "      technology.\n\n"
         "Returns:\n    Reference: New copy. Its update dictionaries are always deep copies."},
        {"__copy__", core_copy<Reference, reference_to_python, shallow_copy, reference_copy_failure>, METH_NOARGS,
         "__copy__(self)\n--\n\nShallow copy of this reference."},
        {"__deepcopy__",
         method_cast(core_deepcopy<Reference, reference_to_python, full_deep_copy, reference_copy_failure>),
         METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo=None)\n--\n\nDeep copy of this reference, technologies included."},
    };
}

}  // namespace zelk::python
