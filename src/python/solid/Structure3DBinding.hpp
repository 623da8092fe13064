#pragma once
// What the three solid types share beyond the frame of StructureBinding.hpp:
// the dispatch between Python solids and core solids (through the type
// bindings of the classes whose record is of the solid category), the copy
// family, the `medium` attribute, the operator slots and the conversion of
// any solid into the simulation package's geometry and structures. Each
// solid type registers its own conversions; nothing here names a solid class.
#include <iterator>
#include <memory>
#include <vector>

#include "object/CopiedItems.hpp"
#include "object/PyRef.hpp"
#include "object/StructureBinding.hpp"
#include "object/TypeId.hpp"
#include "solid/Structure3D.hpp"

namespace zelk::python {

// The core solid of an object of a solid type (one more owner); empty for
// anything else, or for an object that holds none, with no Python error.
std::shared_ptr<Structure3D> structure3d_from_python(PyObject* object);

// The solid's Python object (the bound one, else a new one); RuntimeError
// "Unrecognized 3D structure type." for a class without a Python type.
PyObject* structure3d_to_python(const std::shared_ptr<Structure3D>& structure);

// A new reference to the simulation package's geometry of a solid, or null
// with a Python error. Each solid class registers its converter with
// RegisterSolidGeometry from its own file.
using SolidGeometryConverter = PyObject* (*)(const std::shared_ptr<Structure3D>& structure);
struct RegisterSolidGeometry {
    RegisterSolidGeometry(TypeId type, SolidGeometryConverter convert);
};
PyObject* structure3d_to_orthovex_geometry(const std::shared_ptr<Structure3D>& structure);

// The geometry of a set of solids: the member's own for one member, else a
// `GeometryGroup` of the members' geometries in the set's order. Null with
// the failing member's error.
PyObject* orthovex_geometry_group(PyObject* geometries);
template <typename Range>
PyObject* structure3d_set_to_orthovex_geometry(const Range& source) {
    // Held first: converting a member runs Python code, which may change the
    // set it comes from.
    const auto solids = copied_items(source);
    if (!solids) return nullptr;
    if (solids->size() == 1) return structure3d_to_orthovex_geometry(solids->front());
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(solids->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const std::shared_ptr<Structure3D>& solid : *solids) {
        PyObject* geometry = structure3d_to_orthovex_geometry(solid);
        if (!geometry) return nullptr;
        PyList_SET_ITEM(list.get(), index++, geometry);
    }
    return orthovex_geometry_group(list.get());
}

// A new `orthovex.Structure` of a geometry and a medium, or null with a
// Python error: a null geometry keeps its error; a medium that holds no model
// raises RuntimeError "Missing base model.". The caller keeps its reference to
// the geometry.
PyObject* orthovex_structure_from_geometry(PyObject* geometry, const std::shared_ptr<Medium>& medium);

// The operator slots (+, -, *, ^) of every solid type. The functions behind
// them are installed by whoever builds constructive solids; until then the
// slots give NotImplemented.
struct Structure3DOperators {
    binaryfunc add = nullptr;
    binaryfunc subtract = nullptr;
    binaryfunc multiply = nullptr;
    binaryfunc exclusive_or = nullptr;
};
Structure3DOperators& structure3d_operators();

// copy (without arguments when `copy_takes_deep` is false, else
// "|p:copy" with keyword `deep`), __copy__, __deepcopy__ and to_orthovex
// (the geometry of the class's registered converter in a structure with the
// solid's medium) with the type's own doc text.
std::vector<PyMethodDef> structure3d_methods(bool copy_takes_deep, const char* to_orthovex_doc);
// The `medium` attribute: the model of the solid's medium (RuntimeError
// "Missing base model." without one). Any object but None can be set (each
// assignment makes a new medium that copies then share); it cannot be
// deleted.
PyGetSetDef structure3d_medium_getset();

// The slots every solid type shares beyond fill_core_type: the number
// protocol of the operators.
void fill_structure3d_type(PyTypeObject& type, CoreTypeSpec spec);

}  // namespace zelk::python
