/*
 * Builds a ready-made technology from one set of parameters. make_basic_technology derives the
 * heights, counted from 0 at the underside of the core, then fills a new Technology with
 * extrusions, layers and ports in turn, using the small helpers before it. The extrusions overlap,
 * so their order in the list matters, and core_fill chooses between drawing the core and etching
 * it out of a filled sheet. An error while making the CPW current path drops the whole object, so
 * a caller never receives a partly filled one.
 */
#include "technology/BasicTechnology.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk {

namespace {

constexpr uint8_t layer_alpha = 0x18;

// The mask is taken by value and moved into a shared object of its own. Every caller but the
// cladding's passes the upper limit as `reference`.
void add_extrusion(Technology& technology, MaskSpec mask, const Media& media, int64_t lower, int64_t upper,
                   double sidewall_angle, int64_t reference) {
    technology.extrusion_specs.push_back(std::make_shared<ExtrusionSpec>(
        media, std::array<int64_t, 2>{lower, upper}, sidewall_angle, reference,
        std::make_shared<MaskSpec>(std::move(mask))));
}

MaskSpec layer_mask(const Layer& layer, int64_t dilation) {
    MaskSpec mask(layer);
    mask.dilation = dilation;
    return mask;
}

// minuend - subtrahend, each side the union terms of its simplified union.
MaskSpec difference(const std::vector<Layer>& minuend, const std::vector<Layer>& subtrahend) {
    // Reads no further than layers[1], so each side must hold one or two layers. A single layer is
    // its own term and needs no union.
    auto terms = [](const std::vector<Layer>& layers) {
        std::vector<MaskSpec> list;
        if (layers.size() == 1) {
            list.emplace_back(layers.front());
            return list;
        }
        MaskSpec joined = MaskSpec::combined(MaskOperation::Union, MaskSpec(layers[0]), MaskSpec(layers[1]));
        MaskSpec::append_union_terms(std::move(joined), list);
        return list;
    };
    MaskSpec result(MaskOperation::Difference, terms(minuend), terms(subtrahend));
    result.simplify();
    return result;
}

void add_layer(Technology& technology, const char* name, const Layer& layer, const char* description,
               LayerColor color, LayerPattern pattern, bool conductive = false, int64_t min_width = 0,
               int64_t min_spacing = 0) {
    // A name used twice would replace the earlier layer rather than add a second one.
    technology.layers.insert_or_assign(
        name, std::make_shared<LayerSpec>(layer, description, color, pattern, conductive, false, min_width,
                                          min_spacing));
}

std::shared_ptr<PortSpec> port_spec(const char* description, int64_t width, int64_t lower, int64_t upper) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = description;
    spec->width = width;
    spec->limits = {lower, upper};
    return spec;
}

// 0.9 of a profile width, to the nearest unit with halves away from zero.
int64_t optical_port_width(int64_t profile_width) {
    // A width of 250000 gives 225000.
    return std::llround(0.9 * static_cast<double>(profile_width));
}

// Keys come from the position in the list, so the order of `profiles` decides which key each one
// gets.
void add_unnamed_profiles(PortSpec& spec, const std::vector<PathProfile>& profiles) {
    for (size_t i = 0; i < profiles.size(); ++i) spec.path_profiles.emplace(unnamed_profile_key(i), profiles[i]);
}

}  // namespace

