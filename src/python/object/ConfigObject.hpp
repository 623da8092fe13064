#pragma once
#include "object/Settings.hpp"

namespace zelk::python {

// The configured grid and tolerance now. Each binding entry takes one snapshot
// and hands it to the core, which never reads the configuration itself.
Settings current_settings();

}  // namespace zelk::python
