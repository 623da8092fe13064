#include "component/Model.hpp"

#include "object/ParametricData.hpp"

namespace zelk {

Model::~Model() {
    // Parametric data before the time stepper, as they were built after it.
    parametric_data.reset();
    time_stepper.reset();
}

std::string Model::class_name() const { return "Model"; }

std::shared_ptr<Model> Model::read_qlf6(Qlf6Stream&, ErrorHandler& error) const {
    error.error("Models of this kind cannot be read from older qlf files.");
    return nullptr;
}

std::shared_ptr<TimeStepper> Model::default_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler&, double,
                                                         double) const {
    return nullptr;
}

bool Model::uses_port_map() const { return false; }

const LumpedPortMap* Model::lumped_port_map() const { return nullptr; }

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
    // No time-stepper kind exists that could be copied and set up.
    error.error("Time steppers cannot be set up.");
    return nullptr;
}

}  // namespace zelk
