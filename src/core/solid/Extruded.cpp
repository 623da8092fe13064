/*
 * Keeps a swept face as a shared structure with two limits, two dilations and an axis, and derives
 * its text, copies and bounding box from them. The two arrays go together by index: dilations[i]
 * acts at limits_[i], and both the constructor and set_limits keep limits_ ascending. The face may
 * be null, and comparison, text, copying and bounds each handle that case. Lengths are integers
 * here and become user units in the text alone.
 */
#include "solid/Extruded.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "geometry/Offset.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/StructureDispatch.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

Extruded::Extruded(std::shared_ptr<Medium> medium, std::shared_ptr<Structure> face, std::array<int64_t, 2> limits,
                   std::array<int64_t, 2> dilations, int axis) noexcept
    : Structure3D(TypeId::Extruded, Kind::Extruded, std::move(medium)),
      face(std::move(face)),
      dilations(dilations),
      limits_(limits),
      axis_(axis >= 0 && axis <= 2 ? axis : 0) {
    // Limits {5, 2} with dilations {1, 3} become {2, 5} with {3, 1}. The member needs this->
    // because the parameter of the same name hides it in the body.
    if (limits_[0] > limits_[1]) {
        std::swap(limits_[0], limits_[1]);
        std::swap(this->dilations[0], this->dilations[1]);
    }
}

void Extruded::set_limits(int64_t a, int64_t b) noexcept { limits_ = {std::min(a, b), std::max(a, b)}; }

bool Extruded::set_axis(int axis) noexcept {
    if (axis < 0 || axis > 2) return false;
    axis_ = axis;
    return true;
}

bool Extruded::operator==(const Extruded& other) const {
    if (this == &other) return true;
    // Two null faces pass as the same pointer; a single null face makes the solids unequal before
    // either pointer is dereferenced.
    if (face != other.face && (!face || !other.face || !structures_equal(*face, *other.face))) return false;
    return limits_ == other.limits_ && dilations == other.dilations && axis_ == other.axis_;
}

std::string Extruded::str(bool repr) const {
    TextStream out;
    out << (repr ? "Extruded(face=" : "Extruded ") << (face ? face->str(repr) : std::string("None"));
    if (repr) {
        out << ", limits=(" << to_user_units(limits_[0]) << ", " << to_user_units(limits_[1])
            << "), dilations=(" << to_user_units(dilations[0]) << ", " << to_user_units(dilations[1])
            << "), axis=" << axis_name() << ", medium=";
        // Held: its text comes from Python code, during which another thread
        // may set the solid's medium.
        const std::shared_ptr<Medium> held = medium;
        out << (held ? held->str(true) : std::string("None")) << ')';
    } else {
        out << ", with " << axis_name() << " between " << to_user_units(limits_[0]) << " and "
            << to_user_units(limits_[1]);
    }
    return out.str();
}

std::shared_ptr<Structure3D> Extruded::copy(bool deep, DeepCopyMap& map) const {
    return copy_once<Extruded>(map, [&](const Extruded& source) {
        std::shared_ptr<Structure> new_face = source.face;
        if (deep && source.face)
            new_face = map.copy(source.face, [&](const Structure& face) { return face.copy(map.settings); });
        auto made = std::make_shared<Extruded>(source.medium, std::move(new_face), source.limits_, source.dilations,
                                               source.axis_);
        made->copy_properties(source);
        return made;
    });
}

Bounds3 Extruded::bounds(ErrorHandler& error) const { return bounds_with(Settings{}, error); }

Bounds3 Extruded::bounds_with(const Settings& settings, ErrorHandler& error) const {
    constexpr int64_t low = std::numeric_limits<int64_t>::min();
    constexpr int64_t high = std::numeric_limits<int64_t>::max();
    // Inverted start values, so that the first polygon's bounds replace them and no polygon at all
    // leaves the intervals empty.
    Bounds planar{{high, high}, {low, low}};
    if (face) {
        // Both cross-sections lie within the larger one.
        const int64_t grow = std::max(dilations[0], dilations[1]);
        // Dilations {-5, 0} give 0, so the face's own bounds serve and the polygon conversion is
        // skipped; {-30, -10} give -10, an erosion.
        if (grow == 0) {
            planar = face->bounds(settings, error);
        } else {
            const std::vector<Polygon> polygons{face->to_polygon(settings, error)};
            for (const Polygon& p : offset_polygons(polygons, grow, false, settings)) {
                const Bounds b = p.bounds();
                for (int i = 0; i < 2; ++i) {
                    planar.min[i] = std::min(planar.min[i], b.min[i]);
                    planar.max[i] = std::max(planar.max[i], b.max[i]);
                }
            }
        }
    }
    Bounds3 box;
    box.min[axis_] = limits_[0];
    box.max[axis_] = limits_[1];
    // With axis 1 the face's x interval lands on index 2 and its y interval on index (1 + 1 + 1) %
    // 3 = 0, the two entries the limits left open.
    for (int i = 0; i < 2; ++i) {
        box.min[(axis_ + 1 + i) % 3] = planar.min[i];
        box.max[(axis_ + 1 + i) % 3] = planar.max[i];
    }
    return box;
}

}  // namespace zelk
