/*
 * Turns the scene into one assets packet: vertex data and layer runs for the cells that have a
 * geometry slot, then atlas recipes, overlay records and the nonresident edge layer. A sizing pass
 * over the slots' geometry fixes vertex ranges, layer runs and the byte size; the write passes
 * repeat that walk in the same order, so both must visit and count geometry alike. Overlay strings
 * are gathered in a table before any record is written, because records refer to them by index.
 * Failures go to the error handler with an empty result, and the handler is checked after each
 * section.
 */
#include "object/Units.hpp"
#include "viewport/ViewportAssets.hpp"

#include <limits>

#include "viewport/ViewportAtlas.hpp"
#include "viewport/ViewportBytes.hpp"
#include "viewport/ViewportEdgeLayer.hpp"
#include "viewport/ViewportPacket.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

namespace {

constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t run_limit = 0x7FFFFFFF;

// A stretch of consecutive geometry records on one layer within one slot; `layer` indexes
// scene.layers. A layer that returns after another one starts a new run.
struct LayerRun {
    uint64_t layer;
    uint32_t triangle_vertices = 0;
    uint32_t edge_vertices = 0;
};

// One cell's share of the packet. The vertex ranges count across all slots, first_run points into
// the `runs` list common to all slots, and the centre stays at the origin for a cell without valid
// bounds.
struct Slot {
    uint64_t cell;
    uint32_t first_triangle_vertex = 0, triangle_vertices = 0;
    uint32_t first_edge_vertex = 0, edge_vertices = 0;
    std::array<double, 2> center{};
    uint64_t first_run = 0, run_count = 0;
};

// Fails the request as a failed scene read does.
std::vector<uint8_t> scene_failed(const ViewportScene& scene, ErrorHandler& error) {
    scene.mark_failed();
    // The general message covers the case where status still returns true after the scene is
    // marked, so that the empty result comes with an error.
    if (scene.status(error)) error.error("Viewport scene sidecar validation failed.");
    return {};
}

std::array<float, 3> layer_color(const ViewportLayer& layer) {
    return {static_cast<float>(layer.color[0]) / 255.0f, static_cast<float>(layer.color[1]) / 255.0f,
            static_cast<float>(layer.color[2]) / 255.0f};
}

// The section is 12 header words, then cell, label, port, connection and string records, then the
// string bytes. The header gives the record sizes next to the counts, so a change to what a record
// writes must change both its size there and the reserve sum.
std::vector<uint8_t> overlay_definitions(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t c = scene.cells.size(), l = scene.labels.size(), p = scene.ports.size(),
                   n = scene.connections.size();
    if (c > u32_max || l > u32_max || p > u32_max || n > u32_max) {
        error.error("Viewport overlay definition count exceeds the packet limit.");
        return {};
    }
    OverlayStringTable table;
    // All strings are interned before anything is written, since the header needs their count and
    // total bytes and the records need their indices.
    for (const ViewportCell& cell : scene.cells)
        if (!table.intern(cell.name, error)) return {};
    for (const ViewportLabel& label : scene.labels)
        if (!table.intern(label.text, error)) return {};
    for (const ViewportPort& port : scene.ports)
        if (!table.intern(port.name, error)) return {};
    for (const ViewportConnection& connection : scene.connections)
        for (const std::string& name : connection.endpoint_names)
            if (!table.intern(name, error)) return {};
    const uint64_t k = table.strings().size(), b = table.total_bytes();

    std::vector<uint8_t> out;
    // A scene with one cell named TOP and nothing else takes 48 + 32 + 8 + 3 = 91 bytes.
    out.reserve(48 + 32 * c + 64 * l + 80 * p + 96 * n + 8 * k + b);
    ViewportBytes w(out);
    for (uint64_t v : {c, l, p, n, uint64_t{32}, uint64_t{64}, uint64_t{80}, uint64_t{96}, k, b, uint64_t{0},
                       uint64_t{0}})
        w.u32(static_cast<uint32_t>(v));
    for (const ViewportCell& cell : scene.cells) {
        const ViewportRange ranges[3] = {cell.label_range, cell.port_range, cell.connection_range};
        w.u32(table.index_of(cell.name));
        for (const ViewportRange& range : ranges) {
            if (range.first > u32_max || range.second > u32_max) {
                error.error("Viewport overlay cell range exceeds the packet limit.");
                return {};
            }
            w.u32(static_cast<uint32_t>(range.first));
            w.u32(static_cast<uint32_t>(range.second));
        }
        // All bits set marks a cell without a geometry slot.
        w.u32(cell.geometry_slot < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(cell.geometry_slot));
    }
    for (const ViewportLabel& label : scene.labels) {
        w.u32(static_cast<uint32_t>(label.cell));
        w.u32(static_cast<uint32_t>(label.layer));
        w.u32(table.index_of(label.text));
        w.u32(label.x_reflection ? 1 : 0);
        w.f64(to_user_units(static_cast<double>(label.origin[0])));
        w.f64(to_user_units(static_cast<double>(label.origin[1])));
        w.f64(label.rotation);
        w.f64(label.magnification);
        w.u32(label.anchor);
        // Brings the fields so far to 56 bytes, so the 8-byte value that follows stays aligned in
        // the 64-byte record.
        w.u32(0);
        w.u64(label.trailing_value);
    }
    for (const ViewportPort& port : scene.ports) {
        w.u32(static_cast<uint32_t>(port.cell));
        w.u32(table.index_of(port.name));
        w.u32(port.kind);
        // One bit per property: an electrical, inverted port is 1 + 4 = 5.
        w.u32((port.electrical ? 1u : 0u) | (port.extended ? 2u : 0u) | (port.inverted ? 4u : 0u));
        for (int64_t v : port.center) w.f64(to_user_units(static_cast<double>(v)));
        for (double v : port.input_vector) w.f64(v);
        w.f64(to_user_units(static_cast<double>(port.width)));
        w.f64(to_user_units(static_cast<double>(port.bend_radius)));
    }
    for (const ViewportConnection& connection : scene.connections) {
        if (connection.definition_id > u32_max) {
            error.error("Viewport connection definition ID exceeds the packet limit.");
            return {};
        }
        const auto& centers = connection.centers;
        w.u32(static_cast<uint32_t>(connection.cell));
        w.u32(static_cast<uint32_t>(connection.definition_id));
        w.u32(table.index_of(connection.endpoint_names[0]));
        w.u32(table.index_of(connection.endpoint_names[1]));
        w.u32(centers[0][0] == centers[1][0] && centers[0][1] == centers[1][1] ? 1 : 0);
        // Pads the integers to 32 bytes; with the eight doubles below the record reaches 96.
        for (int i = 0; i < 3; ++i) w.u32(0);
        for (int e = 0; e < 2; ++e) {
            w.f64(to_user_units(centers[e][0]));
            w.f64(to_user_units(centers[e][1]));
            w.f64(connection.normals[e][0]);
            w.f64(connection.normals[e][1]);
        }
    }
    // Offsets count from the first string byte: A and TOP give (0, 1) and (1, 3). They fit 32 bits
    // because intern limits the total.
    uint64_t offset = 0;
    for (std::string_view text : table.strings()) {
        w.u32(static_cast<uint32_t>(offset));
        w.u32(static_cast<uint32_t>(text.size()));
        offset += text.size();
    }
    for (std::string_view text : table.strings()) w.bytes(text);
    return out;
}

}  // namespace

