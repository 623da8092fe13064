#include "object/SignalInterrupt.hpp"

#include "object/GilScope.hpp"

namespace zelk::python {

InterruptCheck signal_interrupt_check(uint32_t stride) {
    return InterruptCheck([] { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0; }, stride);
}

InterruptCheck released_signal_interrupt_check() {
    return InterruptCheck(
        [] {
            GilScope gil;
            return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0;
        },
        1);
}

}  // namespace zelk::python
