#include "object/Config.hpp"

#include "object/Native.hpp"

namespace zelk {

// Defined before any other file-level static that may read it (see the init
// priority).
__attribute__((init_priority(101))) Config config;

Config::Config() = default;

// Prototypes are released last declared first, as the members are declared.
Config::~Config() = default;

}  // namespace zelk