// Decodes each sequence and accepts only shortest forms of valid code points; empty text passes.
bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t code;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused without reading past it.
        if (length > n - i) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            code = code << 6 | (s[i + k] & 0x3F);
        }
        // Smallest code point that needs each length. C0 80 decodes to 0, below 0x80, so this
        // overlong form is refused.
        static constexpr uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length]) return false;
        // Refuses surrogates and values above 0x10FFFF; two bytes reach at most 0x7FF, so they
        // need no test.
        if (length >= 3 && (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) return false;
        i += length;
    }
    return true;
}

bool OverlayStringTable::intern(std::string_view text, ErrorHandler& error) {
    // A repeated string keeps its first index and adds no bytes; it was checked when it was first
    // added.
    if (index_.contains(text)) return true;
    if (!valid_utf8(text)) {
        error.error("Viewport overlay string is not valid UTF-8.");
        return false;
    }
    if (strings_.size() >= u32_max || (!text.empty() && total_bytes_ + text.size() > u32_max)) {
        error.error("Viewport overlay string table exceeds the packet limit.");
        return false;
    }
    index_.emplace(text, static_cast<uint32_t>(strings_.size()));
    strings_.push_back(text);
    total_bytes_ += text.size();
    return true;
}

std::vector<uint8_t> viewport_assets(const ViewportScene& scene, uint64_t generation, ErrorHandler& error) {
    if (!scene.status(error)) return {};
    std::vector<Slot> slots;
    for (uint64_t c = 0; c < scene.cells.size(); ++c)
        if (scene.cells[c].geometry_slot >= 0) slots.push_back({c});
    if (slots.size() > u32_max) {
        error.error("Viewport asset slot count exceeds the packet limit.");
        return {};
    }

    // Sizing pass: vertex ranges and layer runs per slot.
    std::vector<LayerRun> runs;
    uint64_t t = 0, e = 0;
    for (Slot& slot : slots) {
        const ViewportRange range = scene.cells[slot.cell].geometry_range;
        slot.first_triangle_vertex = static_cast<uint32_t>(t);
        slot.first_edge_vertex = static_cast<uint32_t>(e);
        slot.first_run = runs.size();
        for (uint64_t g = range.first; g < range.first + range.second; ++g) {
            const ViewportGeometry record = scene.geometry_record(g);
            if (!scene.status(error)) return {};
            const uint64_t triangles = record.triangle_range.second, edges = record.edge_range.second;
            // The condition also advances t and e. The counts are bounded first, so that the
            // multiplied values cannot wrap in 64 bits, and totals held within 32 bits keep the
            // casts above exact.
            if (triangles > u32_max || edges > u32_max || (t += 3 * triangles) > u32_max ||
                (e += 2 * edges) > u32_max) {
                error.error("Viewport asset geometry exceeds the packet limit.");
                return {};
            }
            // The first test stops a run from reaching over from the previous slot. Layers 2, 2,
            // 5, 2 in one slot give three runs.
            if (runs.size() == slot.first_run || runs.back().layer != record.layer) runs.push_back({record.layer});
            LayerRun& run = runs.back();
            if (run.triangle_vertices + 3 * triangles > run_limit || run.edge_vertices + 2 * edges > run_limit) {
                error.error("Viewport asset layer run exceeds the packet limit.");
                return {};
            }
            run.triangle_vertices += static_cast<uint32_t>(3 * triangles);
            run.edge_vertices += static_cast<uint32_t>(2 * edges);
        }
        slot.triangle_vertices = static_cast<uint32_t>(t - slot.first_triangle_vertex);
        slot.edge_vertices = static_cast<uint32_t>(e - slot.first_edge_vertex);
        slot.run_count = runs.size() - slot.first_run;
    }
    const uint64_t s = slots.size(), r = runs.size();
    if (r > u32_max) {
        error.error("Viewport asset layer run count exceeds the packet limit.");
        return {};
    }
    // 16 is the three leading counts plus the run count. Each slot takes 16 bytes of ranges, 48 of
    // centre, bounds and colour and 4 of run count; each vertex takes 8 of position and 12 of
    // colour.
    const uint64_t size = 16 + 68 * s + 20 * (t + e) + 16 * r;
    if (size > viewport_asset_section_limit) {
        error.error("Viewport asset packet is too large.");
        return {};
    }
    std::vector<uint8_t> assets;
    assets.reserve(size);
    ViewportBytes w(assets);
    w.u32(static_cast<uint32_t>(s));
    w.u32(static_cast<uint32_t>(t));
    w.u32(static_cast<uint32_t>(e));
    for (const Slot& slot : slots) {
        w.u32(slot.first_triangle_vertex);
        w.u32(slot.triangle_vertices);
    }
    for (const Slot& slot : slots) {
        w.u32(slot.first_edge_vertex);
        w.u32(slot.edge_vertices);
    }
    for (Slot& slot : slots) {
        const ViewportCell& cell = scene.cells[slot.cell];
        FloatBox box{{0, 0}, {0, 0}};
        if (cell.bounds_valid) {
            box = box_from_grid(cell.bounds);
            slot.center = cell_center(cell);
        }
        // A slot without runs takes its colour from layer 0, so it fails here if the scene has no
        // layers.
        const uint64_t layer = slot.run_count ? runs[slot.first_run].layer : 0;
        if (layer >= scene.layers.size()) return scene_failed(scene, error);
        w.f64(slot.center[0]);
        w.f64(slot.center[1]);
        // Stored relative to the double-precision centre, so that 32-bit floats keep detail far
        // from the origin: 100000.001 around a centre of 100000 is stored as about 0.001.
        w.f32(static_cast<float>(box.min[0] - slot.center[0]));
        w.f32(static_cast<float>(box.min[1] - slot.center[1]));
        w.f32(static_cast<float>(box.max[0] - slot.center[0]));
        w.f32(static_cast<float>(box.max[1] - slot.center[1]));
        w.f32(0.5f);
        for (float v : layer_color(scene.layers[layer])) w.f32(v);
    }

    // The four vertex blocks, each a walk over the slots' geometry.
    auto vertex = [&](uint64_t index, const Slot& slot) {
        const ViewportMeshVertex v = scene.mesh_vertex(index);
        if (!scene.status(error)) return false;
        w.f32(static_cast<float>(to_user_units(v[0]) - slot.center[0]));
        w.f32(static_cast<float>(to_user_units(v[1]) - slot.center[1]));
        return true;
    };
    // Blocks 0 to 3 are triangle positions, triangle colours, edge positions and edge colours.
    // Each covers all slots before the next begins, which is what makes the vertex ranges valid
    // for positions and colours alike.
    for (int block = 0; block < 4; ++block) {
        const bool edges = block >= 2, colours = block % 2 == 1;
        for (const Slot& slot : slots) {
            const ViewportRange range = scene.cells[slot.cell].geometry_range;
            for (uint64_t g = range.first; g < range.first + range.second; ++g) {
                const ViewportGeometry record = scene.geometry_record(g);
                if (!scene.status(error)) return {};
                if (colours) {
                    if (record.layer >= scene.layers.size()) return scene_failed(scene, error);
                    const std::array<float, 3> color = layer_color(scene.layers[record.layer]);
                    // One colour per vertex, so the colour block lines up with the position block
                    // before it: 4 triangles take 12 copies.
                    const uint64_t copies = edges ? 2 * record.edge_range.second : 3 * record.triangle_range.second;
                    for (uint64_t k = 0; k < copies; ++k)
                        for (float v : color) w.f32(v);
                    continue;
                }
                if (edges) {
                    for (uint64_t k = 0; k < record.edge_range.second; ++k) {
                        const ViewportEdge edge = scene.edge(record.edge_range.first + k);
                        if (!scene.status(error)) return {};
                        for (uint64_t index : edge)
                            if (!vertex(index, slot)) return {};
                    }
                } else {
                    for (uint64_t k = 0; k < record.triangle_range.second; ++k) {
                        const ViewportTriangle triangle = scene.triangle(record.triangle_range.first + k);
                        if (!scene.status(error)) return {};
                        for (uint64_t index : triangle)
                            if (!vertex(index, slot)) return {};
                    }
                }
            }
        }
    }
    w.u32(static_cast<uint32_t>(r));
    // Only counts are written, so a slot's first run is found by adding the counts of the slots
    // before it.
    for (const Slot& slot : slots) w.u32(static_cast<uint32_t>(slot.run_count));
    for (const LayerRun& run : runs) {
        if (run.layer >= scene.layers.size()) return scene_failed(scene, error);
        const ViewportLayer& layer = scene.layers[run.layer];
        if (layer.layer > 0x7FFFFFFFu || layer.datatype > 0x7FFFFFFFu) {
            error.error("Viewport layer exceeds the packet limit.");
            return {};
        }
        w.i32(static_cast<int32_t>(layer.layer));
        w.i32(static_cast<int32_t>(layer.datatype));
        w.u32(run.triangle_vertices);
        w.u32(run.edge_vertices);
    }

    const std::vector<uint8_t> overlay = overlay_definitions(scene, error);
    // Tested on the handler and not on the vector, so that a failed section is not packed as an
    // empty one.
    if (error.has_error()) return {};
    const std::vector<uint8_t> atlas = atlas_section(scene, error);
    if (error.has_error()) return {};
    const std::vector<uint8_t> edge_layer = nonresident_edge_layer(scene, error);
    if (error.has_error() || !scene.status(error)) return {};
    using Type = ViewportSectionType;
    return write_viewport_packet(static_cast<uint8_t>(ViewportPacketKind::assets), 0, generation,
                                 {{static_cast<uint32_t>(Type::resident_assets), assets},
                                  {static_cast<uint32_t>(Type::atlas_recipes), atlas},
                                  {static_cast<uint32_t>(Type::overlay_definitions), overlay},
                                  {static_cast<uint32_t>(Type::nonresident_edges), edge_layer}},
                                 error);
}

}  // namespace zelk
