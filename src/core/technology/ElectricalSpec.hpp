#pragma once
#include <memory>
#include <string>

#include "geometry/Contour.hpp"
#include "object/Interpolator.hpp"

namespace zelk {

class DeepCopyMap;

// The transmission-line part of an electrical port specification: the
// integration paths of voltage and current in the cross-section plane
// (database units; x runs across the port, along the profile offsets; an
// empty path is chosen where it is used) and the impedance in ohms (none: to
// be found by mode solving).
struct ElectricalSpec {
    Contour voltage_path;
    Contour current_path;
    std::shared_ptr<Interpolator> impedance;

    // Paths copied; the impedance is the memo's copy of it, so the copies made
    // in one deep copy share one impedance copy as their sources did.
    std::shared_ptr<ElectricalSpec> copy(DeepCopyMap& memo) const;
    // Mirrored across the port axis (x negated), with an impedance of its own.
    std::shared_ptr<ElectricalSpec> inverted() const;

    // "voltage_path=[...], current_path=[...], impedance=<text or None>".
    std::string str(bool repr) const;

    // Paths vertex by vertex; impedances by content, the scalar flag included.
    bool operator==(const ElectricalSpec& other) const;
};

}  // namespace zelk
