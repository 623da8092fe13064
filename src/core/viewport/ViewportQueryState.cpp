/*
 * Sets up the working record of a query, collects inline vertices under fixed budgets and
 * serialises the instances and density boxes found. The constructor sizes the memo tables and
 * per-slot lists from the scene. Those lists, filled during the query, are then read by
 * encode_result without changing the state. Positions are made relative to the window's minimum
 * corner in double before they are narrowed to float, which keeps precision far from the world
 * origin.
 */
#include "object/Units.hpp"
#include "viewport/ViewportQueryState.hpp"

#include <cmath>
#include <cstring>

namespace zelk {

namespace {


// Appends the value's bytes in the machine's own byte order and without padding, so the order of
// the calls is the packet layout.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Sticks at the largest value instead of wrapping, so that a huge count fails a budget check
// rather than passing as a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

// 800 pixels over 200 units give 4. A missing viewport or an empty extent gives 0 instead of a
// division by zero.
double pixels_per_unit(double pixels, double lo, double hi) {
    const double extent = hi - lo;
    return pixels > 0 && extent > 0 ? pixels / extent : 0;
}

}  // namespace

// The scene, plan and visibility are kept as plain pointers and must outlive this object.
// Densities start at -1, outside the valid range of 0 to 1, to mark them as not computed.
ViewportQueryState::ViewportQueryState(const ViewportScene& scene_, const AtlasRecipePlan* plan,
                                       const ViewportVisibility& visibility_, std::vector<bool> hidden,
                                       const Request& request)
    : scene(&scene_),
      atlas_plan(plan),
      visibility(&visibility_),
      window(request.window),
      max_instances(request.max_instances),
      max_depth(request.max_depth),
      pixels_per_unit_x(pixels_per_unit(request.viewport_width, request.window.min[0], request.window.max[0])),
      pixels_per_unit_y(pixels_per_unit(request.viewport_height, request.window.min[1], request.window.max[1])),
      min_cell_pixels(request.min_cell_pixels),
      has_hidden_layers(request.hides_layers),
      hidden_layers(std::move(hidden)),
      first_layer_memo(scene_.cell_count(), -2),
      cell_densities(scene_.cell_count(), -1.0),
      origin{request.window.min[0], request.window.min[1]},
      viewport_width(request.viewport_width),
      viewport_height(request.viewport_height),
      // A filtered view differs from what the field was counted from.
      direct_field(visibility_.has_filters ? nullptr : scene_.direct_field.get()),
      filters_active(visibility_.has_filters) {
    uint64_t slots = 0;
    for (const ViewportCell& cell : scene_.cells) slots += cell.geometry_slot >= 0;
    slot_instances.resize(slots);
    slot_centres.assign(slots, {0.0, 0.0});
    // A cell without valid bounds leaves its slot's centre at (0, 0).
    for (const ViewportCell& cell : scene_.cells)
        if (cell.geometry_slot >= 0 && static_cast<uint64_t>(cell.geometry_slot) < slots && cell.bounds_valid)
            slot_centres[static_cast<uint64_t>(cell.geometry_slot)] = cell_center(cell);
}

bool ViewportQueryState::emit_inline_geometry(const ViewportGeometry& record, const AffineTransform& t,
                                              const std::array<double, 4>& box) {
    // Three vertices per triangle and two per edge, at 20 bytes each plus 40 per record: 10
    // triangles and 4 edges make 38 vertices and 800 bytes. The budget is checked before anything
    // is appended.
    const uint64_t fill = saturating_multiply(3, record.triangle_range.second);
    const uint64_t line = saturating_multiply(2, record.edge_range.second);
    const uint64_t vertices = saturating_add(fill, line);
    const uint64_t bytes = saturating_add(saturating_multiply(20, vertices), 40);
    if (vertices > inline_vertex_budget - inline_vertex_total || bytes > inline_byte_budget - inline_byte_total) {
        inline_budget_exhausted = true;
        return false;
    }
    // Consecutive records with the same layer, cell and box share one item. Only the last item is
    // compared, so the vertices of an item stay contiguous.
    const bool extend = !inline_items.empty() && inline_items.back().layer == record.layer &&
                        uint64_t{inline_items.back().cell} == record.cell && inline_items.back().bounds == box;
    if (!extend) inline_items.push_back({record.layer, static_cast<uint32_t>(record.cell), box, 0, 0});
    auto place = [&](uint64_t index, std::vector<FloatPoint>& out) {
        const ViewportMeshVertex v = scene->mesh_vertex(index);
        const double x = v[0] / user_to_database, y = v[1] / user_to_database;
        out.push_back({static_cast<float>(t.m00 * x + t.m01 * y + t.tx - origin[0]),
                       static_cast<float>(t.m10 * x + t.m11 * y + t.ty - origin[1])});
    };
    for (uint64_t k = 0; k < record.triangle_range.second; ++k) {
        const ViewportTriangle tri = scene->triangle(record.triangle_range.first + k);
        if (!scene->ok()) return false;
        for (const uint64_t index : tri) place(index, fill_vertices);
        if (!scene->ok()) return false;
    }
    for (uint64_t k = 0; k < record.edge_range.second; ++k) {
        const ViewportEdge edge = scene->edge(record.edge_range.first + k);
        if (!scene->ok()) return false;
        for (const uint64_t index : edge) place(index, line_vertices);
        if (!scene->ok()) return false;
    }
    // The narrowing casts cannot lose anything, because the budget check above limits the vertices
    // to a million.
    InlineGeometryItem& item = inline_items.back();
    item.fill_vertex_count += static_cast<uint32_t>(fill);
    item.line_vertex_count += static_cast<uint32_t>(line);
    inline_vertex_total += vertices;
    inline_byte_total += bytes;
    return true;
}

// Layout: a 32-byte header, a (slot, count) pair for each non-empty slot, the instances, then the
// density boxes. The origin comes from the window passed in, not from the state's own origin.
bool ViewportQueryState::encode_result(const FloatBox& w, std::vector<uint8_t>& out, ErrorHandler& error) const {
    uint64_t slots = 0;
    for (const auto& list : slot_instances) slots += !list.empty();
    if (slots > 0xFFFFFFFFu || density_proxies.size() > 0xFFFFFFFFu) {
        error.error("Viewport query result exceeds the packet limit.");
        return false;
    }
    const double ox = w.min[0], oy = w.min[1];
    out.clear();
    out.reserve(8 * (3 * emitted_instance_count + density_proxies.size() + slots + 4));
    put<uint32_t>(out, 0);
    put<uint32_t>(out, static_cast<uint32_t>(slots));
    put<uint32_t>(out, static_cast<uint32_t>(density_proxies.size()));
    // The tally is 64 bits wide and is capped, not wrapped, to fit its field.
    put<uint32_t>(out, static_cast<uint32_t>(std::min<uint64_t>(visible_instance_tally, 0xFFFFFFFFu)));
    put<double>(out, ox);
    put<double>(out, oy);
    for (size_t s = 0; s < slot_instances.size(); ++s)
        if (!slot_instances[s].empty()) {
            put<uint32_t>(out, static_cast<uint32_t>(s));
            put<uint32_t>(out, static_cast<uint32_t>(slot_instances[s].size()));
        }
    // Must visit the slots in the same order as the pairs above, since an instance does not name
    // its slot. With counts 2 and 3, the second slot starts 2 * 24 = 48 bytes into the instances.
    for (size_t s = 0; s < slot_instances.size(); ++s) {
        const double cx = slot_centres[s][0], cy = slot_centres[s][1];
        for (const AffineTransform& m : slot_instances[s]) {
            put<float>(out, static_cast<float>(m.m00));
            put<float>(out, static_cast<float>(m.m10));
            put<float>(out, static_cast<float>(m.m01));
            put<float>(out, static_cast<float>(m.m11));
            // The position written is where the slot's centre lands, not the bare translation of
            // the transform.
            put<float>(out, static_cast<float>(m.m00 * cx + m.m01 * cy + m.tx - ox));
            put<float>(out, static_cast<float>(m.m10 * cx + m.m11 * cy + m.ty - oy));
        }
    }
    // A box is stored as its relative minimum corner followed by width and height, then colour
    // channels from 0 to 1, 40 bytes in all.
    for (const DensityProxy& p : density_proxies) {
        put<uint32_t>(out, p.cell);
        put<uint32_t>(out, p.subtree);
        put<float>(out, static_cast<float>(p.bounds[0] - ox));
        put<float>(out, static_cast<float>(p.bounds[1] - oy));
        put<float>(out, static_cast<float>(p.bounds[2] - p.bounds[0]));
        put<float>(out, static_cast<float>(p.bounds[3] - p.bounds[1]));
        for (int k = 0; k < 4; ++k) put<float>(out, static_cast<float>(p.color[k]) / 255.0f);
    }
    return true;
}

}  // namespace zelk
