#pragma once
#include <cstdint>

namespace zelk {

// The configured lengths (database units) that snapping and discretisation
// depend on. A binding takes one snapshot per call and passes it down, so a
// call that runs without the interpreter lock never sees the configuration
// change under it. The defaults are the configuration's.
struct Settings {
    int64_t grid = 100;
    int64_t tolerance = 500;

    bool operator==(const Settings&) const = default;
};

}  // namespace zelk
