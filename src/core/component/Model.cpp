#include "component/Model.hpp"

namespace zelk {

std::string Model::class_name() const { return "Model"; }

std::shared_ptr<TimeStepper> Model::setup_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler& error,
                                                       double, double) const {
    error.error("No default time stepper provided.");
    return nullptr;
}

}  // namespace zelk
