// The operators +, -, * and ^ between solids: each builds a constructive
// solid over the operand sets of its two operands and changes neither.
#include <utility>

#include "object/ErrorConversion.hpp"
#include "solid/ConstructiveSolidObject.hpp"
#include "solid/Structure3DBinding.hpp"
#include "solid/Structure3DDispatch.hpp"

namespace zelk::python {

using zelk::ConstructiveSolid;
using Operation = ConstructiveSolid::Operation;
using OperandSet = ConstructiveSolid::OperandSet;

namespace {

// The members one operand contributes: those of a constructive solid that is
// a plain union of its operands (its own medium then plays no part), else
// the operand itself.
OperandSet operand_set(const std::shared_ptr<Structure3D>& solid) {
    if (auto constructive = std::dynamic_pointer_cast<ConstructiveSolid>(solid)) {
        const Operation operation = constructive->operation;
        const bool first_empty = constructive->operand1().empty();
        const bool second_empty = constructive->operand2().empty();
        if (operation == Operation::Union || (operation == Operation::SymmetricDifference && first_empty) ||
            ((operation == Operation::Difference || operation == Operation::SymmetricDifference) && second_empty)) {
            OperandSet set = constructive->operand1();
            set.insert(constructive->operand2().begin(), constructive->operand2().end());
            return set;
        }
    }
    return OperandSet{solid};
}

bool same_members(const OperandSet& a, const OperandSet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& member : a)
        if (!b.contains(member)) return false;
    return true;
}

// The solids of both operands; false with RuntimeError when either is
// something else.
bool operands(PyObject* left, PyObject* right, std::shared_ptr<Structure3D>& a, std::shared_ptr<Structure3D>& b) {
    a = structure3d_from_python(left);
    b = structure3d_from_python(right);
    if (a && b) return true;
    PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between 3D structures.");
    return false;
}

// A new solid with the medium of `a`, as a Python object.
PyObject* make_solid(const std::shared_ptr<Structure3D>& a, OperandSet operand1, OperandSet operand2,
                     Operation operation) {
    std::shared_ptr<ConstructiveSolid> solid;
    if (!guarded([&] {
            solid = std::make_shared<ConstructiveSolid>(std::move(operand1), std::move(operand2), operation,
                                                        a->medium);
        }))
        return nullptr;
    return constructive_solid_to_python(solid);
}

// An int (bool included) equal to 0: the start value of the built-in sum.
bool is_zero(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && value == 0;
}

// The operands of a binary operator between two solids: `equal` when they
// compare equal (the operator then needs no sets), otherwise the operand set
// each contributes. False with a Python error set.
struct Gathered {
    std::shared_ptr<Structure3D> a;
    bool equal = false;
    OperandSet first, second;
};

bool gather(PyObject* left, PyObject* right, Gathered& g) {
    std::shared_ptr<Structure3D> b;
    if (!operands(left, right, g.a, b)) return false;
    return guarded([&] {
        g.equal = structures3d_equal(*g.a, *b);
        if (g.equal) return;
        g.first = operand_set(g.a);
        g.second = operand_set(b);
    });
}

PyObject* solid_add(PyObject* left, PyObject* right) {
    if (is_zero(right)) return Py_NewRef(left);
    if (is_zero(left)) return Py_NewRef(right);
    Gathered g;
    if (!gather(left, right, g)) return nullptr;
    if (g.equal) return Py_NewRef(left);
    g.first.merge(g.second);
    return make_solid(g.a, std::move(g.first), {}, Operation::Union);
}

PyObject* solid_subtract(PyObject* left, PyObject* right) {
    Gathered g;
    if (!gather(left, right, g)) return nullptr;
    if (g.equal) Py_RETURN_NONE;
    for (const auto& member : g.second) g.first.erase(member);
    if (g.first.empty()) Py_RETURN_NONE;
    return make_solid(g.a, std::move(g.first), std::move(g.second), Operation::Difference);
}

PyObject* solid_multiply(PyObject* left, PyObject* right) {
    Gathered g;
    if (!gather(left, right, g)) return nullptr;
    if (g.equal) return Py_NewRef(left);
    if (same_members(g.first, g.second)) return make_solid(g.a, std::move(g.first), {}, Operation::Union);
    return make_solid(g.a, std::move(g.first), std::move(g.second), Operation::Intersection);
}

PyObject* solid_xor(PyObject* left, PyObject* right) {
    Gathered g;
    if (!gather(left, right, g)) return nullptr;
    if (g.equal || same_members(g.first, g.second)) Py_RETURN_NONE;
    return make_solid(g.a, std::move(g.first), std::move(g.second), Operation::SymmetricDifference);
}

}  // namespace

void install_constructive_solid_operators() {
    Structure3DOperators& operators = structure3d_operators();
    operators.add = solid_add;
    operators.subtract = solid_subtract;
    operators.multiply = solid_multiply;
    operators.exclusive_or = solid_xor;
}

}  // namespace zelk::python
