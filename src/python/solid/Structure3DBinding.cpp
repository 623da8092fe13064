/*
 * Carries calls on a Python solid to the core object behind it and wraps core results again,
 * whatever the class of solid. Most entry points take the solid through solid_or_raise; the copy
 * methods then meet in copy_through, and to_orthovex joins a registered geometry converter's
 * result with the solid's medium. Two tables are shared by all solid types, the geometry
 * converters and the operator functions. Both are filled from outside and looked up at each call,
 * so an entry must be in place before its first use, not before the types are made.
 */
#include "solid/Structure3DBinding.hpp"

#include <array>
#include <optional>

#include "files/ClassRecord.hpp"
#include "object/Converters.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorConversion.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/Registry.hpp"
#include "technology/OrthovexBaseModel.hpp"

namespace zelk::python {

namespace {

constexpr const char* unrecognized_message = "Unrecognized 3D structure type.";
constexpr const char* copy_failure = "Error copying 3D structure.";

// The binding of a solid class; null for any other.
const TypeBinding* solid_binding(const TypeBinding* binding) {
    if (!binding) return nullptr;
    // The class record decides, not the binding itself: a bound class of any other category is
    // treated like an unknown one.
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(binding->core_type));
    return record && record->category == ClassCategory::solid_structure ? binding : nullptr;
}

std::array<SolidGeometryConverter, type_id_count>& geometry_converters() {
    // A local static exists from the first call on, so registrations made by static objects in
    // other files find the table whatever order those files initialise in. Entries start as null,
    // meaning no converter.
    static std::array<SolidGeometryConverter, type_id_count> converters{};
    return converters;
}

// The solid of `self`: RuntimeError for an object of another type or one
// whose __init__ never succeeded.
std::shared_ptr<Structure3D> solid_or_raise(PyObject* self) {
    const TypeBinding* binding = solid_binding(find_python_binding(self));
    if (!binding) {
        PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
        return nullptr;
    }
    // This cast has no run-time check; the category test in solid_binding is what justifies it.
    auto solid = std::static_pointer_cast<Structure3D>(binding->from_python(self));
    if (!solid) PyErr_SetString(PyExc_RuntimeError, uninitialized_message);
    return solid;
}

PyObject* copy_through(PyObject* self, bool deep, DeepCopyMap& map) {
    auto solid = solid_or_raise(self);
    if (!solid) return nullptr;
    // Faces that a deep copy copies (paths) are resampled with these.
    map.settings = current_settings();
    std::shared_ptr<Structure3D> copy;
    if (!guarded([&] { copy = solid->copy(deep, map); })) return nullptr;
    // Copying can leave a Python error without throwing, and a result must not be returned while
    // one is pending. This comes before the null test so that the generic message does not replace
    // the real error.
    if (PyErr_Occurred()) return nullptr;
    if (!copy) {
        PyErr_SetString(PyExc_RuntimeError, copy_failure);
        return nullptr;
    }
    return structure3d_to_python(copy);
}

PyObject* structure3d_copy(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"deep", nullptr};
    // The "p" format takes any object by its truth value and writes an int, so this cannot be a
    // bool.
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    DeepCopyMap map;
    return copy_through(self, deep != 0, map);
}

PyObject* structure3d_copy_shallow(PyObject* self, PyObject*) {
    DeepCopyMap map;
    return copy_through(self, false, map);
}

// Any arguments are accepted. A memo dict, when one is given (as the copy
// module gives it), goes with the copy, so solids shared within one deep copy
// of Python values stay shared in it.
PyObject* structure3d_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The first positional argument wins over the keyword. Both lookups give borrowed references,
    // and a memo that is missing or not a dict, None included, leads to a copy with a private map.
    PyObject* memo = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (!memo && kwargs) memo = PyDict_GetItemString(kwargs, "memo");
    if (!memo || !PyDict_Check(memo)) {
        DeepCopyMap map;
        return copy_through(self, true, map);
    }
    PyRef held = PyRef::borrow(memo);
    PyObject* result = nullptr;
    {
        // The scope is built inside guarded because its construction may throw, and the optional
        // lets it outlive that lambda. The surrounding block destroys it before the failure branch
        // below touches the memo.
        std::optional<DeepCopyScope> scope;
        if (guarded([&] { scope.emplace(held.get()); })) result = copy_through(self, true, scope->map());
    }
    if (!result) forget_in_memo(held.get(), self);
    return result;
}

PyObject* structure3d_to_orthovex(PyObject* self, PyObject*) {
    auto solid = solid_or_raise(self);
    if (!solid) return nullptr;
    // A null geometry needs no test here, since orthovex_structure_from_geometry returns null for
    // it and leaves the converter's error pending.
    PyRef geometry = PyRef::steal(structure3d_to_orthovex_geometry(solid));
    return orthovex_structure_from_geometry(geometry.get(), solid->medium);
}

PyObject* structure3d_get_medium(PyObject* self, void*) {
    auto solid = solid_or_raise(self);
    return solid ? OrthovexBaseModel::get_object(solid->medium.get(), true) : nullptr;
}

int structure3d_set_medium(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for `del`, so this has to come before any other use
    // of `value`.
    if (reject_delete(value, "medium")) return -1;
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'medium' cannot be 'None'.");
        return -1;
    }
    auto solid = solid_or_raise(self);
    if (!solid) return -1;
    // The new medium is made before the assignment, so a value that cannot be converted leaves the
    // old one in place. Only this solid's pointer changes; others that share the old medium keep
    // it.
    return guarded([&] { solid->medium = make_orthovex_base_model(value); }) ? 0 : -1;
}

