#pragma once
#include <cstdint>
#include <memory>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "technology/Medium.hpp"
#include "technology/Technology.hpp"

namespace zelk {

// What the ready-made example technology is built from: a silicon-photonics
// stack of substrate, buried cladding, core with a partially etched slab, top
// cladding, one metal layer and a deep trench. Lengths in database units; the
// defaults are those of the Python keywords of the same names (media have
// none: they come from the simulation package).
struct BasicTechnologyParameters {
    Media core_medium;
    Media clad_medium;
    Media trench_medium;
    Media metal_medium;
    Media top_medium;  // also the background
    Media substrate_medium;
    int64_t core_thickness = 22000;
    int64_t slab_thickness = 7000;
    int64_t metal_thickness = 50000;
    int64_t metal_separation = 150000;  // top of the core to the bottom of the metal
    int64_t clad_thickness = 150000;    // above the top of the core
    int64_t box_thickness = 200000;
    int64_t port_z_gap = 100000;  // above and below the core in optical port limits
    Layer core_layer{2, 0};
    Layer slab_layer{3, 0};
    Layer clad_layer{1, 0};
    Layer trench_layer{4, 0};
    Layer metal_layer{5, 0};
    int64_t strip_width = 50000;
    int64_t rib_width = 40000;
    int64_t clad_width = 100000;  // on each side of a waveguide core
    int64_t cpw_width = 360000;
    int64_t cpw_gap = 100000;
    int64_t min_metal_width = 200000;
    int64_t min_metal_spacing = 100000;
    int64_t mask_dilation = 0;
    double sidewall_angle = 0;  // degrees
    // Fill the bounds with core and etch the cladding and slab regions out of it.
    bool core_fill = false;
};

// Half the height of the unbounded extrusions (substrate, trench): 2e7 µm.
inline constexpr int64_t extrusion_infinity = 2000000000000;

// A new "Basic Technology" 2.0.0 of the parameters: five layers, six
// extrusion specifications (seven with core_fill) and the port
// specifications "Strip", "Rib" and "CPW", sharing the given media; no
// parametric data. The inputs are not checked: the caller keeps lengths
// within a range where the sums below cannot overflow. The CPW current path
// is snapped to the grid of `settings`. Empty only when that path cannot be
// made (reported in `error`).
std::shared_ptr<Technology> make_basic_technology(const BasicTechnologyParameters& parameters,
                                                  const Settings& settings, ErrorHandler& error);

}  // namespace zelk
