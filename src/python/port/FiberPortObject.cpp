/*
 * Defines the Python type zelphane.FiberPort, a Port3D whose mode is a FiberMode. The constructor
 * and several setters share converters that set a Python error and return false on bad input. The
 * constructor fills a detached FiberMode, builds the Port3D around it and installs that port in
 * the Python object as its last step. Getters and setters then reach the mode through
 * fiber_mode_of and read or change it in place. Lengths are held as integers in database units and
 * handed out in user units. A static object registers the type together with the function that
 * prepares it.
 */
#include <cmath>
#include <limits>
#include <string>

#include "object/CopiedItems.hpp"
#include "object/CoreCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "port/Port3DConversions.hpp"
#include "port/Port3DObject.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/Units.hpp"
#include "technology/PortSpec.hpp"

namespace zelk::python {

using zelk::FiberMode;
using zelk::Port3D;

namespace {

constexpr const char* polarization_message = "Argument 'polarization' must be '', 'TE', 'TM', or None.";
constexpr const char* cross_section_message = "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples.";

// Maps the text to the stored code: 0 for no filter, 1 for TE, 2 for TM. A null pointer, an empty
// string and the text "None" all give 0. Only all-upper or all-lower case matches, so "Te" raises
// ValueError, and out then keeps its value.
bool polarization_code(const char* text, int32_t& out) {
    const std::string value = text ? text : "";
    if (value.empty() || value == "None") {
        out = 0;
    } else if (value == "TE" || value == "te") {
        out = 1;
    } else if (value == "TM" || value == "tm") {
        out = 2;
    } else {
        PyErr_SetString(PyExc_ValueError, polarization_message);
        return false;
    }
    return true;
}

// None gives 0 (not set).
bool target_neff_value(PyObject* value, double& out) {
    // The null case is an argument left out of the constructor call. As 0 stands for "not set", an
    // explicit 0.0 has the same effect as None and reads back as None.
    if (!value || value == Py_None) {
        out = 0;
        return true;
    }
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(v)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'target_neff' must be finite.");
        return false;
    }
    out = v;
    return true;
}

// Reads two lengths through the converter for 2D points, so they arrive as integers in database
// units. out is written only on success.
bool length_pair(PyObject* value, const char* name, std::array<int64_t, 2>& out) {
    Point pair;
    if (!point_from_python(value, name, true, pair)) return false;
    out = {pair[0], pair[1]};
    return true;
}

// The entries of a cross-section argument; nothing is changed on failure.
bool cross_section_from_python(PyObject* value, std::vector<FiberMode::Entry>& out) {
    if (!value || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, cross_section_message);
        return false;
    }
    const Py_ssize_t count = PySequence_Size(value);
    if (count < 0) return false;
    std::vector<FiberMode::Entry> entries;
    if (!reserve_items(entries, count, "cross_section")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(value, i));
        if (!item) return false;
        // -1 stands for an item that is no sequence or whose length cannot be read, and it fails
        // the same test as a wrong length. An item with three elements has size 3 and raises the
        // TypeError with its index.
        Py_ssize_t size = PySequence_Check(item.get()) ? PySequence_Size(item.get()) : -1;
        if (size != 2) {
            raise_conversion_error(PyExc_TypeError,
                                   "Argument 'cross_section[%zd]' must be a sequence with '(structure, medium)'.", i);
            return false;
        }
        // PySequence_GetItem returns a new reference, and a custom sequence may create the element
        // on demand, so each one is held until its conversion is done.
        PyRef first = PyRef::steal(PySequence_GetItem(item.get(), 0));
        if (!first) return false;
        PyRef second = PyRef::steal(PySequence_GetItem(item.get(), 1));
        if (!second) return false;
        std::shared_ptr<Structure> structure = structure_from_python(first.get());
        if (!structure) {
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd][0]' must be a 2D structure.", i);
            return false;
        }
        std::shared_ptr<Medium> medium;
        // A false return from guarded is passed on as a failure; no error is set here, so guarded
        // must have set one.
        if (!guarded([&] { medium = make_orthovex_base_model(second.get()); })) return false;
        entries.emplace_back(std::move(structure), std::move(medium));
    }
    out = std::move(entries);
    return true;
}

