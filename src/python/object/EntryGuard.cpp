/*
 * Replaces the C function pointers of types and method tables with noexcept trampolines that reach
 * the original function through call_entry. Each trampoline has an index fixed at compile time and
 * reads its original from the same index of a static table. The guard functions walk a type's
 * slots, methods and attributes, pick the table by the pointer's signature and write the
 * trampoline back in place. Table places are handed out in order without a lock and are not given
 * back, so guarding belongs to module setup.
 */
#include "object/EntryGuard.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <dlfcn.h>

namespace zelk::python {

// The exception pending on entry is set aside first, because reporting uses the same error
// indicator and clears it. Restoring it hands back the references taken, so neither branch
// releases anything itself.
void report_unraisable_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
    current_exception_to_python();
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    current_exception_to_python();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
#endif
}

namespace {

// A trampoline calls its original through a table filled as entries are
// guarded: the function pointers of a table entry carry no context of their
// own, so each original needs a trampoline of its own, made at compile time.
template <typename Function, size_t capacity>
struct Originals {
    // One array exists per signature and capacity. Elements beyond those handed out stay null, and
    // no trampoline for them has been given to a caller.
    static inline Function at[capacity]{};
};

// Left undefined, so a type that is not a plain function pointer fails to compile.
template <typename Function, size_t capacity, size_t index>
struct Trampoline;

template <typename R, typename... A, size_t capacity, size_t index>
struct Trampoline<R (*)(A...), capacity, index> {
    // noexcept keeps C++ exceptions from unwinding into CPython's C frames: one that got out of
    // call_entry would end the process.
    static R call(A... args) noexcept { return call_entry(Originals<R (*)(A...), capacity>::at[index], args...); }
};

template <typename Function, size_t capacity, size_t... index>
constexpr std::array<Function, capacity> trampoline_table(std::index_sequence<index...>) {
    // The pack expands to one function per index; a capacity of 32 gives call for indices 0 to 31.
    return {&Trampoline<Function, capacity, index>::call...};
}

// The trampolines of one signature. Capacities leave room for growth; a
// module that outgrows one fails to import, naming it.
template <typename Function>
inline constexpr size_t capacity_of = 32;

using Unary = PyObject* (*)(PyObject*);
using Binary = PyObject* (*)(PyObject*, PyObject*);
using Ternary = PyObject* (*)(PyObject*, PyObject*, PyObject*);
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using Method = PyObject* (*)(PyObject*, PyTypeObject*, PyObject* const*, size_t, PyObject*);
using Getter = PyObject* (*)(PyObject*, void*);
using Setter = int (*)(PyObject*, PyObject*, void*);

// Specialisations go by type, not by alias: binary number slots, tp_getattro and methods taking no
// arguments, one object or a tuple share these places.
template <>
inline constexpr size_t capacity_of<Binary> = 384;
// Methods with keywords share this signature with nb_power, tp_call and tp_descr_get.
template <>
inline constexpr size_t capacity_of<Ternary> = 512;
template <>
inline constexpr size_t capacity_of<Unary> = 128;
template <>
inline constexpr size_t capacity_of<Getter> = 512;
template <>
inline constexpr size_t capacity_of<Setter> = 384;
template <>
inline constexpr size_t capacity_of<newfunc> = 96;
// tp_setattro, tp_descr_set and mp_ass_subscript have the type of initproc and draw on the same
// places.
template <>
inline constexpr size_t capacity_of<initproc> = 96;
template <>
inline constexpr size_t capacity_of<richcmpfunc> = 96;
template <>
inline constexpr size_t capacity_of<destructor> = 96;

template <typename Function>
class Trampolines {
public:
    static constexpr size_t capacity = capacity_of<Function>;

    // The guarded form of `original`, which may be guarded already (a table
    // shared by two types); null when every trampoline is taken.
    static Function guard(Function original) noexcept {
        for (size_t i = 0; i < used_; ++i) {
            // Makes guarding repeatable. The first guard of f stores it at index 0 and returns
            // table_[0]; guarding f again, or table_[0] itself, returns table_[0] and uses no
            // further place.
            if (table_[i] == original) return original;
            if (Originals<Function, capacity>::at[i] == original) return table_[i];
        }
        if (used_ == capacity) return nullptr;
        // The original is stored before its trampoline is handed out, so a trampoline in use finds
        // a function to call.
        Originals<Function, capacity>::at[used_] = original;
        return table_[used_++];
    }

private:
    static constexpr std::array<Function, capacity> table_ =
        trampoline_table<Function, capacity>(std::make_index_sequence<capacity>());
    static inline size_t used_ = 0;
};

// Whether `function` is the module's own code rather than CPython's (a slot
// set to PyObject_HashNotImplemented or PyObject_GenericGetAttr, which
// CPython recognises by address).
bool in_module(const void* function) {
    // The load address of this module's binary, found once from a function known to be in it. If
    // it cannot be found, in_module answers false and guard leaves slots as they are.
    static const void* const base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&guard_type_entries), &info) ? info.dli_fbase : nullptr;
    }();
    Dl_info info{};
    return base && dladdr(function, &info) && info.dli_fbase == base;
}

template <typename Function>
bool guard(Function& slot) {
    // A slot left alone counts as success. An empty one must stay null, since CPython reads null
    // as "not supported".
    if (!slot || !in_module(reinterpret_cast<const void*>(slot))) return true;
    Function guarded = Trampolines<Function>::guard(slot);
    if (!guarded) {
        PyErr_Format(PyExc_RuntimeError,
                     "The module has more entry points than the %zu trampolines of one signature "
                     "(object/EntryGuard.cpp).",
                     Trampolines<Function>::capacity);
        return false;
    }
    slot = guarded;
    return true;
}

