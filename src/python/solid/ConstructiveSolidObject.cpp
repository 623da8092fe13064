/*
 * Binds the core's constructive solid to Python: construction, attribute access and conversion
 * into the simulation package's geometry. Python values are parsed into local operand sets and
 * operations first and reach the core object last, so a refused argument leaves an existing solid
 * unchanged. Conversion goes through one recursion-guarded entry point, which the geometry
 * registry also calls, so solids nested in operands come back to it. It works on a shallow copy,
 * settles emptiness first, then yields either a group of members or a clip of two operand
 * geometries. The type object starts blank and is filled by the prepare function handed to the
 * type registry.
 */
#include "solid/ConstructiveSolidObject.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "object/ConfigObject.hpp"
#include "object/ErrorConversion.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Registry.hpp"
#include "solid/Structure3DBinding.hpp"
#include "solid/Structure3DDispatch.hpp"
#include "technology/OrthovexBaseModel.hpp"

namespace zelk::python {

using zelk::ConstructiveSolid;
using Operation = ConstructiveSolid::Operation;
using OperandSet = ConstructiveSolid::OperandSet;

namespace {

constexpr const char* operation_message = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
constexpr const char* self_message = "A ConstructiveSolid cannot contain itself.";

bool constructive_solid_equal(const ConstructiveSolid& a, const ConstructiveSolid& b) {
    return structures3d_equal(a, b);
}

// The operation of its one-character text; false with ValueError otherwise.
bool operation_from_text(std::string_view text, Operation& operation) {
    // The position in `symbols` becomes the enum's numeric value, so the order of these characters
    // has to match the numbering of `Operation`: "-" is found at 2 and gives the operation
    // numbered 2. The size test refuses the empty text and longer ones such as "+-".
    constexpr std::string_view symbols = "+*-^";
    const size_t at = text.size() == 1 ? symbols.find(text[0]) : std::string_view::npos;
    if (at == std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, operation_message);
        return false;
    }
    operation = Operation{static_cast<int32_t>(at)};
    return true;
}

// A solid's medium offered to an empty slot: only one backed by a model.
void offer_medium(const Structure3D& solid, std::shared_ptr<Medium>* slot) {
    // A slot that is already filled is left alone, so an explicit medium wins over those of the
    // operands, and among the operands the first model-backed one wins.
    if (slot && !*slot && dynamic_cast<const OrthovexBaseModel*>(solid.medium.get())) *slot = solid.medium;
}

// One solid or an iterable of solids as an operand set; false with a Python
// error. `slot`, when given, takes the first model-backed medium met.
bool operand_set_from_python(PyObject* object, const char* name, std::shared_ptr<Medium>* slot, OperandSet& out) {
    // The single solid is tried before iteration. The set is built locally and moved to `out` at
    // the end, so `out` is untouched on failure, although `slot` may already have been filled by
    // then.
    if (auto solid = structure3d_from_python(object)) {
        offer_medium(*solid, slot);
        OperandSet set;
        if (!guarded([&] { set.insert(std::move(solid)); })) return false;
        out = std::move(set);
        return true;
    }
    // Not being a solid is no failure yet: an error left by that attempt must not stay pending
    // while the object is iterated. A null object, as a deleted attribute passes, skips the
    // iterator call and gets the same TypeError as a non-iterable.
    PyErr_Clear();
    PyRef iterator = PyRef::steal(object ? PyObject_GetIter(object) : nullptr);
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument '%s' must be either a 3D structure or an iterable of those.",
                               name);
        return false;
    }
    OperandSet set;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        auto solid = structure3d_from_python(item.get());
        if (!solid) {
            PyErr_Format(PyExc_TypeError, "All items in '%s' must be 3D structures.", name);
            return false;
        }
        // The medium has to be read before the next line moves the pointer away and leaves `solid`
        // null.
        offer_medium(*solid, slot);
        if (!guarded([&] { set.insert(std::move(solid)); })) return false;
    }
    // `PyIter_Next` returns null both at the end and when the iterator raises; without this test a
    // generator that fails halfway would pass as a shorter, complete operand.
    if (PyErr_Occurred()) return false;
    out = std::move(set);
    return true;
}

// The operands are scanned in order with the same medium slot, so the second supplies a medium
// only if neither the argument nor the first did. One empty operand is accepted, two are not. The
// core object is installed as the last step, when nothing can be refused any more.
int constructive_solid_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "medium", nullptr};
    PyObject* operand1_arg = nullptr;
    PyObject* operand2_arg = nullptr;
    const char* operation_arg = nullptr;
    PyObject* medium_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOs|O:ConstructiveSolid", const_cast<char**>(keywords),
                                     &operand1_arg, &operand2_arg, &operation_arg, &medium_arg))
        return -1;
    Operation operation;
    if (!operation_from_text(operation_arg, operation)) return -1;
    std::shared_ptr<Medium> medium;
    if (medium_arg != Py_None && !guarded([&] { medium = make_orthovex_base_model(medium_arg); })) return -1;
    OperandSet operand1, operand2;
    if (!operand_set_from_python(operand1_arg, "operand1", &medium, operand1)) return -1;
    if (!operand_set_from_python(operand2_arg, "operand2", &medium, operand2)) return -1;
    if (operand1.empty() && operand2.empty()) {
        PyErr_SetString(PyExc_ValueError, "ConstructiveSolid requires at least 1 operand.");
        return -1;
    }
    // A new solid is reached by nothing yet, so it cannot hold itself.
    std::shared_ptr<ConstructiveSolid> solid;
    if (!guarded([&] {
            solid = std::make_shared<ConstructiveSolid>(std::move(operand1), std::move(operand2), operation,
                                                        std::move(medium));
        }))
        return -1;
    install_core<ConstructiveSolid>(self, std::move(solid));
    return 0;
}

