#pragma once
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class QlfStream;
class Store;

// A value owned by the Python side (dicts, tuples, arrays, ...). The core only
// stores and restores it through these operations; the bridge implements them.
class Native : public BaseType {
public:
    Native() noexcept : BaseType(TypeId::Native) {}
    Native(const Native&) = default;

    virtual bool write_qlf_body(std::ostream& out, QlfStream& stream, ErrorHandler& error) const = 0;
    // Called on the prototype: reads one value and returns a new object.
    virtual std::shared_ptr<Native> read_qlf_body(QlfStream& stream, ErrorHandler& error) const = 0;
    // Produces the "data" member of the JSON form.
    virtual bool write_json_body(nlohmann::json& data, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Native> read_json_body(const nlohmann::json& data, Store& store,
                                                   ErrorHandler& error) const = 0;
};

}  // namespace zelk