// A method's function as the signature its flags give it.
template <typename Function>
bool guard_as(PyCFunction& function) {
    // The trampoline must be picked by the function's real signature, because calling through
    // another function type is undefined. The step through void (*)() is a neutral cast between
    // unrelated function pointer types.
    auto typed = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(function));
    if (!guard(typed)) return false;
    function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(typed));
    return true;
}

bool guard_method(PyMethodDef& method) {
    // The masked flags change how a method is bound, not its C parameters: METH_CLASS |
    // METH_FASTCALL is still guarded as Fast.
    switch (method.ml_flags & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) {
        case METH_VARARGS | METH_KEYWORDS:
            return guard_as<Ternary>(method.ml_meth);
        case METH_FASTCALL:
            return guard_as<Fast>(method.ml_meth);
        case METH_FASTCALL | METH_KEYWORDS:
            return guard_as<FastKeywords>(method.ml_meth);
        case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
            return guard_as<Method>(method.ml_meth);
        default:  // METH_NOARGS, METH_O, METH_VARARGS
            return guard_as<Binary>(method.ml_meth);
    }
}

bool guard_number(PyNumberMethods& n) {
    // The slot's declared type selects the trampolines. The chain stops at the first failure with
    // RuntimeError pending, and slots replaced before it keep their trampolines.
    return guard(n.nb_add) && guard(n.nb_subtract) && guard(n.nb_multiply) && guard(n.nb_remainder) &&
           guard(n.nb_divmod) && guard(n.nb_power) && guard(n.nb_negative) && guard(n.nb_positive) &&
           guard(n.nb_absolute) && guard(n.nb_bool) && guard(n.nb_invert) && guard(n.nb_lshift) &&
           guard(n.nb_rshift) && guard(n.nb_and) && guard(n.nb_xor) && guard(n.nb_or) && guard(n.nb_int) &&
           guard(n.nb_float) && guard(n.nb_inplace_add) && guard(n.nb_inplace_subtract) &&
           guard(n.nb_inplace_multiply) && guard(n.nb_inplace_remainder) && guard(n.nb_inplace_power) &&
           guard(n.nb_inplace_lshift) && guard(n.nb_inplace_rshift) && guard(n.nb_inplace_and) &&
           guard(n.nb_inplace_xor) && guard(n.nb_inplace_or) && guard(n.nb_floor_divide) &&
           guard(n.nb_true_divide) && guard(n.nb_inplace_floor_divide) && guard(n.nb_inplace_true_divide) &&
           guard(n.nb_index) && guard(n.nb_matrix_multiply) && guard(n.nb_inplace_matrix_multiply);
}

bool guard_sequence(PySequenceMethods& s) {
    return guard(s.sq_length) && guard(s.sq_concat) && guard(s.sq_repeat) && guard(s.sq_item) &&
           guard(s.sq_ass_item) && guard(s.sq_contains) && guard(s.sq_inplace_concat) &&
           guard(s.sq_inplace_repeat);
}

bool guard_mapping(PyMappingMethods& m) {
    // A length function used for both sq_length and mp_length gets the same trampoline in both, as
    // the two slots have one type.
    return guard(m.mp_length) && guard(m.mp_subscript) && guard(m.mp_ass_subscript);
}

bool guard_buffer(PyBufferProcs& b) { return guard(b.bf_getbuffer) && guard(b.bf_releasebuffer); }

bool guard_async(PyAsyncMethods& a) {
    return guard(a.am_await) && guard(a.am_aiter) && guard(a.am_anext) && guard(a.am_send);
}

}  // namespace

bool guard_method_table(PyMethodDef* methods) {
    // The table ends at the entry with a null name, and a null table counts as empty. Entries are
    // rewritten in place, so the table must be writable.
    for (PyMethodDef* method = methods; method && method->ml_name; ++method)
        if (!guard_method(*method)) return false;
    return true;
}

// Belongs before PyType_Ready, which copies slot pointers into wrapper objects such as __add__;
// wrappers made earlier would keep calling the unguarded functions. False means an exception is
// pending and the type is only partly guarded.
bool guard_type_entries(PyTypeObject* type) {
    if (!guard_method_table(type->tp_methods)) return false;
    for (PyGetSetDef* attribute = type->tp_getset; attribute && attribute->name; ++attribute)
        if (!guard(attribute->get) || !guard(attribute->set)) return false;
    return guard(type->tp_new) && guard(type->tp_init) && guard(type->tp_dealloc) && guard(type->tp_finalize) &&
           guard(type->tp_repr) && guard(type->tp_str) && guard(type->tp_hash) && guard(type->tp_richcompare) &&
           guard(type->tp_call) && guard(type->tp_vectorcall) && guard(type->tp_iter) &&
           guard(type->tp_iternext) && guard(type->tp_getattro) && guard(type->tp_setattro) &&
           guard(type->tp_getattr) && guard(type->tp_setattr) &&
           guard(type->tp_descr_get) && guard(type->tp_descr_set) &&
           (!type->tp_as_number || guard_number(*type->tp_as_number)) &&
           (!type->tp_as_sequence || guard_sequence(*type->tp_as_sequence)) &&
           (!type->tp_as_mapping || guard_mapping(*type->tp_as_mapping)) &&
           (!type->tp_as_buffer || guard_buffer(*type->tp_as_buffer)) &&
           (!type->tp_as_async || guard_async(*type->tp_as_async));
}

}  // namespace zelk::python
