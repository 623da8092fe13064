#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class QlfStream;
class Store;

// A parameter that Monte Carlo runs vary. Its data (kind, name, value
// specification, parent) live on the Python side; the core stores and
// restores it through these operations, which the bridge implements.
class RandomVariable : public BaseType {
public:
    RandomVariable() noexcept : BaseType(TypeId::RandomVariable) {}
    RandomVariable(const RandomVariable&) = default;

    // Writes the variable's own data after the record head.
    virtual bool write_qlf_data(std::ostream& out, QlfStream& stream, ErrorHandler& error) const = 0;
    // Called on the prototype: reads the data at the stream's position and
    // returns a new variable, or empty.
    virtual std::shared_ptr<RandomVariable> read_qlf_data(QlfStream& stream, ErrorHandler& error) const = 0;
    // Writes the variable's own members into `json`; false leaves it as it was.
    virtual bool write_json_data(nlohmann::json& json, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<RandomVariable> read_json_data(const nlohmann::json& json, Store& store,
                                                           ErrorHandler& error) const = 0;
};

// Quantile of the standard normal distribution (algorithm AS 241, about 16
// significant digits) for 0 < p < 1; -inf and +inf at 0 and 1, NaN outside.
double normal_quantile(double p);

}  // namespace zelk