// Works from a copy of the set, so a change to the solid while the Python objects are made cannot
// disturb the loop. On failure the partly filled list is dropped with its empty slots, which a
// list allows. The caller gets a new list: appending to it does not alter the solid, assigning the
// attribute does.
PyObject* operand_to_python(const OperandSet& set) {
    const auto members = copied_items(set);
    if (!members) return nullptr;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(members->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const auto& member : *members) {
        PyObject* item = structure3d_to_python(member);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), index++, item);
    }
    return list.release();
}

template <int which>
PyObject* get_operand(PyObject* self, void*) {
    const auto solid = core_of<ConstructiveSolid>(self);
    if (!solid) return nullptr;
    return operand_to_python(which == 1 ? solid->operand1() : solid->operand2());
}

// Deleting is taken as None, which is neither a solid nor iterable.
template <int which>
int set_operand(PyObject* self, PyObject* value, void*) {
    const char* name = which == 1 ? "operand1" : "operand2";
    OperandSet set;
    // No medium slot is passed: operands assigned later leave the solid's medium as it is.
    if (!operand_set_from_python(value, name, nullptr, set)) return -1;
    const auto solid = core_of<ConstructiveSolid>(self);
    if (!solid) return -1;
    bool accepted = false;
    // Two separate failures come out of this call: an exception, already turned into a Python
    // error by `guarded`, and a refusal through `accepted`, which still needs its message. The
    // refusal keeps ownership free of cycles, which shared pointers would never release and a
    // recursive walk would never leave.
    if (!guarded([&] { accepted = which == 1 ? solid->set_operand1(std::move(set)) : solid->set_operand2(std::move(set)); }))
        return -1;
    if (!accepted) {
        PyErr_SetString(PyExc_ValueError, self_message);
        return -1;
    }
    return 0;
}

PyObject* get_operation(PyObject* self, void*) {
    const auto solid = core_of<ConstructiveSolid>(self);
    if (!solid) return nullptr;
    const char symbol = ConstructiveSolid::operation_symbol(solid->operation);
    // A zero symbol gives an empty string instead of a string holding a null character.
    return PyUnicode_FromStringAndSize(&symbol, symbol ? 1 : 0);
}

int set_operation(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "operation")) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    Operation operation;
    // The text goes in with its real length, so "+" followed by a null character counts as two
    // characters and is refused, not cut down to "+".
    if (!operation_from_text(std::string_view(text, static_cast<size_t>(size)), operation)) return -1;
    const auto solid = core_of<ConstructiveSolid>(self);
    if (!solid) return -1;
    solid->operation = operation;
    return 0;
}

// The geometry of the members of both operands, each once.
PyObject* union_geometry(const ConstructiveSolid& solid) {
    if (solid.operand1().empty()) return structure3d_set_to_orthovex_geometry(solid.operand2());
    if (solid.operand2().empty()) return structure3d_set_to_orthovex_geometry(solid.operand1());
    // Merging into one set drops members that both operands share: {a, b} and {b, c} give a group
    // of a, b and c, with b converted once.
    OperandSet all;
    if (!guarded([&] {
            all = solid.operand1();
            all.insert(solid.operand2().begin(), solid.operand2().end());
        }))
        return nullptr;
    return structure3d_set_to_orthovex_geometry(all);
}

// Null stands for an operation that has no clip. Union falls there too, which is why the caller
// deals with unions before asking for a name.
const char* clip_name(Operation operation) {
    switch (operation) {
        case Operation::Intersection:
            return "intersection";
        case Operation::Difference:
            return "difference";
        case Operation::SymmetricDifference:
            return "symmetric_difference";
        default:
            return nullptr;
    }
}

