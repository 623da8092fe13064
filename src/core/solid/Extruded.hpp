#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/Structure.hpp"
#include "solid/Structure3D.hpp"

namespace zelk {

// A planar face swept along one axis between two limits, dilated (eroded when
// negative) by its own distance at each limit. With axis a the face's x runs
// along axis (a + 1) mod 3 and its y along (a + 2) mod 3.
class Extruded : public Structure3D {
public:
    // Limits and dilations beyond this size are refused by the readers and
    // the bindings.
    static constexpr int64_t max_length = max_coordinate;

    // Limits given the other way round are swapped, each dilation staying
    // with its limit. An axis other than 0, 1 or 2 is taken as 0.
    Extruded(std::shared_ptr<Medium> medium, std::shared_ptr<Structure> face, std::array<int64_t, 2> limits,
             std::array<int64_t, 2> dilations, int axis) noexcept;

    // Lower first.
    const std::array<int64_t, 2>& limits() const noexcept { return limits_; }
    // Stores the limits in ascending order; the dilations stay as they are
    // (dilations[0] is always the one at the lower limit).
    void set_limits(int64_t a, int64_t b) noexcept;
    int axis() const noexcept { return axis_; }
    // False, leaving the axis, for anything but 0, 1 or 2.
    bool set_axis(int axis) noexcept;
    // 'x', 'y' or 'z'.
    char axis_name() const noexcept { return static_cast<char>('x' + axis_); }

    // Face (the same object or equal), limits, dilations and axis; the media
    // are compared by the solid dispatch.
    bool operator==(const Extruded& other) const;

    std::string str(bool repr) const override;
    // Once per map. Deep: the face copied once per map too, so a face shared
    // by several solids stays shared among their copies; shallow: the face
    // shared.
    std::shared_ptr<Structure3D> copy(bool deep, DeepCopyMap& map) const override;
    Bounds3 bounds(ErrorHandler& error) const override;
    // The face's extent grown by the larger dilation, across the limits;
    // without a face (or when the dilation erodes it away) the planar
    // intervals are empty: INT64_MAX minima, INT64_MIN maxima.
    Bounds3 bounds_with(const Settings& settings, ErrorHandler& error) const override;

    std::shared_ptr<Structure> face;
    // At the lower limit, then at the upper limit.
    std::array<int64_t, 2> dilations{};

private:
    std::array<int64_t, 2> limits_{};
    int axis_ = 2;
};

}  // namespace zelk
