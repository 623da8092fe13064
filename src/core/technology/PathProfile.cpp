/*
 * Builds the keys of unnamed profiles, tells named maps from unnamed ones, and prints a profile.
 */
#include "technology/PathProfile.hpp"

#include <ostream>

#include "object/Units.hpp"

namespace zelk {

std::string unnamed_profile_key(uint64_t position) {
    std::string key(1, unnamed_profile_mark);
    key += std::to_string(position);
    return key;
}

bool has_named_profiles(const PathProfileMap& profiles) {
    if (profiles.empty()) return false;
    // Names sort before marked keys, so the first key settles the kind. empty() is tested before
    // front(), which needs a character.
    const std::string& first = profiles.begin()->first;
    return first.empty() || first.front() != unnamed_profile_mark;
}

std::ostream& operator<<(std::ostream& out, const PathProfile& profile) {
    return out << '(' << to_user_units(profile.width) << ", " << to_user_units(profile.offset) << ", ("
               << profile.layer.layer << ", " << profile.layer.datatype << "))";
}

}  // namespace zelk