// Every argument is converted and checked on a FiberMode that no port holds yet. Each early return
// therefore leaves the Python object as it was, including one that already has a port from an
// earlier __init__ call.
int fiber_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center",         "input_vector", "size",        "extrusion_limits",
                                     "cross_section",  "num_modes",    "polarization", "target_neff",
                                     "added_solver_modes", nullptr};
    PyObject *center_arg = nullptr, *input_arg = nullptr, *size_arg = nullptr, *limits_arg = nullptr;
    PyObject *cross_section = nullptr, *target_arg = nullptr;
    int num_modes = 1, added = 0;
    const char* polarization_text = nullptr;
    // The pointers must follow the order of keywords, and their C types must match the format
    // letters. The letter z takes a str or None and gives nullptr for None, which
    // polarization_code reads as no filter.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OizOi:FiberPort", const_cast<char**>(keywords), &center_arg,
                                     &input_arg, &size_arg, &limits_arg, &cross_section, &num_modes,
                                     &polarization_text, &target_arg, &added))
        return -1;
    auto mode = std::make_shared<FiberMode>();
    if (!target_neff_value(target_arg, mode->target_neff)) return -1;
    std::array<int64_t, 3> center{};
    if (!center_from_python(center_arg, center)) return -1;
    std::array<double, 3> input{};
    if (!input_vector_from_python(input_arg, input)) return -1;
    if (!length_pair(size_arg, "size", mode->size)) return -1;
    // The signs of the size are dropped: (-4, 3) and (4, 3) describe the same plane.
    mode->size = {std::llabs(mode->size[0]), std::llabs(mode->size[1])};
    if (!length_pair(limits_arg, "extrusion_limits", mode->extrusion_limits)) return -1;
    // Tested after the conversion to integers, so a lower limit that becomes 0 in database units
    // is refused too. Limits of (-1, 2) pass; (0, 2) and (-1, 0) do not.
    if (mode->extrusion_limits[0] >= 0) {
        PyErr_SetString(PyExc_ValueError, "The lower 'extrusion_limit' must be negative to guarantee that the "
                                          "cross-section structures are present in the port plane.");
        return -1;
    }
    if (mode->extrusion_limits[1] <= 0) {
        PyErr_SetString(PyExc_ValueError, "The upper 'extrusion_limit' must be positive to guarantee that the "
                                          "cross-section structures are present in the port plane.");
        return -1;
    }
    if (num_modes <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    if (added < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    // The casts rely on the sign tests above: unchecked, -1 would turn into 4294967295 modes.
    mode->modes = static_cast<uint32_t>(num_modes);
    mode->added_modes = static_cast<uint32_t>(added);
    if (!polarization_code(polarization_text, mode->polarization)) return -1;
    // Leaving the argument out keeps the cross-section empty. Passing None does not: it is no
    // sequence and raises TypeError.
    if (cross_section && !cross_section_from_python(cross_section, mode->cross_section)) return -1;
    std::shared_ptr<Port3D> port;
    if (!guarded([&] { port = std::make_shared<Port3D>(center, input, mode, current_settings()); })) return -1;
    // Installing comes last, once construction can no longer fail, and hands the only local
    // reference to the port over to the Python object.
    install_core<Port3D>(self, std::move(port));
    return 0;
}

// The port's mode, held with the port.
std::shared_ptr<FiberMode> fiber_mode_of(PyObject* self) {
    const auto port = core_of<Port3D>(self);
    // The aliasing constructor of shared_ptr: the result points at the mode but shares ownership
    // with port.owner(), so the mode cannot disappear while a caller uses it. On nullptr the
    // callers just return their failure value, which relies on core_of having set the Python
    // error.
    return port ? std::shared_ptr<FiberMode>(port.owner(), port->fiber_mode()) : nullptr;
}

// One getter body for both pairs of lengths; the member pointer picks the field at compile time.
// The array holds converted copies, so writing to its elements does not change the port.
template <std::array<int64_t, 2> FiberMode::*member>
PyObject* get_pair(PyObject* self, void*) {
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    // shared_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
    const auto& pair = mode.get()->*member;
    PyObject* array = vector2_to_numpy(Vec2{to_user_units(pair[0]), to_user_units(pair[1])});
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    }
    return array;
}

