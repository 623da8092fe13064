#include "object/SignalInterrupt.hpp"

namespace zelk::python {

InterruptCheck signal_interrupt_check(uint32_t stride) {
    return InterruptCheck([] { return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0; }, stride);
}

}  // namespace zelk::python
