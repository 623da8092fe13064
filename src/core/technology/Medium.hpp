#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class JsonTree;

// The material of a solid or of a simulation background: one material model
// of the simulation package. The core stores, shares, compares, copies and
// prints media only through these operations; the Python bridge implements
// them. The reading operations are factories called on
// config.medium_prototype and do not use its own data.
class Medium : public BaseType {
public:
    Medium() noexcept : BaseType(TypeId::Medium) {}
    Medium(const Medium&) = default;

    // A new medium with the same material (deep: the model copied deeply);
    // empty on failure.
    virtual std::shared_ptr<Medium> copy(bool deep) const = 0;
    // Content equality of the two materials.
    virtual bool equals(const Medium& other) const = 0;
    virtual uint64_t hash() const = 0;
    // The material's own data as one JSON value; false when it cannot.
    virtual bool write_json_data(nlohmann::json& out) const = 0;
    virtual std::shared_ptr<Medium> read_json_data(const nlohmann::json& data) const = 0;
    // The material's own data as bytes; false when it cannot.
    virtual bool write_bytes(std::string& out) const = 0;
    virtual std::shared_ptr<Medium> read_bytes(std::string_view bytes) const = 0;
    // The byte form of design files of format version 3 and older.
    virtual std::shared_ptr<Medium> read_legacy_bytes(std::string_view bytes) const = 0;

    // The forms the class record uses: a deep copy, and content equality.
    std::shared_ptr<Medium> copy() const { return copy(true); }
    bool operator==(const Medium& other) const { return equals(other); }
};

// Byte-form conventions shared by every medium implementation. A byte form
// that begins with two zero bytes carries a JSON text (the rest of the bytes);
// any other is opaque.

// Fold of the bytes: h = h ^ ((h >> 2) + (h << 6) + byte + 0x517CC1B727220A95)
// from h = 0; 0 for no bytes.
uint64_t medium_bytes_hash(std::string_view bytes);
// The JSON value of a byte form: the JSON text of a two-zero-byte form
// (strict: one complete value, nesting bounded as the store bounds it;
// malformed text throws the JSON library's parse error), else a base64
// string of all bytes.
JsonTree medium_bytes_to_json(std::string_view bytes);
// Inverse: a string is base64 text of the bytes (`keep` set: the bytes are
// exactly the form the medium was written from); any other value becomes two
// zero bytes and its compact text (`keep` cleared). False for a string that is
// not base64.
bool medium_json_to_bytes(const nlohmann::json& value, std::string& bytes, bool& keep);

// The optical and the electrical medium of an extrusion or a background,
// shared with other owners; either may be empty.
struct Media {
    std::shared_ptr<Medium> optical;
    std::shared_ptr<Medium> electrical;

    // Number of set media (0 to 2).
    int count() const { return (optical ? 1 : 0) + (electrical ? 1 : 0); }
    // The medium for a classification (0 optical, 1 electrical): electrical
    // falls back to optical when unset; null above 1.
    std::shared_ptr<Medium> get(unsigned classification) const;
    // Slot by slot: both empty, or both set and equal by the media's own
    // equality (never by address alone).
    bool operator==(const Media& other) const;
    // Deep copies of the set media; a medium that cannot be copied records
    // "Unable to copy medium." and leaves its slot empty.
    Media copy(ErrorHandler& error) const;
    // The optical medium's text when it is the only one, else
    // {"optical": ..., "electrical": ...} with the set ones.
    std::string str(bool repr) const;
};

}  // namespace zelk
