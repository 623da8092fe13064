/*
 * Compares, mirrors, joins, copies and prints port cross-sections. The functions that make a new
 * spec start from copy_settings and then add their own form of the profiles and the electrical
 * part, so the source stays unchanged. profile_matches is looser than operator== on the profiles:
 * it compares the merged intervals from layer_intervals, not the keys or single strips. Deep
 * copies pass a DeepCopyMap down to the electrical part.
 */
#include "technology/PortSpec.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"

namespace zelk {

const char* polarization_name(int32_t code) {
    switch (code) {
        case PortSpec::polarization_te: return "TE";
        case PortSpec::polarization_tm: return "TM";
        default: return "";
    }
}

bool PortSpec::operator==(const PortSpec& other) const {
    // This comes before the target_neff test, so a spec holding NaN equals itself yet no other
    // spec.
    if (this == &other) return true;
    if (width != other.width || limits != other.limits || default_radius != other.default_radius ||
        num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization)
        return false;
    // Within 1e-16, so NaN never compares equal.
    if (!(std::fabs(target_neff - other.target_neff) < 1e-16)) return false;
    // Keys count here: the same strips under other names make the specs unequal.
    if (path_profiles != other.path_profiles) return false;
    if (!electrical_spec || !other.electrical_spec) return !electrical_spec && !other.electrical_spec;
    return *electrical_spec == *other.electrical_spec;
}

bool PortSpec::is_symmetric() const {
    using Triple = std::tuple<int64_t, int64_t, Layer>;
    // A set ignores names and repeats, so two equal strips at offset 200 are matched by a single
    // one at -200.
    std::set<Triple> triples;
    for (const auto& [key, p] : path_profiles) triples.emplace(p.width, p.offset, p.layer);
    for (const auto& [w, offset, layer] : triples)
        if (offset != 0 && !triples.contains(Triple{w, -offset, layer})) return false;
    return true;
}

// inverted, combined_with and copy_contents take their settings from here, so a new plain member
// must be added to this list to survive them, and to swap_contents as well.
std::shared_ptr<PortSpec> PortSpec::copy_settings() const {
    auto result = std::make_shared<PortSpec>();
    result->description = description;
    result->width = width;
    result->limits = limits;
    result->default_radius = default_radius;
    result->num_modes = num_modes;
    result->added_solver_modes = added_solver_modes;
    result->polarization = polarization;
    result->target_neff = target_neff;
    return result;
}

std::shared_ptr<PortSpec> PortSpec::inverted() const {
    auto result = copy_settings();
    // Keys come in map order and stay unchanged, so the hint at end() places them without a
    // search.
    for (const auto& [key, p] : path_profiles)
        result->path_profiles.emplace_hint(result->path_profiles.end(), key, PathProfile{p.width, -p.offset, p.layer});
    if (electrical_spec) result->electrical_spec = electrical_spec->inverted();
    return result;
}

PortSpec::LayerIntervals PortSpec::layer_intervals(int64_t half_width) const {
    LayerIntervals result;
    for (const auto& [key, p] : path_profiles) {
        // Rounded up, so both ends stay integers: width 5 at offset 0 covers -3 to 3.
        const int64_t h = (p.width + 1) / 2;
        int64_t lo = p.offset - h, hi = p.offset + h;
        // A strip that just touches the window is left out: with half_width 10, one from 10 to 14
        // adds nothing. Its layer then gets no entry, which keeps the lists non-empty for the
        // merge below and the maps comparable in profile_matches.
        if (!(hi > -half_width && lo < half_width)) continue;
        result[p.layer].emplace_back(std::max(lo, -half_width), std::min(hi, half_width));
    }
    for (auto& [layer, intervals] : result) {
        std::sort(intervals.begin(), intervals.end());
        size_t last = 0;
        for (size_t i = 1; i < intervals.size(); ++i) {
            // The intervals are sorted by start, so comparing with the last kept one is enough.
            // -10 to 0, 0 to 5 and 7 to 9 become -10 to 5 and 7 to 9; the max keeps the longer end
            // when one interval lies inside another.
            if (intervals[i].first <= intervals[last].second)
                intervals[last].second = std::max(intervals[last].second, intervals[i].second);
            else
                intervals[++last] = intervals[i];
        }
        intervals.resize(last + 1);
    }
    return result;
}

bool PortSpec::profile_matches(const PortSpec& other) const {
    if (this == &other) return true;
    if (num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization || is_electrical() != other.is_electrical())
        return false;
    // Both specs are cut to the same window, so what lies beyond the larger width does not affect
    // the result.
    const int64_t half_width = (std::max(width, other.width) + 1) / 2;
    return layer_intervals(half_width) == other.layer_intervals(half_width);
}

std::shared_ptr<PortSpec> PortSpec::combined_with(const PortSpec& other, int64_t offset) const {
    auto result = copy_settings();
    if (electrical_spec) {
        DeepCopyMap own;
        result->electrical_spec = electrical_spec->copy(own);
    }
    // One counter runs over both specs: two profiles here and three there get positions 0 to 4, so
    // keys cannot collide even if the sources share names.
    uint64_t position = 0;
    for (const auto& [key, p] : path_profiles) result->path_profiles.emplace(unnamed_profile_key(position++), p);
    for (const auto& [key, p] : other.path_profiles)
        result->path_profiles.emplace(unnamed_profile_key(position++),
                                      PathProfile{p.width, p.offset + offset, p.layer});
    return result;
}

std::shared_ptr<PortSpec> PortSpec::copy_contents(DeepCopyMap& memo) const {
    auto result = copy_settings();
    result->path_profiles = path_profiles;
    if (electrical_spec) result->electrical_spec = electrical_spec->copy(memo);
    result->copy_properties(*this);
    return result;
}

std::shared_ptr<PortSpec> PortSpec::copy(const std::shared_ptr<PortSpec>& source, DeepCopyMap& memo) {
    return memo.copy(source, [&memo](const PortSpec& spec) { return spec.copy_contents(memo); });
}

void PortSpec::swap_contents(PortSpec& other) noexcept {
    using std::swap;
    swap(description, other.description);
    swap(width, other.width);
    swap(limits, other.limits);
    swap(default_radius, other.default_radius);
    swap(num_modes, other.num_modes);
    swap(added_solver_modes, other.added_solver_modes);
    swap(polarization, other.polarization);
    swap(target_neff, other.target_neff);
    swap(path_profiles, other.path_profiles);
    swap(electrical_spec, other.electrical_spec);
    properties().swap(other.properties());
}

std::shared_ptr<PortSpec> PortSpec::copy() const {
    DeepCopyMap memo;
    return copy_contents(memo);
}

std::string PortSpec::str(bool repr) const {
    TextStream out;
    if (!repr) {
        out << (electrical_spec ? "Electrical " : "") << "PortSpec \"" << description << '"';
        return out.str();
    }
    out << "PortSpec(description=\"" << description << "\", width=" << to_user_units(width) << ", limits=("
        << to_user_units(limits[0]) << ", " << to_user_units(limits[1]) << "), num_modes=" << num_modes
        << ", added_solver_modes=" << added_solver_modes << ", polarization=\"" << polarization_name(polarization)
        << "\", target_neff=" << target_neff << ", default_radius=" << to_user_units(default_radius)
        << ", path_profiles=";
    // An empty map counts as unnamed and prints as [].
    const bool named = has_named_profiles();
    out << (named ? '{' : '[');
    bool first = true;
    for (const auto& [key, p] : path_profiles) {
        if (!first) out << ", ";
        first = false;
        if (named) out << '"' << key << "\": ";
        out << p;
    }
    out << (named ? '}' : ']');
    if (electrical_spec) out << ", " << electrical_spec->str(true);
    out << ')';
    return out.str();
}

}  // namespace zelk
