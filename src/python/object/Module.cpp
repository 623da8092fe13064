/*
 * Builds the Python extension module from process-wide lists of type, function and prototype
 * registrations. The import entry runs init_module, which loads the NumPy C API first, then runs
 * the prototype creators, fills the method table, readies the types and adds constants and
 * registries. A step that fails ends the import with null. Object conversion uses the same type
 * list, searched by core type id or by Python type.
 */
#define ZELK_NUMPY_API_OWNER
#include "object/NumpyApi.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "object/EntryGuard.hpp"
#include "object/ErrorConversion.hpp"
#include "object/ExceptionState.hpp"
#include "object/ModuleState.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

bool python_finalized = false;

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

// A static inside the function is built at first use, so registration from another file's static
// initialiser works in any order. find_core_binding keeps pointers into this vector, so it must
// not grow after the first lookup.
std::vector<TypeBinding>& type_bindings() {
    static std::vector<TypeBinding> list;
    return list;
}

const TypeBinding* find_core_binding(uint8_t core_type) {
    if (core_type == static_cast<uint8_t>(TypeId::Void)) return nullptr;
    // Bindings register while the library loads, before any lookup, and stay
    // put: a table by type id spares the walk for every object converted.
    static const std::array<const TypeBinding*, 256> table = [] {
        // 256 slots cover every uint8_t, so the lookup needs no bounds check. Ids without a
        // binding stay null.
        std::array<const TypeBinding*, 256> made{};
        for (const auto& binding : type_bindings()) {
            const auto id = static_cast<uint8_t>(binding.core_type);
            // The first binding registered for an id wins. Void bindings fill a slot too, but the
            // early return above keeps it from being read.
            if (!made[id]) made[id] = &binding;
        }
        return made;
    }();
    return table[core_type];
}

const TypeBinding* find_python_binding(PyObject* object) {
    // Exact types first: one pointer comparison each, no walk of the bases.
    PyTypeObject* type = Py_TYPE(object);
    for (const auto& binding : type_bindings())
        if (binding.type == type) return &binding;
    // Reached by instances of subclasses. If several registered types are bases of the object's
    // type, registration order decides which one is returned, not closeness.
    for (const auto& binding : type_bindings())
        if (binding.type && PyType_IsSubtype(type, binding.type)) return &binding;
    return nullptr;
}

std::vector<FunctionRegistration>& function_registrations() {
    static std::vector<FunctionRegistration> list;
    return list;
}

std::vector<PrototypeCreator>& prototype_creators() {
    static std::vector<PrototypeCreator> list;
    return list;
}

bool create_prototypes() {
    return guarded([] {
        for (PrototypeCreator create : prototype_creators()) create();
    });
}

namespace {

// Py_AtExit callbacks run once the interpreter is finalized and must not call the Python API, so
// this just sets a flag.
void on_exit() { python_finalized = true; }

bool import_numpy() {
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    // NumPy 2 renamed numpy.core to numpy._core. Any error other than a missing module stays set
    // and is reported instead of trying the older name.
    if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        numpy = PyRef::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!numpy) return false;
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(numpy.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "NumPy _ARRAY_API is not a capsule.");
        return false;
    }
    // The null name must match the capsule's own, or the call fails. The PyArray_ calls below go
    // through this table, so it has to be set before them.
    zelk_numpy_api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!zelk_numpy_api) return false;
    // Keep the table alive with the module that provides it.
    numpy.release();
    capsule.release();
    unsigned int abi = PyArray_GetNDArrayCVersion();
    if (abi > 0x2000000) {
        PyErr_Format(PyExc_RuntimeError, "Unsupported NumPy ABI version 0x%x.", abi);
        return false;
    }
    unsigned int api = PyArray_GetNDArrayCFeatureVersion();
    // The dtype accessors of the NumPy headers pick the struct layout by this.
    PyArray_RUNTIME_VERSION = static_cast<int>(api);
    // Version 17 passes; 16 is refused and shown as 0x10.
    if (api < 17) {
        PyErr_Format(PyExc_RuntimeError, "NumPy C-API version 0x%x is too old.", api);
        return false;
    }
    int endian = PyArray_GetEndianness();
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "NumPy byte order does not match the module's.");
        return false;
    }
    return true;
}

// Size -1 means the module keeps its state in globals and does not support sub-interpreters. The
// method pointer is null until init_module sets it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "extension",
    "Design, simulation and verification of optical components.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Python's function objects point into this table, so it must stay alive and must not reallocate
// once the module is created.
std::vector<PyMethodDef>& method_table() {
    static std::vector<PyMethodDef> table;
    return table;
}

// The module and the returned PyRef each own a reference to the same dict, so changes made from
// Python are seen through the module state. Returns an empty PyRef on failure.
PyRef new_registry(PyObject* module, const char* name) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || PyModule_AddObjectRef(module, name, dict.get()) < 0) return {};
    return dict;
}

