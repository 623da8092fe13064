#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Component;
class DeepCopyMap;
class ParametricData;
class QlfStream;
class Store;

// Something that steps a component's signals through time (type id 31). The
// core knows steppers only through these operations; every concrete kind is
// a bridge to a Python object. The stored forms wrap a kind's payload in the
// common framing (TimeStepperFiles.hpp); readers ask the configuration's
// prototype stepper to read a payload.
class TimeStepper : public BaseType {
public:
    TimeStepper() noexcept : BaseType(TypeId::TimeStepper) {}
    TimeStepper(const TimeStepper&) = default;
    ~TimeStepper() override;

    // A new stepper (deep: its data copied through `memo`); empty on failure.
    virtual std::shared_ptr<TimeStepper> copy(bool deep, DeepCopyMap& memo) const = 0;
    // Prepares the stepper for `component` (may be null); `kwargs` is the
    // caller's keyword dictionary, passed through untouched (may be null).
    // False with the reason pending on the Python side.
    virtual bool setup(const Component* component, bool show_progress, void* kwargs, double time_step,
                       double carrier_frequency) = 0;
    // Content equality with `other` (possibly empty).
    virtual bool equals(const std::shared_ptr<TimeStepper>& other, ErrorHandler& error) const = 0;

    // The payload of the stored forms. The read operations are called on the
    // configuration's prototype and return a new stepper.
    virtual bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> read_qlf(QlfStream& stream, ErrorHandler& error) const = 0;
    // Adds the payload members to `value` (an object).
    virtual bool to_json(nlohmann::json& value, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> from_json(const nlohmann::json& value, Store& store,
                                                   ErrorHandler& error) const = 0;

    // How the stepper is rebuilt (function name and keyword arguments).
    std::shared_ptr<ParametricData> parametric_data;
};

}  // namespace zelk
