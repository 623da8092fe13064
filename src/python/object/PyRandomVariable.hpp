#pragma once
#include <cstdint>
#include <memory>

#include "object/PyRef.hpp"
#include "object/RandomVariable.hpp"

namespace zelk::python {

// Random variable whose data are Python objects: its name (str), its value
// specification and its current value. The prototype in the configuration
// record holds nothing; its read operations make new variables.
class PyRandomVariable : public zelk::RandomVariable {
public:
    enum Kind : uint8_t { fixed = 0, normal = 1, uniform = 2, discrete = 3 };

    PyRandomVariable() noexcept = default;
    // Leaves the references alone once the interpreter has finished.
    ~PyRandomVariable() override;

    Kind kind = fixed;
    PyRef name;
    // fixed: the value; normal: (value, stdev); uniform: (low, high);
    // discrete: the tuple of values.
    PyRef value_spec;
    // The last value set (a fixed variable's value from the start); null
    // before the first one.
    PyRef value;
    // A Component, Technology or Model, held through its core object so that
    // a parent listing its own variables makes no reference cycle.
    std::weak_ptr<BaseType> parent;

    // A normal variable of (value, stdev), or a fixed one when stdev is
    // exactly 0. -1 with MemoryError when the values cannot be made.
    int set_value(double value, double stdev);
    // The value at the cumulative probability x (0 to 1) of the distribution,
    // which becomes the current value: new reference, or null with a Python
    // exception (ValueError "CDF value out of range 0 - 1.").
    PyObject* set_by_cdf(double x);
    // Equal names, kinds and value specifications (Python ==): 1 or 0, -1
    // with a Python exception.
    int equal(const PyRandomVariable& other) const;
    // Whether `spec` is a value specification of `kind`.
    static bool valid_spec(Kind kind, PyObject* spec);
    static const char* kind_name(Kind kind);

    bool write_qlf_data(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<zelk::RandomVariable> read_qlf_data(QlfStream& stream, ErrorHandler& error) const override;
    bool write_json_data(nlohmann::json& json, Store& store, ErrorHandler& error) const override;
    std::shared_ptr<zelk::RandomVariable> read_json_data(const nlohmann::json& json, Store& store,
                                                         ErrorHandler& error) const override;
};

}  // namespace zelk::python