// Signs are kept here: only the constructor insists on them.
template <std::array<int64_t, 2> FiberMode::*member>
int set_pair(PyObject* self, PyObject* value, void* closure) {
    std::array<int64_t, 2> pair{};
    // The closure carries the attribute name given in the getset table. The value is converted
    // before the mode is fetched, because the conversion can run Python code that might replace
    // the port; the write then reaches the current one.
    if (!length_pair(value, static_cast<const char*>(closure), pair)) return -1;
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return -1;
    mode.get()->*member = pair;
    return 0;
}

PyObject* get_cross_section(PyObject* self, void*) {
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    // Held: the conversions may run Python code that changes the port.
    const auto entries = copied_items(mode->cross_section);
    if (!entries) return nullptr;
    // The slots of a new list start out null, and freeing a partly filled list is allowed, so the
    // early returns in the loop can simply drop it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < entries->size(); ++i) {
        PyRef structure = PyRef::steal(structure_to_python((*entries)[i].first));
        if (!structure) return nullptr;
        PyRef medium = PyRef::steal(OrthovexBaseModel::get_object((*entries)[i].second.get(), true));
        if (!medium) return nullptr;
        PyObject* pair = PyTuple_Pack(2, structure.get(), medium.get());
        if (!pair) return nullptr;
        // The list takes over the reference to pair, so pair must not be released here.
        // PyTuple_Pack took its own references to the two elements, which lets the PyRefs drop
        // theirs.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

// Replaces the whole cross-section; an empty sequence clears it. All entries are converted into a
// local vector first, and the mode is fetched afterwards, since the conversions may run Python
// code.
int set_cross_section(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "cross_section")) return -1;
    std::vector<FiberMode::Entry> entries;
    if (!cross_section_from_python(value, entries)) return -1;
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return -1;
    mode->cross_section = std::move(entries);
    return 0;
}

template <uint32_t FiberMode::*member>
PyObject* get_count(PyObject* self, void*) {
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    return mode ? PyLong_FromUnsignedLong(mode.get()->*member) : nullptr;
}

// low is the smallest value accepted: 1 for num_modes and 0 for added_solver_modes, the same lower
// bounds as in the constructor. The upper bound is that of uint32_t, wider than the C int the
// constructor parses.
template <uint32_t FiberMode::*member, long long low>
int set_count(PyObject* self, PyObject* value, void* closure) {
    if (reject_delete(value, static_cast<const char*>(closure))) return -1;
    int overflow = 0;
    // An integer beyond 64 bits gives -1 with overflow set but no Python error, so it passes the
    // next test and is refused by the range test. For 2**32 there is no overflow, yet it exceeds
    // 4294967295 and is refused there as well.
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow || v < low || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return -1;
    }
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return -1;
    mode.get()->*member = static_cast<uint32_t>(v);
    return 0;
}

PyObject* get_polarization(PyObject* self, void*) {
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    return mode ? PyUnicode_FromString(zelk::polarization_name(mode->polarization)) : nullptr;
}

int set_polarization(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "polarization")) return -1;
    // text stays null for None, which clears the filter. Otherwise it points into a buffer owned
    // by the str object, so it is valid only while value lives and must not be stored.
    const char* text = nullptr;
    if (value != Py_None) {
        text = PyUnicode_AsUTF8(value);
        if (!text) return -1;
    }
    int32_t code = 0;
    if (!polarization_code(text, code)) return -1;
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return -1;
    mode->polarization = code;
    return 0;
}

