#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "object/TypeId.hpp"

namespace zelk {

class Properties;

// Table of objects already keyed while one content key is built, so shared
// sub-objects are written once and referred to by index.
using ContentKeyTable = std::unordered_map<const void*, uint64_t>;

using Uuid = std::array<uint8_t, 16>;

// 36-character lower-case text of an identifier (8-4-4-4-12 groups).
std::string uuid_to_string(const Uuid& id);
// Parses 32 hex digits, optionally in braces, with dashes after bytes 4, 6, 8
// and 10 or nowhere. Returns false, leaving `out` untouched, on any other text.
bool uuid_from_string(const std::string& text, Uuid& out);

// Root of every core object.
class BaseType {
public:
    explicit BaseType(TypeId id) noexcept : type_id_(static_cast<uint8_t>(id)) {}
    explicit BaseType(uint8_t id) noexcept : type_id_(id) {}
    // A copy deep-copies the properties and gets a fresh identifier on first use.
    BaseType(const BaseType& other);
    BaseType(BaseType&& other) noexcept;
    // Assignment replaces only the properties; identity and the Python link stay.
    BaseType& operator=(const BaseType& other);
    BaseType& operator=(BaseType&& other) noexcept;

    virtual bool append_content_key(std::string& key, ContentKeyTable& table) const;
    virtual std::string id_text() const;
    virtual ~BaseType();
    virtual std::string str(bool repr) const;

    uint8_t type_id() const noexcept { return type_id_; }
    TypeId type() const noexcept { return static_cast<TypeId>(type_id_); }
    void set_type_id(uint8_t id) noexcept { type_id_ = id; }

    const std::shared_ptr<Properties>& properties() const noexcept { return properties_; }
    std::shared_ptr<Properties>& properties() noexcept { return properties_; }
    void set_properties(std::shared_ptr<Properties> props) noexcept { properties_ = std::move(props); }
    // Replaces the properties by a clone of the other's (or by none).
    void copy_properties(const BaseType& other);

    // Borrowed pointer to the bound Python object (opaque to the core).
    void* python_object() const noexcept { return python_object_; }
    void set_python_object(void* object) noexcept { python_object_ = object; }

    // Makes the random identifier on first use; throws std::system_error when
    // the system random source fails.
    const Uuid& ensure_id() const;
    bool has_id() const noexcept { return id_set_; }
    const Uuid& raw_id() const noexcept { return id_; }
    void set_id(const Uuid& id) noexcept;

    void swap(BaseType& other) noexcept;

private:
    // The one-byte members last: a derived class places its own small
    // members in the tail padding rather than after a padded base.
    std::shared_ptr<Properties> properties_;
    void* python_object_ = nullptr;
    mutable Uuid id_{};
    uint8_t type_id_;
    mutable bool id_set_ = false;
};

}  // namespace zelk
