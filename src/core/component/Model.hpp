#pragma once
#include <memory>
#include <string>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Component;
class SMatrix;
class TimeStepper;

// Borrowed handle to the caller's keyword-argument dictionary (null for
// none). The core passes it through to the model untouched.
using ModelKwargs = void*;

// A circuit model that stands for a component in simulation (type id 24).
class Model : public BaseType {
public:
    Model() noexcept : BaseType(TypeId::Model) {}
    Model(const Model&) = default;

    // The base of automatic model names in a component.
    virtual std::string class_name() const;
    // Empty on failure, with the reason in `error` (or pending on the Python
    // side for Python models).
    virtual std::shared_ptr<SMatrix> s_matrix(const Component& component, const std::vector<double>& frequencies,
                                              bool show_progress, ModelKwargs kwargs,
                                              ErrorHandler& error) const = 0;
    // The base has no time stepper to give.
    virtual std::shared_ptr<TimeStepper> setup_time_stepper(const Component& component, bool show_progress,
                                                            ModelKwargs kwargs, ErrorHandler& error,
                                                            double time_step, double carrier_frequency) const;
};

}  // namespace zelk
