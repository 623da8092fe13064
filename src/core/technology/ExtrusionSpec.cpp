/*
 * Keeps an extrusion's heights, angle, media and mask consistent while they are changed, copied,
 * compared, swapped and printed. The reference is stored only as a height; its role is worked out
 * from the current limits whenever it is needed, so no stored role can fall out of step. Changing
 * the limits therefore goes through set_limits, which reads the role under the old limits and
 * applies it to the new ones. Copies run the mask through a DeepCopyMap but share the media.
 */
#include "technology/ExtrusionSpec.hpp"

#include <cmath>
#include <locale>
#include <utility>

#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// Everything of a mask node but its identity and Python object.
void swap_mask_contents(MaskSpec& a, MaskSpec& b) noexcept {
    // The nodes stay in place, so whoever holds a pointer to one mask sees the other's contents
    // afterwards.
    std::swap(a.mask_type, b.mask_type);
    std::swap(a.operation, b.operation);
    a.operand1.swap(b.operand1);
    a.operand2.swap(b.operand2);
    std::swap(a.layer, b.layer);
    std::swap(a.dilation, b.dilation);
    std::swap(a.translation, b.translation);
    a.properties().swap(b.properties());
}

}  // namespace

ExtrusionSpec::ExtrusionSpec(Media media_, const std::array<int64_t, 2>& limits_, double sidewall_angle_,
                             int64_t reference_, std::shared_ptr<MaskSpec> mask_spec_)
    : BaseType(TypeId::ExtrusionSpec),
      media(std::move(media_)),
      limits(limits_),
      sidewall_angle(sidewall_angle_),
      reference(reference_),
      mask_spec(std::move(mask_spec_)) {}

ExtrusionSpec::~ExtrusionSpec() = default;

ExtrusionSpec::ReferenceRole ExtrusionSpec::reference_role() const noexcept {
    // The order decides when heights coincide: with limits (0, 0) a reference of 0 is bottom, and
    // with (0, 1), whose midpoint truncates to 0, it is bottom as well.
    if (reference == limits[0]) return ReferenceRole::bottom;
    if (reference == limits[1]) return ReferenceRole::top;
    if (reference == midpoint(limits[0], limits[1])) return ReferenceRole::middle;
    return ReferenceRole::height;
}

int64_t ExtrusionSpec::role_height(ReferenceRole role) const noexcept {
    switch (role) {
        case ReferenceRole::bottom: return limits[0];
        case ReferenceRole::top: return limits[1];
        case ReferenceRole::middle: return midpoint(limits[0], limits[1]);
        case ReferenceRole::height: break;
    }
    return reference;
}

const char* ExtrusionSpec::role_name(ReferenceRole role) noexcept {
    switch (role) {
        case ReferenceRole::bottom: return "bottom";
        case ReferenceRole::top: return "top";
        case ReferenceRole::middle: return "middle";
        case ReferenceRole::height: break;
    }
    return nullptr;
}

void ExtrusionSpec::set_limits(int64_t lower, int64_t upper) noexcept {
    // The role must be read before the limits are overwritten. With limits (0, 100) and reference
    // 50, set_limits(0, 300) finds middle and moves the reference to 150; a reference of 30 has no
    // role and stays 30.
    const ReferenceRole role = reference_role();
    limits = {lower, upper};
    reference = role_height(role);
}

// NaN fails the comparison and infinities exceed the bound, so neither needs a test of its own.
bool ExtrusionSpec::valid_sidewall_angle(double angle) noexcept { return std::fabs(angle) < 90.0; }

std::string ExtrusionSpec::str(bool repr) const {
    TextStream out;
    // Keeps the decimal point and digit grouping independent of the global locale.
    out.imbue(std::locale::classic());
    auto length = [](int64_t value) { return to_user_units(value); };
    if (!repr) {
        out << "ExtrusionSpec for range " << length(limits[0]) << " to " << length(limits[1]);
        return out.str();
    }
    // Everything read before the media's texts, which come from Python code
    // that may change this extrusion: the text is of one state.
    const std::string mask = mask_spec ? mask_spec->str(true) : std::string("None");
    // The binding copies the array instead of referring to it, so a later set_limits does not
    // alter these two.
    const auto [lower, upper] = limits;
    const double angle = sidewall_angle;
    const char* role = role_name(reference_role());
    const int64_t height = reference;
    const std::string medium = media.str(true);
    out << "ExtrusionSpec(mask_spec=" << mask << ", medium=" << medium << ", limits=(" << length(lower) << ", "
        << length(upper) << "), sidewall_angle=" << angle << ", reference=";
    if (role)
        out << '"' << role << "\")";
    else
        out << length(height) << ')';
    return out.str();
}

bool ExtrusionSpec::operator==(const ExtrusionSpec& other) const {
    if (this == &other) return true;
    if (limits != other.limits || reference != other.reference) return false;
    // Written as a negated "less than" so that a NaN difference counts as unequal.
    if (!(std::fabs(sidewall_angle - other.sidewall_angle) < 1e-16)) return false;
    // A shared mask, or none on both sides, passes by pointer; one missing mask makes the two
    // unequal, and two distinct masks are compared by content.
    if (mask_spec != other.mask_spec) {
        if (!mask_spec || !other.mask_spec || !(*mask_spec == *other.mask_spec)) return false;
    }
    return media == other.media;
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::copy(const std::shared_ptr<ExtrusionSpec>& source, DeepCopyMap& memo) {
    // The memo also reaches the mask copy, so extrusions sharing a mask can share its copy too.
    return memo.copy(source, [&memo](const ExtrusionSpec& spec) {
        auto made = std::make_shared<ExtrusionSpec>(spec.media, spec.limits, spec.sidewall_angle, spec.reference,
                                                    copy_mask_spec(spec.mask_spec, memo));
        made->copy_properties(spec);
        return made;
    });
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::copy() const {
    // Serves the mask alone: there is no shared pointer to this object to look up, so the
    // extrusion is built directly.
    DeepCopyMap memo;
    auto made = std::make_shared<ExtrusionSpec>(media, limits, sidewall_angle, reference,
                                                copy_mask_spec(mask_spec, memo));
    made->copy_properties(*this);
    return made;
}

void ExtrusionSpec::swap_contents(ExtrusionSpec& other) noexcept {
    if (this == &other) return;
    std::swap(media, other.media);
    std::swap(limits, other.limits);
    std::swap(sidewall_angle, other.sidewall_angle);
    std::swap(reference, other.reference);
    properties().swap(other.properties());
    // Two distinct masks trade contents and both pointers stay put. If only one side has a mask,
    // there is no second node to trade with, so the pointer itself moves across; for a shared mask
    // the pointer swap changes nothing.
    if (mask_spec && other.mask_spec && mask_spec != other.mask_spec)
        swap_mask_contents(*mask_spec, *other.mask_spec);
    else
        mask_spec.swap(other.mask_spec);
}

}  // namespace zelk