std::shared_ptr<Technology> make_basic_technology(const BasicTechnologyParameters& p, const Settings& settings,
                                                  ErrorHandler& error) {
    const int64_t tc = p.core_thickness;
    const int64_t ts = p.slab_thickness;
    const int64_t tm = p.metal_thickness;
    const int64_t gz = p.port_z_gap;
    const int64_t d = p.mask_dilation;
    const double theta = p.sidewall_angle;
    // The separation counts from the top of the core, not from 0: by default 150000 + 22000 =
    // 172000, which is also the height where the cladding ends.
    const int64_t metal_bottom = p.metal_separation + tc;
    constexpr int64_t z_inf = extrusion_infinity;

    auto technology = std::make_shared<Technology>();
    technology->name = "Basic Technology";
    technology->version = "2.0.0";
    technology->background_media = p.top_medium;

    technology->extrusion_specs.reserve(7);
    // The substrate reaches up to 0 and the cladding added next goes down to -box_thickness, so
    // both cover the heights between. The core lies inside the cladding in the same way. Later
    // entries have to win over earlier ones, so reordering the list would change the stack.
    add_extrusion(*technology, MaskSpec(), p.substrate_medium, -z_inf, 0, 0, 0);
    // The cladding's reference is the plain height 0, inside its limits.
    add_extrusion(*technology, MaskSpec(), p.clad_medium, -p.box_thickness, tc + p.clad_thickness, 0, 0);
    if (!p.core_fill) {
        add_extrusion(*technology, layer_mask(p.core_layer, d), p.core_medium, 0, tc, theta, tc);
        add_extrusion(*technology, layer_mask(p.slab_layer, d), p.core_medium, 0, ts, theta, ts);
    } else {
        add_extrusion(*technology, MaskSpec(), p.core_medium, 0, tc, 0, tc);
        // Etched regions: the cladding and slab outside the core down to the
        // slab, the cladding outside both down to the bottom.
        MaskSpec slab_etch = difference({p.clad_layer, p.slab_layer}, {p.core_layer});
        // Keeps the slab out of the deeper etch. By default the slab region loses its core medium
        // from 7000 to 22000 only, while the cladding outside it loses everything from 0 to 22000.
        MaskSpec full_etch = difference({p.clad_layer}, {p.core_layer, p.slab_layer});
        // These masks describe what is removed, so the signs flip: widening the core by d means
        // shrinking the etched region by d, and the sidewall leans the other way.
        add_extrusion(*technology, MaskSpec::dilated(std::move(slab_etch), -d), p.clad_medium, ts, tc, -theta, tc);
        add_extrusion(*technology, MaskSpec::dilated(std::move(full_etch), -d), p.clad_medium, 0, tc, -theta, tc);
    }
    add_extrusion(*technology, MaskSpec(p.metal_layer), p.metal_medium, metal_bottom, metal_bottom + tm, 0,
                  metal_bottom + tm);
    // Added last and without a finite limit, so it cuts through all the extrusions before it.
    add_extrusion(*technology, MaskSpec(p.trench_layer), p.trench_medium, -z_inf, z_inf, 0, z_inf);

    add_layer(*technology, "WG_CLAD", p.clad_layer, "Waveguide clad", {0x9d, 0xa6, 0xa2, layer_alpha}, 14);
    add_layer(*technology, "WG_CORE", p.core_layer, "Waveguide core", {0x6d, 0xb5, 0xdd, layer_alpha}, 4);
    add_layer(*technology, "SLAB", p.slab_layer, "Slab region", {0x88, 0x51, 0xad, layer_alpha}, 15);
    add_layer(*technology, "TRENCH", p.trench_layer, "Deep-etched trench for chip facets",
              {0x53, 0x5e, 0x59, layer_alpha}, 12);
    // The one layer marked conductive and given minimum width and spacing; the others keep the
    // defaults of false and 0.
    add_layer(*technology, "METAL", p.metal_layer, "Metal layer", {0xb8, 0xa1, 0x8b, layer_alpha}, 2, true,
              p.min_metal_width, p.min_metal_spacing);

    // Cladding lies on both sides of the core: by default 50000 + 2 * 100000 = 250000. The port is
    // then 225000 wide, with limits from -100000 to 122000.
    const int64_t strip_clad = p.strip_width + 2 * p.clad_width;
    auto strip = port_spec("Strip waveguide", optical_port_width(strip_clad), -gz, tc + gz);
    add_unnamed_profiles(*strip, {{p.strip_width, 0, p.core_layer}, {strip_clad, 0, p.clad_layer}});
    technology->ports.insert_or_assign("Strip", std::move(strip));

    const int64_t rib_clad = p.rib_width + 2 * p.clad_width;
    auto rib = port_spec("Rib waveguide", optical_port_width(rib_clad), -gz, tc + gz);
    // The slab profile is as wide as the cladding, 240000 by default, which is what sets this port
    // apart from the strip.
    add_unnamed_profiles(*rib, {{p.rib_width, 0, p.core_layer},
                                {rib_clad, 0, p.slab_layer},
                                {rib_clad, 0, p.clad_layer}});
    technology->ports.insert_or_assign("Rib", std::move(rib));

    // The grounds' width and the vertical extent grow with k; the grounds'
    // inner edges lie one gap beyond the central conductor.
    const int64_t w = p.cpw_width;
    const int64_t g = p.cpw_gap;
    // Truncated to a whole unit, 68199 by default. The exponents add up to 0.9, so k does not
    // scale in step with the lengths: doubling both w and g multiplies it by about 1.87.
    const auto k = static_cast<int64_t>(std::pow(static_cast<double>(w), 0.6) * std::pow(static_cast<double>(g), 0.3));
    const int64_t m = std::min({w, g, tm});
    // Half of an odd thickness is rounded down. The upper limit below uses 2 * half_metal instead
    // of tm, which keeps the port centred on mid_metal.
    const int64_t half_metal = tm / 2;
    // The conductors span w + 2 * g + 20 * k, 1923980 by default, and the port is m = 50000
    // narrower, so its edges fall 25000 inside the outer edges of the grounds.
    auto cpw = port_spec("CPW transmission line", w + 2 * g + 20 * k - m, metal_bottom - 12 * k,
                         metal_bottom + 2 * half_metal + 12 * k);
    // Centre of a ground that is 10 * k wide: by default 340995 + 100000 + 180000 = 620995, which
    // puts its inner edge at 280000, one gap from the conductor's edge at 180000.
    const int64_t ground_offset = 5 * k + g + w / 2;
    cpw->path_profiles.emplace("signal", PathProfile{w, 0, p.metal_layer});
    cpw->path_profiles.emplace("gnd0", PathProfile{10 * k, -ground_offset, p.metal_layer});
    cpw->path_profiles.emplace("gnd1", PathProfile{10 * k, ground_offset, p.metal_layer});
    const int64_t mid_metal = metal_bottom + half_metal;
    auto electrical = std::make_shared<ElectricalSpec>();
    // Crosses the gap on the positive side at half the metal height, from the ground's inner edge
    // to the conductor's edge: by default from 280000 to 180000 at height 197000.
    electrical->voltage_path = {{g + w / 2, mid_metal}, {w / 2, mid_metal}};
    // A loop around the central conductor, half a gap away from it.
    const Rectangle loop(Point{0, mid_metal}, Point{std::abs(w + g), std::abs(tm + g)}, 0);
    // The loop measures w + g by tm + g, by default 460000 by 150000, which leaves 50000 on each
    // side of the conductor.
    electrical->current_path = loop.to_polygon(settings, error).vertices();
    // Tests the handler rather than the polygon, so an error already recorded when the function
    // was called ends it here as well.
    if (error.has_error()) return nullptr;
    cpw->electrical_spec = std::move(electrical);
    technology->ports.insert_or_assign("CPW", std::move(cpw));
    return technology;
}

}  // namespace zelk
