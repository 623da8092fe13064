#pragma once
// The interrupt check that ends a long core call on Ctrl-C: its query runs
// the interpreter's signal handlers, so a KeyboardInterrupt (or whatever a
// handler raises) is pending when the core stops.
#include "object/PyRef.hpp"

#include <cstdint>

#include "object/InterruptCheck.hpp"

namespace zelk::python {

// For core code run with the interpreter lock held (code run without it
// would have to take the lock for each query). An exception already pending,
// raised by a Python callback the core called, stops the work too. Waits for
// something outside the process (InterruptCheck::run_released) run with the
// lock released, asking as released_signal_interrupt_check does.
InterruptCheck signal_interrupt_check(uint32_t stride = InterruptCheck::default_stride);
// For core code run with the lock released (without_interpreter): each query
// takes the lock for the handlers and leaves it again, so the code asks at
// times of its own choosing (every query asks), never in a tight loop. The
// exception a handler raised stays with the thread for when the lock is back.
InterruptCheck released_signal_interrupt_check();

// For core code run with the lock released by the calling thread (only that
// thread may poll): the query takes the lock to run the handlers. Taking it
// may wait for another thread's switch interval, so the lock is taken at
// most every 50 ms; in between a query reads the clock only.
InterruptCheck throttled_signal_interrupt_check(uint32_t stride = 8);

// For core code run with the lock held by a caller that cannot take an
// exception (a destructor): stops at Ctrl-C and leaves the signal pending,
// so that the interpreter raises the KeyboardInterrupt afterwards as it
// always does. Its waits (InterruptCheck::run_released) run with the lock
// released.
InterruptCheck deferred_interrupt_check();

}  // namespace zelk::python