// The operator slots; without installed functions the other operand decides.
template <binaryfunc Structure3DOperators::*slot>
PyObject* operator_slot(PyObject* left, PyObject* right) {
    // The function is fetched at each call, so one installed after the types were created takes
    // effect. Python passes the operands in source order, so the solid may be on the right: `2 *
    // solid` arrives with 2 as `left`.
    binaryfunc function = structure3d_operators().*slot;
    if (!function) Py_RETURN_NOTIMPLEMENTED;
    return function(left, right);
}

// The types store a pointer to this table, so it has to last as long as they do. Slots not set
// here stay null, and Python then treats those operators as unsupported.
PyNumberMethods solid_number_methods = [] {
    PyNumberMethods methods{};
    methods.nb_add = operator_slot<&Structure3DOperators::add>;
    methods.nb_subtract = operator_slot<&Structure3DOperators::subtract>;
    methods.nb_multiply = operator_slot<&Structure3DOperators::multiply>;
    methods.nb_xor = operator_slot<&Structure3DOperators::exclusive_or>;
    return methods;
}();

}  // namespace

std::shared_ptr<Structure3D> structure3d_from_python(PyObject* object) {
    if (!object) return nullptr;
    // Unlike solid_or_raise this raises nothing, so callers can use it to probe an object of
    // unknown type.
    const TypeBinding* binding = solid_binding(find_python_binding(object));
    return binding ? std::static_pointer_cast<Structure3D>(binding->from_python(object)) : nullptr;
}

PyObject* structure3d_to_python(const std::shared_ptr<Structure3D>& structure) {
    if (structure)
        if (const TypeBinding* binding = solid_binding(find_core_binding(structure->type_id())))
            return binding->to_python(structure);
    PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return nullptr;
}

RegisterSolidGeometry::RegisterSolidGeometry(TypeId type, SolidGeometryConverter convert) {
    // A second registration for the same type replaces the first.
    geometry_converters()[static_cast<uint8_t>(type)] = convert;
}

PyObject* structure3d_to_orthovex_geometry(const std::shared_ptr<Structure3D>& structure) {
    // The id is compared with the table size before it is used as an index. A null solid, an id
    // out of range and a class without a converter all end in the same RuntimeError.
    SolidGeometryConverter convert =
        structure && structure->type_id() < type_id_count ? geometry_converters()[structure->type_id()] : nullptr;
    if (!convert) {
        PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
        return nullptr;
    }
    return convert(structure);
}

PyObject* orthovex_geometry_group(PyObject* geometries) {
    const OrthovexClasses& classes = orthovex_classes();
    // The "O" format adds a reference, so the caller still owns `geometries` afterwards.
    PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "geometries", geometries));
    if (!kwargs) return nullptr;
    return PyObject_Call(classes.geometry_group.get(), classes.empty_tuple.get(), kwargs.get());
}

PyObject* orthovex_structure_from_geometry(PyObject* geometry, const std::shared_ptr<Medium>& medium) {
    if (!geometry) return nullptr;
    // Held apart from the solid's member: making the arguments may run a
    // finaliser that sets the solid's medium, dropping the one read here.
    const std::shared_ptr<Medium> held = medium;
    const PyRef model = PyRef::steal(OrthovexBaseModel::get_object(held.get(), true));
    if (!model) return nullptr;
    const OrthovexClasses& classes = orthovex_classes();
    PyRef kwargs = PyRef::steal(Py_BuildValue("{sOsO}", "geometry", geometry, "medium", model.get()));
    if (!kwargs) return nullptr;
    return PyObject_Call(classes.structure.get(), classes.empty_tuple.get(), kwargs.get());
}

Structure3DOperators& structure3d_operators() {
    static Structure3DOperators operators;
    return operators;
}

std::vector<PyMethodDef> structure3d_methods(bool copy_takes_deep, const char* to_orthovex_doc) {
    // The two entries differ in flags as well as text: with METH_NOARGS Python itself rejects
    // `deep`, so a type without that option never reaches the parser.
    PyMethodDef copy = copy_takes_deep
                           ? PyMethodDef{"copy", method_cast(structure3d_copy), METH_VARARGS | METH_KEYWORDS,
                                         "copy(self, deep=False)\n--\n\nCreate a copy of this 3D structure.\n\n"
                                         "Args:\n    deep (bool): If set, creates copies of any internal "
                                         "structures.\n\nReturns:\n    New copy."}
                           : PyMethodDef{"copy", structure3d_copy_shallow, METH_NOARGS,
                                         "copy(self)\n--\n\nCreate a copy of this 3D structure.\n\n"
                                         "Returns:\n    New copy."};
    // The list has no closing null entry, which CPython expects at the end of a method table.
    // `to_orthovex_doc` is stored as a pointer and must stay valid as long as the entries are
    // used.
    return {
        copy,
        {"__copy__", structure3d_copy_shallow, METH_NOARGS,
         "__copy__(self)\n--\n\nCreate a shallow copy of this 3D structure."},
        {"__deepcopy__", method_cast(structure3d_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a deep copy of this 3D structure."},
        {"to_orthovex", structure3d_to_orthovex, METH_NOARGS, to_orthovex_doc},
    };
}

PyGetSetDef structure3d_medium_getset() {
    return {"medium", structure3d_get_medium, structure3d_set_medium, "Medium: Medium of this 3D structure.",
            nullptr};
}

void fill_structure3d_type(PyTypeObject& type, CoreTypeSpec spec) {
    fill_core_type(type, std::move(spec));
    // Set after fill_core_type so that nothing done there can replace the number table.
    type.tp_as_number = &solid_number_methods;
}

}  // namespace zelk::python
