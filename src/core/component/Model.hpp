#pragma once
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "component/LumpedPort.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Component;
class DeepCopyMap;
class ParametricData;
class Qlf6Stream;
class QlfStream;
class SMatrix;
class Store;
class TimeStepper;

// Borrowed handle to the caller's keyword-argument dictionary (null for
// none). The core passes it through to the model untouched.
using ModelKwargs = void*;

// A circuit model that stands for a component in simulation (type id 24).
// Every concrete model is a bridge to a Python object; the core reaches it
// only through these operations.
class Model : public BaseType {
public:
    Model() noexcept : BaseType(TypeId::Model) {}
    Model(const Model&) = default;
    ~Model() override;

    // The base of automatic model names in a component.
    virtual std::string class_name() const;
    // A new model (deep: its data copied through `memo`); empty on failure.
    // The base knows no data to copy and gives empty.
    virtual std::shared_ptr<Model> copy(bool deep, DeepCopyMap& memo) const;
    // Empty on failure, with the reason in `error` (or pending on the Python
    // side for Python models).
    virtual std::shared_ptr<SMatrix> s_matrix(const Component& component, const std::vector<double>& frequencies,
                                              bool show_progress, ModelKwargs kwargs,
                                              ErrorHandler& error) const = 0;
    // The time stepper used when none is assigned; the base has none.
    virtual std::shared_ptr<TimeStepper> default_time_stepper(const Component& component, bool show_progress,
                                                              ModelKwargs kwargs, ErrorHandler& error,
                                                              double time_step, double carrier_frequency) const;
    // Whether the model describes its component by terminals mapped to
    // ports, so that extraction treats the component as a black box.
    virtual bool uses_port_map() const;
    // Content equality with `other` (possibly empty), errors met on the way
    // recorded in `error`. The base knows only identity.
    virtual bool equals(const std::shared_ptr<Model>& other, ErrorHandler& error) const;

    // The port map of a lumped model, which the stored forms carry in their
    // envelope; null for every other model.
    virtual const LumpedPortMap* lumped_port_map() const;
    LumpedPortMap* lumped_port_map() { return const_cast<LumpedPortMap*>(std::as_const(*this).lumped_port_map()); }

    // Class-specific bodies of the stored forms; the envelope (time stepper,
    // properties, lumped flag, port map) is written around them. The read
    // operations are called on the configuration's prototype and return a
    // new model.
    virtual bool write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Model> read_qlf_body(QlfStream& stream, ErrorHandler& error) const = 0;
    // The model an older design file stores at the stream's position (its
    // class name and byte form; parametric data and properties follow and
    // are read by the caller). A kind that cannot read it refuses.
    virtual std::shared_ptr<Model> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const;
    // May replace the whole value.
    virtual bool write_json_body(nlohmann::json& value, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Model> read_json_body(const nlohmann::json& value, Store& store,
                                                  ErrorHandler& error) const = 0;

    // A set-up copy of the model's own (or default) time stepper for
    // `component`; empty with the reason in `error` when there is none, or
    // pending on the Python side when the copy or its setup failed. Defined
    // with the time steppers (time/ModelTimeStepper.cpp), whose operations
    // this area does not see.
    std::shared_ptr<TimeStepper> setup_time_stepper(const Component& component, bool show_progress,
                                                    ModelKwargs kwargs, ErrorHandler& error, double time_step,
                                                    double carrier_frequency) const;

    // Assigned explicitly; empty: the default applies.
    std::shared_ptr<TimeStepper> time_stepper;
    // How the model is rebuilt (function name, keyword arguments, random
    // variables).
    std::shared_ptr<ParametricData> parametric_data;
};

}  // namespace zelk
