/*
 * Releases the stepper's hold on its parametric data at destruction.
 */
#include "time/TimeStepper.hpp"

#include "object/ParametricData.hpp"

namespace zelk {

TimeStepper::~TimeStepper() { parametric_data.reset(); }

}  // namespace zelk
