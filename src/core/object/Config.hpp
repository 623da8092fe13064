#pragma once
#include <cstdint>
#include <memory>

#include "object/Settings.hpp"

namespace zelk {

class BaseType;
class Native;
class Medium;
class RandomVariable;
class ParametricData;
class UpdateKwargs;
class Model;
class TimeStepper;

// Global configuration record. Lengths are in database units (1e-5 um).
struct Config {
    static constexpr int64_t minimal_grid = 4;

    // Core algorithms never read these two: bindings pass a snapshot down.
    int64_t grid = Settings{}.grid;
    int64_t tolerance = Settings{}.tolerance;
    double default_mesh_refinement = 20.0;
    // A Technology (type id 11), held as its base so that the configuration's
    // stored forms, below the technology layer, store it by type id.
    std::shared_ptr<BaseType> default_technology;
    // Python-backed dicts, set to empty dicts when the module initialises.
    std::shared_ptr<Native> default_time_steppers;
    std::shared_ptr<Native> default_kwargs;

    int64_t svg_reference_depth = -1;
    double svg_label_scaling = -1;
    bool svg_ports = true;
    bool svg_port_names = true;
    bool svg_labels = true;
    bool svg_virtual_connections = true;
    bool svg_reference_names = false;
    bool svg_reference_ports = false;
    bool svg_reference_port_names = false;
    bool svg_reference_labels = false;

    // Prototypes through which readers create Python-backed objects without
    // knowing Python; set at module initialisation.
    std::shared_ptr<Medium> medium_prototype;
    std::shared_ptr<RandomVariable> random_variable_prototype;
    std::shared_ptr<ParametricData> parametric_data_prototype;
    std::shared_ptr<UpdateKwargs> update_kwargs_prototype;
    std::shared_ptr<Model> model_prototype;
    std::shared_ptr<Native> native_prototype;
    std::shared_ptr<TimeStepper> time_stepper_prototype;

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
};

extern Config config;

}  // namespace zelk
