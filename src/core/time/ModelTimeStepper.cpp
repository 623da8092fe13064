// The time-stepper set-up of a model, defined where the steppers' operations
// are seen.
#include "component/Model.hpp"
#include "object/DeepCopyMap.hpp"
#include "time/TimeStepper.hpp"

namespace zelk {

std::shared_ptr<TimeStepper> Model::setup_time_stepper(const Component& component, bool show_progress,
                                                       ModelKwargs kwargs, ErrorHandler& error, double time_step,
                                                       double carrier_frequency) const {
    std::shared_ptr<TimeStepper> stepper =
        time_stepper ? time_stepper
                     : default_time_stepper(component, show_progress, kwargs, error, time_step, carrier_frequency);
    if (!stepper) {
        error.error("No default time stepper provided.");
        return nullptr;
    }
    // The model's own stepper stays as it is: each set-up is a fresh copy.
    DeepCopyMap memo;
    std::shared_ptr<TimeStepper> copy = stepper->copy(false, memo);
    if (!copy || !copy->setup(&component, show_progress, kwargs, time_step, carrier_frequency)) return nullptr;
    return copy;
}

}  // namespace zelk
