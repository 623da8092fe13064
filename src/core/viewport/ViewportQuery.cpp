/*
 * Answers a viewport query with one binary packet. The request is checked first, then the
 * hierarchy is walked from the top cell and the overlays after it, both gathering into a shared
 * ViewportQueryState. The encoders turn that state into one byte buffer per section, and the
 * packet writer joins them with the flags. Any failure returns an empty vector. Trouble met in the
 * scene during the walk is kept there and reported by the later status checks.
 */
#include "viewport/ViewportQuery.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include "viewport/ViewportAtlas.hpp"
#include "viewport/ViewportPacket.hpp"
#include "viewport/ViewportQueryOverlay.hpp"
#include "viewport/ViewportQueryState.hpp"
#include "viewport/ViewportQueryWalk.hpp"

namespace zelk {

namespace {

constexpr uint64_t u32_limit = 0xFFFFFFFFu;

// Appends the bytes in the host's order and without padding. Callers name T, so the field width
// does not depend on the argument's type.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Returns false so that an encoder can report and leave in one statement. Its buffer may then be
// half written, and viewport_query discards it.
bool fail(ErrorHandler& error, const char* message) {
    error.error(message);
    return false;
}

// Scales 0..255 to 0..1, so 51 becomes 0.2.
std::array<float, 3> rgb(const ViewportLayer& layer) {
    return {layer.color[0] / 255.0f, layer.color[1] / 255.0f, layer.color[2] / 255.0f};
}

// Writes a 32-byte header, fill positions, fill colours, line positions, line colours and then one
// 40-byte record per item. A vertex takes 8 bytes of position and 12 of colour, so 3 fill
// vertices, 2 line vertices and 1 item take 32 + 100 + 40 = 172 bytes.
bool encode_inline(const ViewportQueryState& s, std::vector<uint8_t>& out, ErrorHandler& error) {
    const uint64_t a = s.fill_vertices.size(), b = s.line_vertices.size(), c = s.inline_items.size();
    if (a > u32_limit || b > u32_limit || c > u32_limit)
        return fail(error, "Viewport inline geometry exceeds the packet limit.");
    const ViewportScene& scene = *s.scene;
    out.reserve(32 + 20 * (a + b) + 40 * c);
    put<uint32_t>(out, static_cast<uint32_t>(a));
    put<uint32_t>(out, static_cast<uint32_t>(b));
    put<uint32_t>(out, static_cast<uint32_t>(c));
    put<uint32_t>(out, 0);
    put<double>(out, s.origin[0]);
    put<double>(out, s.origin[1]);
    auto vertices = [&](const std::vector<FloatPoint>& list) {
        for (const FloatPoint& v : list) {
            put<float>(out, v[0]);
            put<float>(out, v[1]);
        }
    };
    // Colours are repeated per vertex from the item counts. The items must therefore be in the
    // order of the vertices, and their counts must add up to the list sizes, or colours and
    // positions drift apart. An unknown layer index gives black.
    auto colours = [&](bool fill) {
        for (const InlineGeometryItem& item : s.inline_items) {
            const std::array<float, 3> colour =
                item.layer < scene.layer_count() ? rgb(scene.layers[item.layer]) : std::array<float, 3>{};
            for (uint32_t k = 0, n = fill ? item.fill_vertex_count : item.line_vertex_count; k < n; ++k)
                for (const float channel : colour) put<float>(out, channel);
        }
    };
    vertices(s.fill_vertices);
    colours(true);
    vertices(s.line_vertices);
    colours(false);
    for (const InlineGeometryItem& item : s.inline_items) {
        const ViewportLayer layer = item.layer < scene.layer_count() ? scene.layers[item.layer] : ViewportLayer{};
        // One test on the combined bits covers both numbers; the largest value accepted for either
        // is 0x7FFFFFFF.
        if ((layer.layer | layer.datatype) & 0x80000000u)
            return fail(error, "Viewport inline layer exceeds the packet limit.");
        put<uint32_t>(out, item.cell);
        put<uint32_t>(out, layer.layer);
        put<uint32_t>(out, layer.datatype);
        put<uint32_t>(out, item.fill_vertex_count);
        put<uint32_t>(out, item.line_vertex_count);
        put<uint32_t>(out, 0);
        // The origin is subtracted in double before narrowing. Near 1,000,000 a float32 moves in
        // steps of 0.0625, which would swallow fine detail in absolute coordinates.
        put<float>(out, static_cast<float>(item.bounds[0] - s.origin[0]));
        put<float>(out, static_cast<float>(item.bounds[1] - s.origin[1]));
        put<float>(out, static_cast<float>(item.bounds[2] - s.origin[0]));
        put<float>(out, static_cast<float>(item.bounds[3] - s.origin[1]));
    }
    return true;
}

// m00, m10, m01, m11, tx - ox, ty - oy as float32; false when one is not finite.
bool transform_floats(const AffineTransform& t, double ox, double oy, std::array<float, 6>& out) {
    // Only the translation is taken relative to the origin; the linear part does not depend on
    // position.
    out = {static_cast<float>(t.m00), static_cast<float>(t.m10),     static_cast<float>(t.m01),
           static_cast<float>(t.m11), static_cast<float>(t.tx - ox), static_cast<float>(t.ty - oy)};
    // Checked after the conversion, since a finite double such as 1e39 does not fit a float32.
    for (const float v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

// Positions are relative to the window's lower corner, which opens the 40-byte header, and not to
// the state's origin used for inline geometry.
bool encode_atlas(const ViewportQueryState& s, std::vector<uint8_t>& out, ErrorHandler& error) {
    const uint64_t p = s.atlas_proxies.size(), k = s.atlas_blocks.size();
    if (p > u32_limit || k > u32_limit) return fail(error, "Viewport atlas proxy section exceeds the packet limit.");
    const double ox = s.window.min[0], oy = s.window.min[1];
    out.reserve(40 + 40 * p + 64 * k);
    put<double>(out, ox);
    put<double>(out, oy);
    // 40 and 64 match the bytes written per record: a proxy has 4 integers and 6 floats, a block 6
    // integers and 10 floats. A change to either record must change these numbers and the reserve
    // above.
    for (const uint32_t v : {static_cast<uint32_t>(p), static_cast<uint32_t>(k), 40u, 64u, 0u, 0u})
        put<uint32_t>(out, v);
    std::array<float, 6> f;
    for (const AtlasProxy& proxy : s.atlas_proxies) {
        if (!transform_floats(proxy.transform, ox, oy, f))
            return fail(error, "Viewport atlas proxy exceeds the float32 range.");
        for (const uint32_t v : {proxy.cell, proxy.mode, proxy.slot, proxy.flag}) put<uint32_t>(out, v);
        for (const float v : f) put<float>(out, v);
    }
    for (const AtlasBlock& block : s.atlas_blocks) {
        // Steps are differences between elements, so no origin is subtracted from them.
        const std::array<float, 4> steps = {
            static_cast<float>(block.world_column_step[0]), static_cast<float>(block.world_column_step[1]),
            static_cast<float>(block.world_row_step[0]), static_cast<float>(block.world_row_step[1])};
        bool finite = transform_floats(block.transform, ox, oy, f);
        for (const float v : steps) finite = finite && std::isfinite(v);
        if (!finite) return fail(error, "Viewport atlas block exceeds the float32 range.");
        for (const uint32_t v : {block.cell, block.mode, block.slot, block.flag, block.columns, block.rows})
            put<uint32_t>(out, v);
        for (const float v : f) put<float>(out, v);
        for (const float v : steps) put<float>(out, v);
    }
    return true;
}

// Without a density image this succeeds and leaves the payload empty.
bool encode_density(const ViewportQueryState& s, std::vector<uint8_t>& out, ErrorHandler& error) {
    if (!s.density_present) return true;
    const uint32_t w = s.density_width, h = s.density_height;
    // The pixel buffer must hold exactly 4 bytes per pixel. The largest image, 256 by 256, has
    // 262,144 bytes after the 48-byte header.
    if (w == 0 || h == 0 || w > 256 || h > 256 || s.density_pixels.size() != uint64_t{w} * h * 4)
        return fail(error, "Viewport density image exceeds the packet limit.");
    out.reserve(uint64_t{w} * h * 4 + 48);
    put<double>(out, s.window.min[0]);
    put<double>(out, s.window.min[1]);
    put<double>(out, s.window.max[0]);
    put<double>(out, s.window.max[1]);
    // The last value is the number of bytes in a row, so 1024 for a width of 256.
    for (const uint32_t v : {w, h, 1u, w * 4}) put<uint32_t>(out, v);
    out.insert(out.end(), s.density_pixels.begin(), s.density_pixels.end());
    return true;
}

}  // namespace

std::vector<uint8_t> viewport_query(const ViewportScene& scene, const ViewportQueryArguments& a,
                                    ErrorHandler& error) {
    // A scene that has already failed is refused before any work is done.
    if (!scene.status(error)) return {};
    ViewportVisibility visibility;
    if (!scene.resolve_visibility(a.visibility, visibility, error)) return {};
    // Must come before the corners are sorted, because min and max do not handle NaN reliably.
    if (!std::isfinite(a.x0) || !std::isfinite(a.y0) || !std::isfinite(a.x1) || !std::isfinite(a.y1)) {
        error.error("Viewport query bounds must be finite.");
        return {};
    }
    for (const double v : {a.viewport_width, a.viewport_height, a.min_cell_pixels})
        if (!std::isfinite(v) || v < 0) {
            error.error("Viewport dimensions and minimum cell pixels must be finite and non-negative.");
            return {};
        }
    if (a.max_instances > u32_limit) {
        error.error("Viewport query instance budget exceeds the packet limit.");
        return {};
    }
    // Cell indices are sent as 32-bit values. At this limit the highest index is 0xFFFFFFFE, so
    // 0xFFFFFFFF stays free for the merged density proxy.
    if (scene.cell_count() > u32_limit) {
        error.error("Viewport query cell count exceeds the packet limit.");
        return {};
    }
    ViewportQueryState::Request request;
    // The corners may be given in any order: x0 = 5 and x1 = 2 become 2..5.
    request.window = {{std::min(a.x0, a.x1), std::min(a.y0, a.y1)}, {std::max(a.x0, a.x1), std::max(a.y0, a.y1)}};
    request.max_instances = a.max_instances;
    request.max_depth = a.max_depth;
    request.viewport_width = a.viewport_width;
    request.viewport_height = a.viewport_height;
    request.min_cell_pixels = a.min_cell_pixels;
    request.hides_layers = !a.hidden_layers.empty();
    // The state only gets a pointer to the plan, so the plan is declared first and outlives it. A
    // plan is made only when a minimum cell size is set and no layers are hidden; otherwise the
    // pointer is null.
    std::optional<AtlasRecipePlan> plan;
    if (a.min_cell_pixels > 0 && a.hidden_layers.empty()) plan.emplace(atlas_recipe_plan(scene));
    ViewportQueryState state(scene, plan ? &*plan : nullptr, visibility, scene.hidden_layer_mask(a.hidden_layers),
                             request);
    // A top cell index outside the scene skips the walk, and the query still returns a packet.
    if (scene.top_cell < scene.cell_count())
        visit_query_cell(state, scene.top_cell, 0, AffineTransform{}, 0);
    QueryOverlay overlay;
    if (scene.label_count() + scene.port_count() + scene.connection_count() > 0)
        walk_query_overlays(state, overlay);
    // The walks return no result here, so this check is what stops a partly gathered state from
    // being encoded.
    if (!scene.status(error)) return {};
    std::vector<uint8_t> result, inline_geometry, overlays, atlas, density, composite;
    if (!state.encode_result(state.window, result, error)) return {};
    if (!encode_inline(state, inline_geometry, error)) return {};
    if (!encode_query_overlays(state, overlay, overlays, error)) return {};
    if (!encode_atlas(state, atlas, error)) return {};
    if (!encode_density(state, density, error)) return {};
    // A flat top cell too large to send inline asks for a composite image;
    // scenes hold no direct field yet, so it is never wanted.
    state.composite_wanted = false;
    // Each condition has its own bit, so density proxies together with truncated overlays give 1 +
    // 4 = 5. An aborted walk sets 16 and still returns what was gathered.
    uint8_t flags = 0;
    if (!state.density_proxies.empty()) flags |= 1;
    if (state.visible_instance_tally > u32_limit) flags |= 2;
    if (overlay.truncated) flags |= 4;
    if (state.composite_wanted) flags |= 8;
    if (state.aborted) flags |= 16;
    // Checked again because the encoders read the scene too.
    if (!scene.status(error)) return {};
    auto section = [](ViewportSectionType type, const std::vector<uint8_t>& payload) {
        return PacketSection{static_cast<uint32_t>(type), payload};
    };
    // All six sections are passed in every packet, empty ones included; `composite` is never
    // filled.
    return write_viewport_packet(static_cast<uint8_t>(ViewportPacketKind::query), flags, a.generation,
                                 {section(ViewportSectionType::query_result, result),
                                  section(ViewportSectionType::inline_geometry, inline_geometry),
                                  section(ViewportSectionType::overlay_query, overlays),
                                  section(ViewportSectionType::atlas_proxies, atlas),
                                  section(ViewportSectionType::density_image, density),
                                  section(ViewportSectionType::direct_field_image, composite)},
                                 error);
}

}  // namespace zelk
