#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/BaseType.hpp"
#include "technology/ElectricalSpec.hpp"
#include "technology/PathProfile.hpp"

namespace zelk {

class DeepCopyMap;

// Cross-section template of a port (type id 10): the waveguide or
// transmission-line profile that ports carry and technologies keep by name.
// Lengths in database units.
class PortSpec : public BaseType {
public:
    enum Polarization : int32_t { polarization_none = 0, polarization_te = 1, polarization_tm = 2 };

    // Lengths that the stored forms and the bindings accept, in magnitude:
    // two of them add or subtract without overflow.
    static constexpr int64_t max_length = int64_t{1} << 61;

    // Closed intervals across the port, by layer, sorted and disjoint.
    using Interval = std::pair<int64_t, int64_t>;
    using LayerIntervals = std::map<Layer, std::vector<Interval>>;

    PortSpec() : BaseType(TypeId::PortSpec) {}
    // Copies share the electrical part: only the operations below make specs
    // for others to hold.
    PortSpec(const PortSpec&) = delete;
    PortSpec& operator=(const PortSpec&) = delete;

    bool is_electrical() const noexcept { return static_cast<bool>(electrical_spec); }
    bool has_named_profiles() const { return zelk::has_named_profiles(path_profiles); }
    // Lower limit first.
    void set_limits(int64_t a, int64_t b) noexcept { limits = a <= b ? std::array{a, b} : std::array{b, a}; }

    // Content equality; the description, properties and identity take no part.
    bool operator==(const PortSpec& other) const;
    // Exchanges every member and the properties; identity and the Python link
    // stay.
    void swap_contents(PortSpec& other) noexcept;

    // Whether the profile set, names ignored, equals its mirror image.
    bool is_symmetric() const;
    // The mirrored spec (offsets and path x negated); always a new spec.
    std::shared_ptr<PortSpec> inverted() const;
    // Whether the cross-sections fit together inside the larger width.
    bool profile_matches(const PortSpec& other) const;
    // A copy with the other's profiles added, shifted by `offset`; the
    // result is unnamed.
    std::shared_ptr<PortSpec> combined_with(const PortSpec& other, int64_t offset) const;

    // The copy of `source` in this deep copy (made once per memo).
    static std::shared_ptr<PortSpec> copy(const std::shared_ptr<PortSpec>& source, DeepCopyMap& memo);
    // A full copy through a memo of its own.
    std::shared_ptr<PortSpec> copy() const;

    // The profiles inside (-half_width, half_width), clipped to it, merged per
    // layer (touching intervals merge).
    LayerIntervals layer_intervals(int64_t half_width) const;

    std::string str(bool repr) const override;

    std::string description;
    int64_t width = 0;
    std::array<int64_t, 2> limits{0, 0};
    int64_t default_radius = 0;  // 0: none
    uint32_t num_modes = 1;
    uint32_t added_solver_modes = 0;
    int32_t polarization = polarization_none;
    double target_neff = 0.0;  // 0: not set
    PathProfileMap path_profiles;
    std::shared_ptr<ElectricalSpec> electrical_spec;  // present exactly for an electrical spec

private:
    // Every member but the profiles, the electrical part, the properties and
    // the identity.
    std::shared_ptr<PortSpec> copy_settings() const;
    // Everything but the identity; the impedance through `memo`.
    std::shared_ptr<PortSpec> copy_contents(DeepCopyMap& memo) const;
};

// "TE", "TM", or empty for any other code.
const char* polarization_name(int32_t code);

}  // namespace zelk
