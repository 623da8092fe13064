// Whether a parametric component still is what its function makes.
#include "object/CoreCall.hpp"

#include "component/ComponentObject.hpp"
#include "object/ModuleState.hpp"
#include "object/PyParametricData.hpp"

namespace zelk::python {

using zelk::Component;

bool component_update_matches(const std::shared_ptr<Component>& component, PyObject* args) {
    PyObject* registry = module_state().component_registry.get();
    if (!registry || !PyDict_Check(registry)) return false;
    // The cast gives null both for a component without parametric data and for data of another
    // type, so one test handles both.
    auto parametric = dynamic_cast<const PyParametricData*>(component->parametric_data.get());
    if (!parametric || !parametric->function || parametric->function.get() == Py_None || !parametric->kwargs ||
        !PyDict_Check(parametric->kwargs.get()))
        return false;
    // Held: the call may replace the component's parametric data.
    PyRef kwargs = parametric->kwargs;
    // The stored function value is only the key; what gets called is the registry's entry for it.
    // A missing key gives null without a Python error. The entry is held through the call, which
    // may change the registry.
    PyRef function = PyRef::borrow(PyDict_GetItemWithError(registry, parametric->function.get()));
    if (!function) return false;
    PyRef fresh = PyRef::steal(PyObject_Call(function.get(), args, kwargs.get()));
    if (!fresh || !is_component(fresh.get())) return false;
    const auto made = core_of<Component>(fresh.get());
    if (!made) return false;
    bool equal = false;
    if (!guarded([&] {
            // Only the fresh result is altered, so a different choice of active models alone does
            // not make the two unequal.
            made->active_optical_model_name = component->active_optical_model_name;
            made->active_electrical_model_name = component->active_electrical_model_name;
            equal = *made == *component;
        }))
        return false;
    return equal;
}

}  // namespace zelk::python
