#pragma once
// Interrupt checks that end a long core call on Ctrl-C: their query runs the
// interpreter's signal handlers, so a KeyboardInterrupt (or whatever a
// handler raises) is pending when the core stops.
#include "object/PyRef.hpp"

#include <cstdint>

#include "object/InterruptCheck.hpp"

namespace zelk::python {

// For core code run with the interpreter lock held. An exception already
// pending (raised by a Python callback the core called) stops the work too.
InterruptCheck signal_interrupt_check(uint32_t stride = InterruptCheck::default_stride);

// For core code run with the lock released (without_interpreter): the query
// takes the lock for the moment of the check.
InterruptCheck released_signal_interrupt_check(uint32_t stride = InterruptCheck::default_stride);

}  // namespace zelk::python