PyObject* init_module() {
    // The importing thread, before anything can run it short of memory.
    prepare_exception_state();
    // Py_AtExit sets no Python exception when it fails, so one is raised here.
    if (Py_AtExit(on_exit) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to register the exit callback.");
        return nullptr;
    }
    if (!import_numpy()) return nullptr;
    if (!create_prototypes()) return nullptr;
    if (!PyCapsule_Import("datetime.datetime_CAPI", 0)) return nullptr;

    auto& methods = method_table();
    // Built once: a repeated initialisation reuses the table. If guarding fails it is cleared, so
    // the next attempt starts afresh.
    if (methods.empty()) {
        for (const auto& reg : function_registrations())
            for (PyMethodDef* m = reg.methods; m->ml_name; ++m) methods.push_back(*m);
        // The null name ends the table for Python.
        methods.push_back({nullptr, nullptr, 0, nullptr});
        if (!guard_method_table(methods.data())) {
            methods.clear();
            return nullptr;
        }
    }
    module_def.m_methods = methods.data();
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    auto& state = module_state();
    state.module = module.get();
    if (PyModule_AddStringConstant(module.get(), "__version__", "2.0.0") < 0) return nullptr;

    // Types wrapping a core class by type id, then the others by name. Every
    // type's slots are filled before any is readied, and readying a type
    // readies its base first, so bases need no place of their own here.
    std::vector<const TypeBinding*> types;
    for (const auto& binding : type_bindings())
        if (binding.type) types.push_back(&binding);
    // For example, ids 5 and 2 with Void types "beta" and "alpha" give 2, 5, "alpha", "beta".
    std::sort(types.begin(), types.end(), [](const TypeBinding* a, const TypeBinding* b) {
        const bool a_core = a->core_type != TypeId::Void, b_core = b->core_type != TypeId::Void;
        if (a_core != b_core) return a_core;
        if (a_core) return a->core_type < b->core_type;
        return std::strcmp(a->name ? a->name : "", b->name ? b->name : "") < 0;
    });
    for (const TypeBinding* binding : types)
        if (binding->prepare && binding->prepare() < 0) return nullptr;
    // PyType_Ready copies slots into subtypes and builds descriptors from the tables, so entries
    // must be final before the next loop.
    for (const TypeBinding* binding : types)
        if (!guard_type_entries(binding->type)) return nullptr;
    for (const TypeBinding* binding : types)
        if (PyType_Ready(binding->type) < 0) return nullptr;
    for (const TypeBinding* binding : types)
        if (binding->name && PyModule_AddObjectRef(module.get(), binding->name, (PyObject*)binding->type) < 0)
            return nullptr;

    PyRef config = PyRef::steal(create_config_object());
    if (!config || PyModule_AddObjectRef(module.get(), "config", config.get()) < 0) return nullptr;
    if (!init_config_dicts()) return nullptr;

    // The temporary PyRef drops its reference after the call, while the module keeps its own. A
    // null float makes the add fail with the error already set.
    if (PyModule_AddObjectRef(module.get(), "Z_MAX", PyRef::steal(PyFloat_FromDouble(1e7)).get()) < 0 ||
        PyModule_AddObjectRef(module.get(), "Z_INF", PyRef::steal(PyFloat_FromDouble(2e7)).get()) < 0)
        return nullptr;
    if (PyModule_AddObjectRef(module.get(), "_local_orthovex_solver", Py_None) < 0) return nullptr;
    if (!(state.model_registry = new_registry(module.get(), "_model_registry")) ||
        !(state.time_stepper_registry = new_registry(module.get(), "_time_stepper_registry")) ||
        !(state.component_registry = new_registry(module.get(), "_component_registry")) ||
        !(state.technology_registry = new_registry(module.get(), "_technology_registry")))
        return nullptr;

    PyRef re = PyRef::steal(PyImport_ImportModule("re"));
    if (!re) return nullptr;
    state.re_pattern = PyRef::steal(PyObject_GetAttrString(re.get(), "Pattern"));
    state.re_compile = PyRef::steal(PyObject_GetAttrString(re.get(), "compile"));
    if (!state.re_pattern || !state.re_compile) return nullptr;

    if (!fill_orthovex_classes()) return nullptr;
    // Hands the reference to the caller; on the earlier returns PyRef drops the module.
    return module.release();
}

}  // namespace
}  // namespace zelk::python

PyMODINIT_FUNC PyInit_extension(void) {
    PyObject* module = nullptr;
    // If the guarded call ends early, module is still null, which Python treats as a failed
    // import.
    zelk::python::guarded([&] { module = zelk::python::init_module(); });
    return module;
}
