#pragma once
// Pieces of ExtrusionSpec::extrude (defined in MaskExtrusion.cpp) that are
// worth checking on their own.
#include <cstdint>

#include "object/ErrorHandler.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk {

// Lateral offset of a sloped sidewall at each height: positive grows the
// cross-section, so a positive angle widens it below the reference.
class SidewallProfile {
public:
    // Records an error and returns false when the angle is not finite or not
    // strictly within ±90°, when a limit or the reference lies beyond the
    // coordinate range, or when an offset between the limits would.
    bool set(double angle_degrees, int64_t reference, int64_t lower, int64_t upper, ErrorHandler& error);

    // llround((reference - z) * slope); heights between the limits given to
    // set never leave the range.
    int64_t offset(int64_t z) const noexcept;

    // tan(angle)
    double slope() const noexcept { return slope_; }

private:
    double slope_ = 0;
    int64_t reference_ = 0;
};

// Whether every wall triangle of the solid runs `run` laterally per unit
// height, within `threshold`; cap triangles (three equal heights) pass.
// Triangles are expected to face out of the solid.
bool walls_follow_run(const Polyhedron& solid, double run, double threshold) noexcept;

}  // namespace zelk
