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

    Structure(TypeId id, Kind kind) noexcept : BaseType(id), kind_(kind) {}
    Structure(const Structure&) = default;
    Structure(Structure&&) noexcept = default;
    Structure& operator=(const Structure&) = default;
    Structure& operator=(Structure&&) noexcept = default;

    Kind kind() const noexcept { return kind_; }

    // A new, independent structure with a deep copy of the properties.
    virtual std::shared_ptr<Structure> copy() const = 0;
    virtual Polygon to_polygon(ErrorHandler& error) const = 0;
    virtual Int128 area(ErrorHandler& error) const = 0;
    virtual int64_t perimeter(ErrorHandler& error) const = 0;
    virtual Bounds bounds(ErrorHandler& error) const = 0;
    virtual bool is_empty(ErrorHandler& error) const = 0;
    // translate(rotate(mirror(scale(self)))) in place.
    virtual void transform(const Point& translation, double rotation, double scaling, bool x_reflection,
                           ErrorHandler& error) = 0;
    virtual void translate(const Point& translation, ErrorHandler& error) = 0;
    virtual void rotate(double rotation, const Point& center, ErrorHandler& error);
    virtual void scale(double scaling, const Point& center, ErrorHandler& error);
    // Reflects across the line through the two points.
    virtual void mirror(const Point& axis_end, const Point& axis_origin, ErrorHandler& error);
    // Where the line {p[axis] == position} meets the shape; axis 0 or 1.
    virtual std::vector<Interval> slice(int axis, int64_t position, ErrorHandler& error) = 0;
    // The bare element(s) when `fragment` is set, otherwise a whole document.
    virtual std::string svg(const std::string& class_name, bool fragment, ErrorHandler& error) const = 0;

private:
    Kind kind_;
};

}  // namespace zelk
