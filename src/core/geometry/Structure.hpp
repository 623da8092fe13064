#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Polygon;

// Stretch (low, high) of a cutting line that lies inside a shape.
using Interval = std::pair<int64_t, int64_t>;

// Abstract planar shape placed on a layer. Lengths are database units, angles
// degrees. The virtual operations keep this order: the bindings and codecs
// dispatch through it.
class Structure : public BaseType {
public:
    enum class Kind : int32_t { Rectangle = 0, Circle = 1, Polygon = 2, Path = 3 };

    Structure(TypeId id, Kind kind) noexcept : BaseType(id), kind_(static_cast<uint8_t>(kind)) {}
    Structure(const Structure&) = default;
    Structure(Structure&&) noexcept = default;
    Structure& operator=(const Structure&) = default;
    Structure& operator=(Structure&&) noexcept = default;

    Kind kind() const noexcept { return static_cast<Kind>(kind_); }

    // Operations that snap to the grid or discretise curves take the settings
    // to do it with; nothing here reads the global configuration.

    // A new, independent structure with a deep copy of the properties.
    virtual std::shared_ptr<Structure> copy(const Settings& settings) const = 0;
    virtual Polygon to_polygon(const Settings& settings, ErrorHandler& error) const = 0;
    virtual Int128 area(const Settings& settings, ErrorHandler& error) const = 0;
    virtual int64_t perimeter(const Settings& settings, ErrorHandler& error) const = 0;
    virtual Bounds bounds(const Settings& settings, ErrorHandler& error) const = 0;
    virtual bool is_empty(const Settings& settings, ErrorHandler& error) const = 0;
    // translate(rotate(mirror(scale(self)))) in place.
    virtual void transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                           const Settings& settings, ErrorHandler& error) = 0;
    virtual void translate(const Point& translation, const Settings& settings, ErrorHandler& error) = 0;
    virtual void rotate(double rotation, const Point& center, const Settings& settings, ErrorHandler& error);
    virtual void scale(double scaling, const Point& center, const Settings& settings, ErrorHandler& error);
    // Reflects across the line through the two points.
    virtual void mirror(const Point& axis_end, const Point& axis_origin, const Settings& settings,
                        ErrorHandler& error);
    // Where the line {p[axis] == position} meets the shape; axis 0 or 1.
    virtual std::vector<Interval> slice(int axis, int64_t position, const Settings& settings,
                                        ErrorHandler& error) = 0;
    // The bare element(s) when `fragment` is set, otherwise a whole document.
    virtual std::string svg(const std::string& class_name, bool fragment, const Settings& settings,
                            ErrorHandler& error) const = 0;

private:
    // One byte, in the base's tail padding: a derived structure places its
    // own small members right after it.
    uint8_t kind_;
};

}  // namespace zelk