PyObject* get_target_neff(PyObject* self, void*) {
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return nullptr;
    if (mode->target_neff == 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(mode->target_neff);
}

int set_target_neff(PyObject* self, PyObject* value, void*) {
    // Needed before the conversion: deleting an attribute passes a null value, which
    // target_neff_value would take for None and silently clear the target.
    if (reject_delete(value, "target_neff")) return -1;
    double v = 0;
    if (!target_neff_value(value, v)) return -1;
    const std::shared_ptr<FiberMode> mode = fiber_mode_of(self);
    if (!mode) return -1;
    mode->target_neff = v;
    return 0;
}

// Python takes the text signature from the first part, up to the "--" line, so that layout must
// stay. The defaults written here have to match the initial values in fiber_init.
constexpr const char* fiber_doc =
    "FiberPort(center, input_vector, size, extrusion_limits, cross_section=(), num_modes=1, polarization=None, "
    "target_neff=None, added_solver_modes=0)\n--\n\n"
    "3D port of an optical fiber, or of any waveguide extruded from a 2D\n"
    "cross-section.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center (x, y, z).\n"
    "    input_vector (Sequence[float]): Direction in which light enters the\n"
    "      component.\n"
    "    size (Sequence[float]): Width and height of the mode-solving plane.\n"
    "    extrusion_limits (Sequence[float]): How far the cross-section is\n"
    "      extruded behind (negative) and ahead of (positive) the port plane.\n"
    "    cross_section (Sequence[tuple]): (structure, medium) pairs of the\n"
    "      cross-section, centred on the origin of the port plane.\n"
    "    num_modes (int): Number of modes of the port.\n"
    "    polarization (str | None): Mode filter: 'TE', 'TM' or None.\n"
    "    target_neff (float | None): Target effective index for mode solving.\n"
    "    added_solver_modes (int): Further modes solved for, not part of the\n"
    "      S parameters.";

int prepare_fiber_port() {
    // The accessors and methods common to 3D ports come first, from port3d_methods and
    // port3d_getset; those specific to fiber ports are appended to the same spec before it is
    // turned into a type.
    CoreTypeSpec spec{"zelphane.FiberPort",
                      fiber_doc,
                      static_cast<Py_ssize_t>(sizeof(CoreObject<Port3D>)),
                      core_new<Port3D>,
                      core_dealloc<Port3D>,
                      fiber_init,
                      core_text<Port3D, true>,
                      core_text<Port3D, false>,
                      port3d_richcompare,
                      port3d_methods(),
                      port3d_getset()};
    for (const PyMethodDef& method : fiber_port_conversion_methods()) spec.methods.push_back(method);
    // The closure field of a getset entry is a plain void*, which a string literal does not
    // convert to, hence the writable arrays. They are static because the type keeps pointers to
    // them after this function returns.
    static char size_name[] = "size";
    static char limits_name[] = "extrusion_limits";
    static char modes_name[] = "num_modes";
    static char added_name[] = "added_solver_modes";
    spec.getset.insert(
        spec.getset.end(),
        {
            {"size", get_pair<&FiberMode::size>, set_pair<&FiberMode::size>,
             "ndarray: Width and height of the mode-solving plane.", size_name},
            {"extrusion_limits", get_pair<&FiberMode::extrusion_limits>, set_pair<&FiberMode::extrusion_limits>,
             "ndarray: Extrusion of the cross-section behind and ahead of the port plane.", limits_name},
            {"cross_section", get_cross_section, set_cross_section,
             "list[tuple]: (structure, medium) pairs of the cross-section.", nullptr},
            {"num_modes", get_count<&FiberMode::modes>, set_count<&FiberMode::modes, 1>, "int: Number of modes.",
             modes_name},
            {"added_solver_modes", get_count<&FiberMode::added_modes>, set_count<&FiberMode::added_modes, 0>,
             "int: Further modes solved for.", added_name},
            {"polarization", get_polarization, set_polarization, "str: Mode filter: 'TE', 'TM' or ''.", nullptr},
            {"target_neff", get_target_neff, set_target_neff, "float | None: Target effective index.", nullptr},
        });
    fill_core_type(fiber_port_type, std::move(spec));
    // Lets Python classes derive from FiberPort. The flag is added to those already present.
    fiber_port_type.tp_flags |= Py_TPFLAGS_BASETYPE;
    return 0;
}

// The same core class, Port3D, also backs GaussianPort; the type object and the TypeId given here
// are what differ between the two bindings.
RegisterType register_fiber_port(core_binding<Port3D, port3d_to_python>(&fiber_port_type, "FiberPort",
                                                                         prepare_fiber_port, TypeId::FiberPort));

}  // namespace

}  // namespace zelk::python
