#pragma once
#include "object/PyRef.hpp"

#include <memory>

#include "component/Component.hpp"

namespace zelk::python {

// Calls `callable` with the component's Python object as its only argument
// and drops the result. True when no Python error is pending afterwards;
// false when the conversion or the call raised (the error stays pending).
bool call_with_component(PyObject* callable, const std::shared_ptr<zelk::Component>& component);

// The core callback for a Python function of one component: empty for None.
// The callable is borrowed: the caller keeps it alive while the callback may
// run (the argument tuple of the binding call does).
zelk::PreExportFunction component_callback(PyObject* callable);

// None or a callable, else TypeError "'<name>' must be callable.".
bool check_optional_callable(PyObject* object, const char* name);

}  // namespace zelk::python
