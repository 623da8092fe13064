#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "technology/Medium.hpp"

namespace zelk {

using Point3 = Vector<int64_t, 3>;
// Solid bounds in database units.
using Bounds3 = Box<int64_t, 3>;

// A volume of one medium: a polyhedron, an extruded face or a constructive
// combination of other solids.
class Structure3D : public BaseType {
public:
    enum class Kind : int32_t { Polyhedron = 0, Extruded = 1, ConstructiveSolid = 2 };

    // Coordinates stay within this magnitude (database units), as the
    // bindings and readers enforce, so differences of two never overflow.
    static constexpr int64_t max_coordinate = int64_t{1} << 61;

    Structure3D(TypeId id, Kind kind, std::shared_ptr<Medium> medium) noexcept
        : BaseType(id), medium(std::move(medium)), kind_(kind) {}
    Structure3D(const Structure3D&) = default;
    Structure3D& operator=(const Structure3D&) = default;

    Kind kind() const noexcept { return kind_; }

    // Copies made within one map share their copies of shared parts; the
    // medium itself is always shared.
    virtual std::shared_ptr<Structure3D> copy(bool deep, DeepCopyMap& map) const = 0;
    virtual Bounds3 bounds(ErrorHandler& error) const = 0;
    // Solids built on a planar face discretise and offset it with the
    // settings given; bounds(error) uses the defaults.
    virtual Bounds3 bounds_with(const Settings&, ErrorHandler& error) const { return bounds(error); }

    // Shared between copies, never copied. Polyhedra and extruded solids
    // always have one; a constructive solid may have none.
    std::shared_ptr<Medium> medium;

protected:
    // The copy of this solid already made through `map`, or the one `make`
    // builds from it, recorded there: a solid reached twice in one copy is
    // copied once. T is the concrete class of this solid.
    template <typename T, typename Make>
    std::shared_ptr<Structure3D> copy_once(DeepCopyMap& map, Make&& make) const {
        // The map keys by address only, so a pointer that owns nothing will do.
        std::shared_ptr<T> key(std::shared_ptr<void>(), static_cast<T*>(const_cast<Structure3D*>(this)));
        return map.copy(key, [&](const T& source) -> std::shared_ptr<T> { return make(source); });
    }

private:
    Kind kind_;
};

// The media of two solids agree: the same one (or both absent), or two that
// report equality.
inline bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
    if (a == b) return true;
    return a && b && a->equals(*b);
}

}  // namespace zelk
