/*
 * Lets Python functions serve as core callbacks on components, by wrapping the component and
 * calling the function with it.
 */
#include "component/CallWithComponent.hpp"

#include "component/ComponentObject.hpp"

namespace zelk::python {

bool call_with_component(PyObject* callable, const std::shared_ptr<zelk::Component>& component) {
    PyRef object = PyRef::steal(component_to_python(component));
    if (!object) return false;
    PyRef result = PyRef::steal(PyObject_CallOneArg(callable, object.get()));
    // Only errors count: a callable that returns False still gives true here.
    return result && !PyErr_Occurred();
}

zelk::PreExportFunction component_callback(PyObject* callable) {
    if (!callable || callable == Py_None) return {};
    return [callable](const std::shared_ptr<zelk::Component>& component) {
        return call_with_component(callable, component);
    };
}

bool check_optional_callable(PyObject* object, const char* name) {
    if (!object || object == Py_None || PyCallable_Check(object)) return true;
    PyErr_Format(PyExc_TypeError, "'%s' must be callable.", name);
    return false;
}

}  // namespace zelk::python
