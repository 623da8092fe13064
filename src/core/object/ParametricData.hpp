#pragma once
#include <iosfwd>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"

namespace zelk {

class DeepCopyMap;
class Qlf6Stream;
class QlfStream;
class Store;

// What a parametric object (technology, component, model) was generated
// from: the generating function's name, its keyword arguments and its random
// variables. The data live on the Python side; the core copies, compares and
// stores them through these operations. Not a stored object of its own: its
// owner writes it inside its record.
class ParametricData {
public:
    virtual ~ParametricData();

    // Not deep: a new record sharing the same data. Deep: the data copied
    // under the copy operation's memo. Empty on failure.
    virtual std::shared_ptr<ParametricData> copy(bool deep, DeepCopyMap& memo) const = 0;
    // False for an empty other; a comparison that fails records the error.
    virtual bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const = 0;
    virtual bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const = 0;
    // Called on the prototype: a new record read at the stream's position.
    virtual std::shared_ptr<ParametricData> read_qlf(QlfStream& stream, ErrorHandler& error) const = 0;
    // Called on the prototype: a new record of the values an older design
    // file stores at the stream's position. A kind that cannot read them
    // refuses.
    virtual std::shared_ptr<ParametricData> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const;
    virtual bool write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<ParametricData> read_json(const nlohmann::json& in, Store& store,
                                                      ErrorHandler& error) const = 0;
    // The generating function's name; empty when there is none.
    virtual std::string function_name() const;
};

}  // namespace zelk
