#pragma once
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "geometry/Layer.hpp"

namespace zelk {

// One layer of a port's cross-section: a strip of `width` whose centre line
// lies `offset` across the port centre (database units).
struct PathProfile {
    int64_t width = 0;
    int64_t offset = 0;
    Layer layer;

    friend bool operator==(const PathProfile&, const PathProfile&) = default;
};

// Profiles by key in byte order. A named profile is keyed by its UTF-8 name;
// an unnamed one by the byte 0xFF and the decimal digits of its position, so
// unnamed keys sort after every name (UTF-8 never holds 0xFF). A map holds
// one kind only.
using PathProfileMap = std::map<std::string, PathProfile>;

inline constexpr char unnamed_profile_mark = '\xff';

// 0xFF followed by the digits of `position`.
std::string unnamed_profile_key(uint64_t position);
// Whether the profiles are named: the map is not empty and its first key is
// empty or does not begin with 0xFF.
bool has_named_profiles(const PathProfileMap& profiles);

// "(width, offset, (layer, datatype))", lengths in user units with the
// stream's number format.
std::ostream& operator<<(std::ostream& out, const PathProfile& profile);

}  // namespace zelk
