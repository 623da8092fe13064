#pragma once
#include <cstdint>
#include <memory>

#include "object/Config.hpp"
#include "object/Native.hpp"

namespace zelk {

// Restores the configuration record when it goes out of scope; only the tests
// of the record's own stored forms change it.
struct ConfigGuard {
    std::shared_ptr<Native> kwargs = config.default_kwargs, steppers = config.default_time_steppers,
                            prototype = config.native_prototype;
    std::shared_ptr<BaseType> technology = config.default_technology;
    int64_t grid = config.grid, tolerance = config.tolerance;
    double refinement = config.default_mesh_refinement;

    ConfigGuard() = default;
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;
    ~ConfigGuard() {
        config.default_kwargs = kwargs;
        config.default_time_steppers = steppers;
        config.native_prototype = prototype;
        config.default_technology = technology;
        config.grid = grid;
        config.tolerance = tolerance;
        config.default_mesh_refinement = refinement;
    }
};

}  // namespace zelk
