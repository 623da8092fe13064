#pragma once
// The bridge between the core's time steppers and Python TimeStepper
// instances: every core time stepper is one of these.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "object/PyRef.hpp"
#include "time/TimeStepper.hpp"

namespace zelk::python {

class PyParametricData;

// Owns a strong reference to its Python object (which owns the bridge in
// turn, so the pair lives while either side is referenced; the Python type
// shows the collector that cycle when nothing else holds the bridge).
class PyTimeStepper : public zelk::TimeStepper {
public:
    // Takes a new reference to `object` (null for the prototype).
    explicit PyTimeStepper(PyObject* object);
    ~PyTimeStepper() override;

    std::string str(bool repr) const override;
    // Through the object's __copy__ or __deepcopy__, given copies of the
    // parametric data and the properties; empty with a Python error.
    std::shared_ptr<zelk::TimeStepper> copy(bool deep, DeepCopyMap& memo) const override;
    // Calls the object's setup_state, polling a returned runner; false with
    // a Python error.
    bool setup(const Component* component, bool show_progress, void* kwargs, double time_step,
               double carrier_frequency) override;
    // Equal stored content (class name and parametric data).
    bool equals(const std::shared_ptr<zelk::TimeStepper>& other, ErrorHandler& error) const override;
    // The class name and the parametric data; the readers rebuild the
    // stepper through the class registry.
    bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<zelk::TimeStepper> read_qlf(QlfStream& stream, ErrorHandler& error) const override;
    bool to_json(nlohmann::json& value, Store& store, ErrorHandler& error) const override;
    std::shared_ptr<zelk::TimeStepper> from_json(const nlohmann::json& value, Store& store,
                                                 ErrorHandler& error) const override;
};

// The class name of the bridge's Python object; empty with a Python error.
std::string py_time_stepper_class_name(const zelk::TimeStepper& stepper);

// A stepper of the class registered under `name`, called with the stored
// keyword arguments (none without parametric data) and given the stored
// random variables; empty with a Python error.
std::shared_ptr<zelk::TimeStepper> build_time_stepper_from_class(const std::string& name,
                                                                 const PyParametricData* data);

}  // namespace zelk::python
