#pragma once
// Every way from Python into the module runs inside a handler: a C++
// exception that reached the interpreter would end the process. As the module
// starts, the entries of its function table and of every type (methods,
// attributes, slots) are swapped for trampolines that call them in a handler,
// so a binding needs no guard of its own for that; one it keeps gives a more
// telling message. A caught exception is raised as current_exception_to_python
// raises it (MemoryError for bad_alloc) and the entry returns its failure
// value; a destructor slot reports it as unraisable. tp_traverse and
// tp_clear stay as they are: they only visit and release references. Once
// the module has started, a table entry holds the stub, not the function it
// was given: code that tells an entry apart does so by its name.
#include <type_traits>

#include "object/ErrorConversion.hpp"
#include "object/ExceptionState.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// Guards, in place, the entries of a method table closed by its null entry;
// false, with a Python error, when the trampolines of a signature ran out.
bool guard_method_table(PyMethodDef* methods);

// Guards a type's methods, attributes and slots (those of the module's own
// code: CPython's stay as they are), before the type is readied.
bool guard_type_entries(PyTypeObject* type);

// Reports the exception being handled as a destructor slot must: as
// unraisable, with whatever was pending kept. Only inside a handler.
void report_unraisable_exception() noexcept;

// What an entry point returning R returns after a failure.
template <typename R>
R entry_failure() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return R(-1);
}

// Calls `function` as a guarded entry point. Not inlined: the trampolines,
// one per guarded function, stay stubs that share its handler.
template <typename R, typename... A>
[[gnu::noinline]] R call_entry(R (*function)(A...), A... args) noexcept {
    prepare_exception_state();
    try {
        return function(args...);
    } catch (...) {
        if constexpr (std::is_void_v<R>) {
            report_unraisable_exception();
        } else {
            current_exception_to_python();
            return entry_failure<R>();
        }
    }
}

template <auto function>
struct GuardedEntry;

template <typename R, typename... A, R (*function)(A...)>
struct GuardedEntry<function> {
    static R call(A... args) noexcept { return call_entry(function, args...); }
};

// The guarded form of a function handed to Python outside the tables the
// module guards as it starts (a per-object vectorcall, a callable made on
// the fly).
template <auto function>
inline constexpr auto guarded_entry = &GuardedEntry<function>::call;

}  // namespace zelk::python
