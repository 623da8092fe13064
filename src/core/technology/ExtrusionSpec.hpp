#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "technology/MaskSpec.hpp"
#include "technology/Medium.hpp"

namespace zelk {

class DeepCopyMap;
class Polygon;
// Solids live in a layer above this one; extrude is defined there.
class Structure3D;

// One recipe of a technology for turning planar geometry into solids (type id
// 9): the mask to extrude, the heights between which it is extruded, the
// sidewall angle measured from a reference height and the media of the
// solids. Heights in database units.
//
// The reference is an absolute height; its role (bottom, top or middle of the
// limits) is recognised from its value, so a reference at a role follows the
// limits when set_limits replaces them.
class ExtrusionSpec : public BaseType {
public:
    enum class ReferenceRole : uint8_t { height = 0, bottom = 1, top = 2, middle = 3 };

    // Bound of the limits and the reference in magnitude, as for mask lengths:
    // sums of two never overflow.
    static constexpr int64_t max_length = MaskSpec::max_length;

    // No media, limits (0, 0), angle 0, reference 0 and no mask.
    ExtrusionSpec() noexcept : BaseType(TypeId::ExtrusionSpec) {}
    ExtrusionSpec(Media media_, const std::array<int64_t, 2>& limits_, double sidewall_angle_, int64_t reference_,
                  std::shared_ptr<MaskSpec> mask_spec_);
    // Shallow: shares the media and the mask; the properties are cloned.
    ExtrusionSpec(const ExtrusionSpec&) = default;
    ExtrusionSpec& operator=(const ExtrusionSpec&) = delete;
    ~ExtrusionSpec() override;

    // repr: constructor text with the mask, the media, the limits in µm, the
    // angle and the reference (its role word when it has one); str: "ExtrusionSpec
    // for range <lower> to <upper>".
    std::string str(bool repr) const override;

    // Limits, reference, angles within 1e-16, masks and media by content;
    // properties and identity take no part.
    bool operator==(const ExtrusionSpec& other) const;

    // (lower + upper) / 2, truncated toward zero.
    static int64_t midpoint(int64_t lower, int64_t upper) noexcept { return (lower + upper) / 2; }
    // The role of the reference for the current limits, tested in the order
    // bottom, top, middle.
    ReferenceRole reference_role() const noexcept;
    // The height of a role for the current limits; the reference itself for
    // ReferenceRole::height.
    int64_t role_height(ReferenceRole role) const noexcept;
    // "bottom", "top", "middle"; null for ReferenceRole::height.
    static const char* role_name(ReferenceRole role) noexcept;
    // Replaces the limits (in the order given); a reference at the old
    // bottom, top or middle moves to the new one, any other stays.
    void set_limits(int64_t lower, int64_t upper) noexcept;

    // Finite and strictly between -90 and 90 degrees: what the bindings accept
    // and the readers refuse otherwise.
    static bool valid_sidewall_angle(double angle) noexcept;

    // The copy of `source` in this deep copy (made once per memo): shares the
    // media, copies the mask through the memo and clones the properties.
    static std::shared_ptr<ExtrusionSpec> copy(const std::shared_ptr<ExtrusionSpec>& source, DeepCopyMap& memo);
    // The same through a memo of its own.
    std::shared_ptr<ExtrusionSpec> copy() const;

    // Exchanges the contents (media, limits, angle, reference, properties)
    // with `other`, and the contents of the two masks, so that both objects
    // and both masks keep their identities. Masks shared by the two, or
    // missing on one side, are exchanged as pointers.
    void swap_contents(ExtrusionSpec& other) noexcept;

    // Solids of the polygons between the limits, all of the medium of the
    // classification (0 optical, 1 electrical): extruded faces where the
    // walls are vertical within the grid, closed polyhedra where they slope.
    // The mask is not applied. A tolerance of 0 or less becomes the
    // settings' one. Empty without a medium; angles, limits or references
    // whose offsets leave the coordinate range record an error and give
    // nothing.
    std::vector<std::shared_ptr<Structure3D>> extrude(const std::vector<Polygon>& polygons,
                                                      int64_t extrusion_tolerance, int classification,
                                                      Settings settings, ErrorHandler& error) const;

    Media media;
    std::array<int64_t, 2> limits{0, 0};  // lower, upper
    double sidewall_angle = 0.0;          // degrees
    int64_t reference = 0;
    std::shared_ptr<MaskSpec> mask_spec;
};

}  // namespace zelk
