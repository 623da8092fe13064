#include "object/SignalInterrupt.hpp"

#include <chrono>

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

InterruptCheck throttled_signal_interrupt_check(uint32_t stride) {
    using Clock = std::chrono::steady_clock;
    return InterruptCheck(
        [last = Clock::now()]() mutable {
            const Clock::time_point now = Clock::now();
            if (now - last < std::chrono::milliseconds(50) || python_finalized) return false;
            last = now;
            GilScope gil;
            return PyErr_CheckSignals() < 0;
        },
        stride);
}

}  // namespace zelk::python
