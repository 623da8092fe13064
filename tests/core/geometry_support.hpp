#pragma once
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "object/Settings.hpp"

namespace zelk {

inline void PrintTo(const Vector<int64_t, 2>& p, std::ostream* os) { *os << '(' << p[0] << ", " << p[1] << ')'; }
inline void PrintTo(const Box<int64_t, 2>& b, std::ostream* os) {
    *os << '(' << b.min[0] << ", " << b.min[1] << ", " << b.max[0] << ", " << b.max[1] << ')';
}

// The configuration's defaults, for cases that do not depend on them.
inline constexpr Settings default_settings{};

}  // namespace zelk