PyObject* solid_geometry(const ConstructiveSolid& source) {
    // A shallow copy: converting the operands runs Python code, which may
    // give the solid other operands or another operation.
    std::optional<ConstructiveSolid> copy;
    if (!guarded([&] { copy.emplace(source); })) return nullptr;
    const ConstructiveSolid& solid = *copy;
    ErrorHandler error;
    bool empty = false;
    // Three outcomes are told apart: an exception becomes a Python error in `guarded`, a problem
    // recorded in `error` is raised on the next line, and only then is `empty` meaningful.
    if (!guarded([&] { empty = solid.is_trivially_empty(current_settings(), error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, "Empty ConstructiveSolid cannot be converted to a Orthovex geometry.");
        return nullptr;
    }
    if (solid.operation == Operation::Union) return union_geometry(solid);
    // Emptiness is settled: a lone operand here stands for the whole solid.
    if (solid.operand1().empty()) return structure3d_set_to_orthovex_geometry(solid.operand2());
    if (solid.operand2().empty()) return structure3d_set_to_orthovex_geometry(solid.operand1());
    const char* name = clip_name(solid.operation);
    if (!name) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized ConstructiveSolid operation.");
        return nullptr;
    }
    // The order matters for a difference, where `geometry_b` is cut out of `geometry_a`. Both
    // references are owned here, as the dictionary built below takes its own.
    PyRef a = PyRef::steal(structure3d_set_to_orthovex_geometry(solid.operand1()));
    if (!a) return nullptr;
    PyRef b = PyRef::steal(structure3d_set_to_orthovex_geometry(solid.operand2()));
    if (!b) return nullptr;
    const OrthovexClasses& classes = orthovex_classes();
    PyRef kwargs =
        PyRef::steal(Py_BuildValue("{sssOsO}", "operation", name, "geometry_a", a.get(), "geometry_b", b.get()));
    if (!kwargs) return nullptr;
    return PyObject_Call(classes.clip_operation.get(), classes.empty_tuple.get(), kwargs.get());
}

constexpr const char* constructive_solid_doc =
    "ConstructiveSolid(operand1, operand2, operation, medium=None)\n--\n\n"
    "Constructive geometry based on combinations of solids.\n\n"
    "Args:\n"
    "    operand1 (Structure3D | Iterable[Structure3D]): First operand: one\n"
    "      solid, or solids whose union is used.\n"
    "    operand2 (Structure3D | Iterable[Structure3D]): Second operand, in\n"
    "      the same forms.\n"
    "    operation (str): One of \"+\" (union), \"*\" (intersection), \"-\"\n"
    "      (difference) or \"^\" (symmetric difference).\n"
    "    medium (Medium): Medium of the solid. When unset, the medium of the\n"
    "      first operand is used.\n\n"
    "The operands are shared, not copied. The operators ``+``, ``*``, ``-``\n"
    "and ``^`` between solids build constructive solids as well.\n\n"
    "Example:\n"
    "    >>> hollow = ConstructiveSolid(outer, inner, \"-\")\n"
    "    >>> same = outer - inner";

// Fills the blank type object with methods, attributes and the constructor. The operators are
// installed here as well, so they come into force together with this type.
int prepare_constructive_solid() {
    CoreTypeSpec spec = core_type_spec<ConstructiveSolid, constructive_solid_equal>(
        "zelphane.ConstructiveSolid", constructive_solid_doc, constructive_solid_init);
    spec.methods = structure3d_methods(
        true, "to_orthovex(self)\n--\n\nCreate a Orthovex structure from this 3D structure.\n\n"
              "Returns:\n    orthovex.Structure");
    spec.getset = {
        {"operand1", get_operand<1>, set_operand<1>, "list[Structure3D]: First operand.", nullptr},
        {"operand2", get_operand<2>, set_operand<2>, "list[Structure3D]: Second operand.", nullptr},
        {"operation", get_operation, set_operation, "str: Operation: \"+\", \"*\", \"-\" or \"^\".", nullptr},
        structure3d_medium_getset(),
        properties_getset<ConstructiveSolid>(),
        id_getset<ConstructiveSolid>(),
    };
    fill_structure3d_type(constructive_solid_type, std::move(spec));
    install_constructive_solid_operators();
    return 0;
}

RegisterType register_constructive_solid(core_binding<ConstructiveSolid, constructive_solid_to_python>(
    &constructive_solid_type, "ConstructiveSolid", prepare_constructive_solid, TypeId::ConstructiveSolid));

// Solids reach the converter through their type id, and the cast relies on that alone: there is no
// run-time check that the pointer really is a ConstructiveSolid.
RegisterSolidGeometry constructive_solid_geometry(TypeId::ConstructiveSolid,
                                                  [](const std::shared_ptr<Structure3D>& solid) {
                                                      return constructive_solid_to_orthovex_geometry(
                                                          static_cast<const ConstructiveSolid&>(*solid));
                                                  });

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Defined outside the unnamed namespace because the header declares it extern. The registration
// above needs just its address, so the blank state is enough until the type is prepared.
PyTypeObject constructive_solid_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* constructive_solid_to_python(const std::shared_ptr<ConstructiveSolid>& solid) {
    return core_to_python<ConstructiveSolid>(&constructive_solid_type, solid);
}

PyObject* constructive_solid_to_orthovex_geometry(const ConstructiveSolid& solid) {
    // Nested solids convert through here again: deep trees end in
    // RecursionError instead of exhausting the stack.
    if (Py_EnterRecursiveCall(" while converting a ConstructiveSolid")) return nullptr;
    // The work sits in its own function so that all of its early returns pass through the single
    // leave call below.
    PyObject* geometry = solid_geometry(solid);
    Py_LeaveRecursiveCall();
    return geometry;
}

}  // namespace zelk::python
