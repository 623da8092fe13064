// build_mask: a mask expression evaluated over the component's flattened tree.
#include "object/CoreCall.hpp"

#include <memory>
#include <vector>

#include "component/ComponentMask.hpp"
#include "component/ComponentObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/PolygonObject.hpp"
#include "technology/MaskSpecObject.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

constexpr char mask_spec_message[] = "Argument 'mask_spec' must be an instance of MaskSpec or layer.";

// A MaskSpec is copied; a layer becomes a layer mask. Layer names need the
// component's technology.
bool mask_from_python(const Component& component, PyObject* value, MaskSpec& out) {
    // A MaskSpec instance, subclasses included, is tested before the layer forms. The assignment
    // runs inside guarded because copying the expression may throw.
    if (PyObject_TypeCheck(value, &mask_spec_type)) {
        const auto mask = core_of<MaskSpec>(value);
        if (!mask) return false;
        return guarded([&] { out = *mask; });
    }
    PyRef technology;
    // Only a str needs the technology to turn a layer name into numbers, so the lookup is skipped
    // for any other value and Py_None is passed in its place.
    if (PyUnicode_Check(value)) technology = PyRef::steal(component_technology_object(component));
    Layer layer{};
    // The order matters: when the technology lookup for a str has failed, the short circuit keeps
    // the layer conversion from running with a Python error already pending.
    if ((PyUnicode_Check(value) && !technology) ||
        !layer_from_object_with_technology(value, technology ? technology.get() : Py_None, "mask_spec", true,
                                           layer)) {
        // Running out of memory is reported as it is. Any other conversion error is replaced by
        // one message that names both accepted forms.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        PyErr_SetString(PyExc_TypeError, mask_spec_message);
        return false;
    }
    return guarded([&] { out = MaskSpec(layer); });
}

// False or absent: no healing; True: the configured tolerance; any other
// object is a length in user units.
bool heal_from_python(PyObject* value, int64_t tolerance, int64_t& out) {
    out = 0;
    if (!value || value == Py_False) return true;
    // True and False are matched by identity, so numbers that equal them are still lengths:
    // heal=True gives the tolerance, while heal=1 is converted as 1.0 user units.
    if (value == Py_True) {
        out = tolerance;
        return true;
    }
    const double length = PyFloat_AsDouble(value);
    // A result of -1.0 may be a real input as well as the error mark of PyFloat_AsDouble, so the
    // pending error decides.
    if (length == -1.0 && PyErr_Occurred()) return false;
    return to_database_units(length, "heal", out);
}

// Moves the polygons out of the vector, so the caller must not use its elements afterwards. On an
// early return the list is dropped with some slots still null, which CPython allows.
PyObject* polygons_to_python(std::vector<Polygon>& polygons) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(polygons.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < polygons.size(); ++i) {
        std::shared_ptr<Polygon> polygon;
        if (!guarded([&] { polygon = std::make_shared<Polygon>(std::move(polygons[i])); })) return nullptr;
        PyObject* item = polygon_to_python(polygon);
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so there is nothing to release here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mask_spec", "heal", nullptr};
    PyObject* mask_arg = nullptr;
    PyObject* heal_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:build_mask", const_cast<char**>(keywords), &mask_arg,
                                     &heal_arg))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    // Held: the conversions below run Python code.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    MaskSpec mask;
    if (!mask_from_python(*component, mask_arg, mask)) return nullptr;
    // One copy of the settings serves both the heal tolerance and the evaluation, so the two agree
    // even if converting heal runs Python code that changes the settings.
    const Settings settings = current_settings();
    int64_t heal = 0;
    if (!heal_from_python(heal_arg, settings.tolerance, heal)) return nullptr;
    std::vector<Polygon> polygons;
    if (!run_core([&](ErrorHandler& error) {
            // The memo lives for this one evaluation, so nothing in it carries over to a later
            // call, when the component may have changed.
            MaskMemo memo;
            polygons = build_mask(*component, mask, heal, memo, settings, error);
        }))
        return nullptr;
    return polygons_to_python(polygons);
}

}  // namespace

std::vector<PyMethodDef> component_mask_methods() {
    return {
        {"build_mask", method_cast(component_build_mask), METH_VARARGS | METH_KEYWORDS,
         "build_mask(self, mask_spec, heal=False)\n--\n\n"
         "Polygons of a mask expression over the whole component tree.\n\n"
         "Args:\n"
         "    mask_spec (MaskSpec | tuple[int, int] | str): Mask expression, or\n"
         "      a single layer.\n"
         "    heal (bool | float): Feature size below which slivers and gaps\n"
         "      are removed from every operand and from the result; True uses\n"
         "      the configured tolerance, False does not heal.\n\n"
         "Returns:\n    list[Polygon]"},
    };
}

}  // namespace zelk::python
