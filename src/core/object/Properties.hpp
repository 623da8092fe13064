#pragma once
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// One scalar property value: integer, double or byte string (tag = index).
using PropertyScalar = std::variant<int64_t, double, std::string>;

// A property value: a scalar or a flat list of scalars (tag 3).
class PropertyValue {
public:
    using List = std::vector<PropertyScalar>;
    using Variant = std::variant<int64_t, double, std::string, List>;

    PropertyValue() : value_(int64_t{0}) {}
    PropertyValue(int64_t v) : value_(v) {}
    PropertyValue(double v) : value_(v) {}
    PropertyValue(std::string v) : value_(std::move(v)) {}
    PropertyValue(List v) : value_(std::move(v)) {}
    PropertyValue(const PropertyScalar& s);

    size_t tag() const noexcept { return value_.index(); }
    const Variant& value() const noexcept { return value_; }
    Variant& value() noexcept { return value_; }

    bool operator==(const PropertyValue& other) const { return value_ == other.value_; }

private:
    Variant value_;
};

std::ostream& operator<<(std::ostream& out, const PropertyScalar& value);
std::ostream& operator<<(std::ostream& out, const PropertyValue& value);

// Named lists of user values attached to any object.
class Properties : public BaseType {
public:
    using Map = std::unordered_map<std::string, std::vector<PropertyValue>>;

    Properties() : BaseType(TypeId::Properties) { entries.max_load_factor(1.0f); }
    ~Properties() override;

    static std::shared_ptr<Properties> clone(const Properties& source);

    std::string str(bool repr) const override;

    bool operator==(const Properties& other) const { return entries == other.entries; }

    Map entries;
};

// Name of the entry that holds GDSII properties as [attribute, value] lists.
inline constexpr const char* gds_property_name = "S_GDS_PROPERTY";

// Appends one GDSII property to the object's set, creating it when missing.
void add_gds_property(BaseType& object, int64_t attribute, std::string value);

}  // namespace zelk
