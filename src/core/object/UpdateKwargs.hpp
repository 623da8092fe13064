#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "object/ErrorHandler.hpp"

namespace zelk {

class DeepCopyMap;
class Qlf6Stream;
class QlfStream;
class Store;

// The dictionaries a circuit model applies to one placed instance (technology,
// component and model updates, S-matrix and time-stepper keyword arguments).
// They live on the Python side; a reference only stores, copies, compares and
// specialises them through these operations.
class UpdateKwargs {
public:
    virtual ~UpdateKwargs();

    // Not deep: a new record sharing the same dictionaries. Empty on failure.
    virtual std::shared_ptr<UpdateKwargs> copy(bool deep, DeepCopyMap& memo) const = 0;
    // False for an empty other; a comparison that fails counts as unequal.
    virtual bool equals(const std::shared_ptr<UpdateKwargs>& other) const = 0;
    // The entries that apply to one repetition index: plain names, and the
    // (name, index) keys of that index under their plain name.
    virtual std::shared_ptr<UpdateKwargs> for_instance(uint64_t index) const = 0;

    // Stored forms inside a reference's own (docs/stored-forms.md). A kind
    // without them refuses with an error; the readers are called on the
    // prototype in the configuration and make new records.
    virtual bool write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const;
    virtual std::shared_ptr<UpdateKwargs> read_json(const nlohmann::json& in, Store& store,
                                                    ErrorHandler& error) const;
    virtual bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const;
    virtual std::shared_ptr<UpdateKwargs> read_qlf(QlfStream& stream, ErrorHandler& error) const;
    // The four dictionaries (technology, component and model updates,
    // S-matrix keyword arguments) an older design file stores with a
    // reference, read at the stream's position.
    virtual std::shared_ptr<UpdateKwargs> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const;
};

}  // namespace zelk
