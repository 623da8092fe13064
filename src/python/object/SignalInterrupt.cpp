#include "object/SignalInterrupt.hpp"

#include "object/GilScope.hpp"

namespace zelk::python {

namespace {

bool signal_pending() { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0; }

}  // namespace

InterruptCheck signal_interrupt_check(uint32_t stride) { return InterruptCheck(signal_pending, stride); }

InterruptCheck released_signal_interrupt_check(uint32_t stride) {
    return InterruptCheck(
        [] {
            GilScope gil;
            return signal_pending();
        },
        stride);
}

}  // namespace zelk::python
