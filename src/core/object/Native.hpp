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

// qlf record of a native value (type 5, class version 0): the object header,
// then the body written by `Native::write_qlf_body`. The reader reads the
// header and then calls `config.native_prototype->read_qlf_body`; it reports
// an error when no prototype is set. A failed body gives "Error in native
// object serialization.".
bool qlf_write(QlfStream& stream, std::ostream& out, const Native& native, ErrorHandler& error);
std::shared_ptr<Native> qlf_read(QlfStream& stream, ErrorHandler& error, Native*);

// JSON form of a native value: {"data": <write_json_body>,
// "type": 5, "type_version": "0.0"}, no "properties". A body that fails gives
// null and the error "Error in native object serialization.".
nlohmann::json native_to_json(Store& store, const std::shared_ptr<Native>& value, ErrorHandler& error);
// Checks "type" 5 ("Expected type 'Native', found '...'.") and hands "data" to
// config.native_prototype->read_json_body; no value (or no prototype) gives
// empty and the error "Error in native object deserialization.". Malformed
// forms throw the JSON library's exceptions.
std::shared_ptr<Native> native_from_json(Store& store, const nlohmann::json& json, ErrorHandler& error);

// Store class writer and reader (Store::write<Native>, Store::read<Native>).
nlohmann::json json_write(Store& store, const std::shared_ptr<Native>& value, ErrorHandler& error);
std::shared_ptr<Native> json_read(Store& store, const nlohmann::json& json, ErrorHandler& error, Native*);

}  // namespace zelk
