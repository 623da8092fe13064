/*
 * Gives the behaviour a model kind has until it overrides an operation: no port map, no default
 * time stepper, and refusal to load older files.
 */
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

// Null comes without an error here, unlike read_qlf6, so a caller has to report the absence
// itself.
std::shared_ptr<TimeStepper> Model::default_time_stepper(const Component&, bool, ModelKwargs, ErrorHandler&, double,
                                                         double) const {
    return nullptr;
}

bool Model::uses_port_map() const { return false; }

const LumpedPortMap* Model::lumped_port_map() const { return nullptr; }

}  // namespace zelk
