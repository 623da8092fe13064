/*
 * Builds the interrupt checks that core code polls; a query that returns true stops the work. Two
 * of the factories also set a release handler, which sends a wait through run_without_lock with a
 * second check whose query takes the interpreter lock itself, because the wait runs without it.
 */
#include "object/SignalInterrupt.hpp"

#include <chrono>
#include <exception>

#include "object/GilScope.hpp"

namespace zelk::python {

namespace {

// Runs `wait` with the lock released, handing it `check`.
void run_without_lock(const InterruptCheck::Wait& wait, InterruptCheck& check) {
    // An exception leaving the block between the two macros would skip restoring the thread state,
    // so it is kept here and rethrown once the lock is held again.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        wait(check);
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

InterruptCheck signal_interrupt_check(uint32_t stride) {
    InterruptCheck check([] { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0; }, stride);
    check.set_release([](const InterruptCheck::Wait& wait) {
        InterruptCheck released = released_signal_interrupt_check();
        run_without_lock(wait, released);
    });
    return check;
}

InterruptCheck deferred_interrupt_check() {
    // Taking the flag clears it: it is set again for the interpreter.
    const auto query = [] {
        GilScope gil;
        if (!PyOS_InterruptOccurred()) return false;
        PyErr_SetInterrupt();
        return true;
    };
    InterruptCheck check(query, 1);
    check.set_release([query](const InterruptCheck::Wait& wait) {
        InterruptCheck released(query, 1);
        run_without_lock(wait, released);
    });
    return check;
}

InterruptCheck released_signal_interrupt_check() {
    return InterruptCheck(
        [] {
            GilScope gil;
            return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0;
        },
        1);
}

InterruptCheck throttled_signal_interrupt_check(uint32_t stride) {
    using Clock = std::chrono::steady_clock;
    return InterruptCheck(
        [last = Clock::now()]() mutable {
            const Clock::time_point now = Clock::now();
            // The clock starts at creation: a query at 49 ms returns false without touching the
            // lock, one at 50 ms goes on to the handlers. The finalized flag is tested before the
            // lock is requested.
            if (now - last < std::chrono::milliseconds(50) || python_finalized) return false;
            last = now;
            GilScope gil;
            return PyErr_CheckSignals() < 0;
        },
        stride);
}

}  // namespace zelk::python
