#include "viewport/ViewportSceneBuilder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "geometry/Circle.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/LayoutImportRecords.hpp"
#include "layout/LayoutShapes.hpp"
#include "path/Path.hpp"
#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportMesh.hpp"
#include "viewport/ViewportSidecarFormat.hpp"

namespace zelk {

namespace {

constexpr const char* cycle_message = "Viewport scene component hierarchy contains a cycle.";
constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();

std::array<int64_t, 4> widen(const std::array<int64_t, 4>& box, bool valid, const std::array<int64_t, 4>& other) {
    if (!valid) return other;
    return {std::min(box[0], other[0]), std::min(box[1], other[1]), std::max(box[2], other[2]),
            std::max(box[3], other[3])};
}

}  // namespace

bool ViewportSceneBuilder::set_units(const layout::Rational& scale) {
    if (scale.numerator <= 0 || scale.denominator <= 0) {
        error_.error("Viewport scene layout scale must be positive.");
        return false;
    }
    scale_ = scale;
    scale_value_ = layout::rational_to_double(scale);
    integer_scale_ = layout::integer_scale_of(scale);
    units_set_ = true;
    return true;
}

uint64_t ViewportSceneBuilder::begin_cell(const std::string& name) {
    Cell& cell = cells_.emplace_back();
    cell.name = name;
    return cells_.size() - 1;
}

bool ViewportSceneBuilder::cell_exists(uint64_t cell) {
    if (cell < cells_.size()) return true;
    error_.error("Viewport scene element refers to an unknown cell.");
    return false;
}

bool ViewportSceneBuilder::scale(int64_t value, int64_t& out, const char* context) {
    // Per vertex: a product instead of the exact division where that is the
    // same; anything else (overflow among it) takes the exact way.
    const layout::IntegerScale& fast = integer_scale_;
    if (fast.factor != 0 && -__int128{fast.limit} <= value && value <= fast.limit &&
        !__builtin_mul_overflow(value, fast.factor, &out))
        return true;
    return layout::scale_integer(value, scale_, lowest, highest, out, error_, context);
}

bool ViewportSceneBuilder::scale_point(const Point& p, Point& out, const char* context) {
    return scale(p[0], out[0], context) && scale(p[1], out[1], context);
}

bool ViewportSceneBuilder::place(const layout::detail::LayoutRepetition& repetition, const Point& origin,
                                 Entry& entry) {
    ViewportPlacement& p = entry.placement;
    p.origin = {origin[0], origin[1]};
    p.base_point = {static_cast<double>(origin[0]), static_cast<double>(origin[1])};
    p.columns = p.rows = 1;
    if (repetition.kind == layout::detail::LayoutRepetition::lattice) {
        p.columns = repetition.columns;
        p.rows = repetition.rows;
        const double column_divisor = repetition.column_divisor, row_divisor = repetition.row_divisor;
        p.column_vector = {static_cast<double>(repetition.column_step[0]) * scale_value_ / column_divisor,
                           static_cast<double>(repetition.column_step[1]) * scale_value_ / column_divisor};
        p.row_vector = {static_cast<double>(repetition.row_step[0]) * scale_value_ / row_divisor,
                        static_cast<double>(repetition.row_step[1]) * scale_value_ / row_divisor};
        // The reported spacing of an axis-aligned lattice, rounded to whole
        // database units (file scales are rarely exact binary fractions).
        if (repetition.column_step[1] == 0 && repetition.row_step[0] == 0) {
            int64_t x = 0, y = 0;
            ErrorHandler scratch;
            if (layout::scale_rational(repetition.column_step[0], repetition.column_divisor, scale_, x, scratch,
                                       "layout lattice step") &&
                layout::scale_rational(repetition.row_step[1], repetition.row_divisor, scale_, y, scratch,
                                       "layout lattice step"))
                p.spacing = {x, y};
        }
    } else if (repetition.kind == layout::detail::LayoutRepetition::explicit_offsets) {
        if (repetition.offsets.size() > std::numeric_limits<uint32_t>::max()) {
            error_.error("Viewport scene repetition has too many offsets.");
            return false;
        }
        p.explicit_offsets = true;
        p.columns = static_cast<uint32_t>(repetition.offsets.size());
        p.rows = 1;
        entry.offsets.reserve(repetition.offsets.size());
        for (const Point& offset : repetition.offsets) {
            Point scaled;
            if (!scale_point(offset, scaled, "layout repetition offset")) return false;
            entry.offsets.push_back({scaled[0], scaled[1]});
        }
        p.explicit_offset_count = entry.offsets.size();
    }
    return true;
}

bool ViewportSceneBuilder::target_cell(uint64_t cell, const layout::detail::LayoutRepetition& repetition,
                                       uint64_t position, uint64_t& out) {
    if (!cell_exists(cell)) return false;
    if (repetition.kind == layout::detail::LayoutRepetition::single) {
        out = cell;
        return true;
    }
    Entry entry;
    entry.placement.trailing_value = position;
    if (!place(repetition, Point{0, 0}, entry)) return false;
    entry.child = cells_.size();
    cells_.emplace_back().synthetic = true;
    cells_[cell].entries.push_back(std::move(entry));
    out = cells_.size() - 1;
    return true;
}

ViewportSceneBuilder::~ViewportSceneBuilder() {
    for (StagingFile& staging : staging_)
        if (staging.file) std::fclose(staging.file);
}

bool ViewportSceneBuilder::stage(uint64_t cell, Layer layer, uint32_t source_type, bool circle,
                                 const Polygon& polygon, uint64_t position) {
    if (polygon.vertices().empty()) {
        add_note("layout polygon with fewer than three vertices was skipped");
        return true;
    }
    scratch_vertices_.clear();
    scratch_triangles_.clear();
    scratch_edges_.clear();
    ViewportMeshTables tables{scratch_vertices_, scratch_triangles_, scratch_edges_};
    const bool meshed = circle ? append_ring_mesh(polygon, tables, error_)
                               : append_polygon_mesh(polygon, tables, settings_.grid, error_, &mesh_workspace_);
    if (!meshed || error_.has_error()) return false;
    // Layout polygons have one ring: the readers give no holes.
    const Contour& ring = polygon.vertices();
    const Bounds box = polygon.bounds();
    const std::array<int64_t, 4> bounds = {box.min[0], box.min[1], box.max[0], box.max[1]};
    const uint64_t n = ring.size(), v = scratch_vertices_.size(), t = scratch_triangles_.size(),
                   e = scratch_edges_.size();
    const uint64_t size = 96 + 16 * n + 16 * v + 24 * t + 16 * e;
    buffer_.resize(size);
    uint8_t* out = buffer_.data();
    auto put = [&](uint64_t value) {
        for (int k = 0; k < 8; ++k) *out++ = static_cast<uint8_t>(value >> (8 * k));
    };
    auto put32 = [&](uint32_t value) {
        for (int k = 0; k < 4; ++k) *out++ = static_cast<uint8_t>(value >> (8 * k));
    };
    put(size - 8);
    put32(layer.layer);
    put32(layer.datatype);
    put32(source_type);
    put32(0);
    for (int64_t b : bounds) put(static_cast<uint64_t>(b));
    for (uint64_t count : {n, v, t, e, position}) put(count);
    for (const Point& p : ring) {
        put(static_cast<uint64_t>(p[0]));
        put(static_cast<uint64_t>(p[1]));
    }
    for (const ViewportMeshVertex& p : scratch_vertices_) {
        put(std::bit_cast<uint64_t>(p[0]));
        put(std::bit_cast<uint64_t>(p[1]));
    }
    for (const ViewportTriangle& tri : scratch_triangles_)
        for (uint64_t index : tri) put(index);
    for (const ViewportEdge& edge : scratch_edges_)
        for (uint64_t index : edge) put(index);

    constexpr uint64_t file_limit = 67108864;
    if (staging_.empty() || (staging_.back().written != 0 && file_limit - std::min(staging_.back().written, file_limit) < size)) {
        FILE* file = std::tmpfile();
        if (!file) {
            error_.error("Unable to create viewport geometry staging file.");
            return false;
        }
        // Large blocks: every writer pass reads the files from start to end.
        std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
        staging_.push_back({file, 0});
    }
    StagingFile& staging = staging_.back();
    const uint64_t start = staging.written;
    if (std::fwrite(buffer_.data(), 1, size, staging.file) != size) {
        error_.error("Unable to write viewport geometry staging data.");
        return false;
    }
    staging.written += size;

    Cell& target = cells_[cell];
    const uint64_t file = staging_.size() - 1;
    if (!target.runs.empty() && target.runs.back().file == file && target.runs.back().end == start) {
        target.runs.back().end = staging.written;
        ++target.runs.back().count;
    } else {
        target.runs.push_back({file, start, staging.written, 1});
    }
    if (target.geometry_count == 0 || target.last_layer != layer) ++target.layer_runs;
    target.last_layer = layer;
    if (std::find(target.distinct_layers.begin(), target.distinct_layers.end(), layer) == target.distinct_layers.end())
        target.distinct_layers.push_back(layer);
    target.bounds = target.geometry_count == 0 ? bounds : widen(target.bounds, true, bounds);
    ++target.geometry_count;
    layers_.push_back(layer);
    return true;
}

bool ViewportSceneBuilder::read_runs(const std::vector<StagedRun>& runs, StagedConsumer consume) {
    for (const StagedRun& run : runs) {
        if (run.file >= staging_.size() || !staging_[run.file].file) return false;
        FILE* file = staging_[run.file].file;
        if (std::fflush(file) != 0 || ::fseeko(file, static_cast<off_t>(run.start), SEEK_SET) != 0) return false;
        for (uint64_t k = 0; k < run.count; ++k) {
            uint8_t word[8];
            if (std::fread(word, 1, 8, file) != 8) return false;
            uint64_t payload = 0;
            for (int b = 0; b < 8; ++b) payload |= uint64_t{word[b]} << (8 * b);
            if (payload < 88 || payload > run.end - run.start) return false;
            buffer_.resize(static_cast<size_t>(payload));
            if (std::fread(buffer_.data(), 1, payload, file) != payload) return false;
            const uint8_t* p = buffer_.data();
            auto get = [&](size_t at) {
                uint64_t value = 0;
                for (int b = 0; b < 8; ++b) value |= uint64_t{p[at + b]} << (8 * b);
                return value;
            };
            auto get32 = [&](size_t at) { return static_cast<uint32_t>(get(at) & 0xffffffffu); };
            StagedGeometry g;
            g.layer = {get32(0), get32(4)};
            g.source_type = get32(8);
            if (g.source_type > 3 || get32(12) != 0) return false;
            for (int b = 0; b < 4; ++b) g.bounds[b] = static_cast<int64_t>(get(16 + 8 * b));
            g.coordinate_count = get(48);
            g.mesh_vertex_count = get(56);
            g.triangle_count = get(64);
            g.edge_count = get(72);
            g.trailing_value = get(80);
            // Counts bounded by the payload, so the sum below cannot wrap.
            if (g.coordinate_count > payload || g.mesh_vertex_count > payload || g.triangle_count > payload ||
                g.edge_count > payload ||
                payload - 88 != 16 * g.coordinate_count + 16 * g.mesh_vertex_count + 24 * g.triangle_count +
                                    16 * g.edge_count)
                return false;
            g.coordinates = p + 88;
            g.mesh_vertices = g.coordinates + 16 * g.coordinate_count;
            g.triangles = g.mesh_vertices + 16 * g.mesh_vertex_count;
            g.edges = g.triangles + 24 * g.triangle_count;
            if (!consume(g)) return false;
        }
        if (::ftello(file) != static_cast<off_t>(run.end)) return false;
    }
    return true;
}

uint64_t ViewportSceneBuilder::layer_index(const Layer& key) const {
    return static_cast<uint64_t>(std::lower_bound(layers_.begin(), layers_.end(), key) - layers_.begin());
}

bool ViewportSceneBuilder::add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                                    const layout::detail::LayoutRepetition& repetition,
                                    const std::shared_ptr<Properties>&, uint64_t position) {
    Contour contour(points.size());
    for (size_t k = 0; k < points.size(); ++k)
        if (!scale_point(points[k], contour[k], "layout area coordinate")) return false;
    Polygon polygon(std::move(contour), {}, settings_.grid);
    if (polygon.vertices().size() <= 2) {
        add_note("layout polygon with fewer than three vertices was skipped");
        return true;
    }
    uint64_t target;
    if (!target_cell(cell, repetition, position, target)) return false;
    return stage(target, layer, is_box ? 0u : 2u, false, polygon, position);
}

bool ViewportSceneBuilder::add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                                      const layout::detail::LayoutRepetition& repetition,
                                      const std::shared_ptr<Properties>&, uint64_t position) {
    Point scaled_center;
    int64_t scaled_radius;
    if (!scale_point(center, scaled_center, "layout circle center") ||
        !scale(radius, scaled_radius, "layout circle radius"))
        return false;
    if (scaled_radius < 0 || std::max(std::llabs(scaled_center[0] / 2), std::llabs(scaled_center[1] / 2)) >
                                 highest / 2 - scaled_radius / 2) {
        error_.error("Viewport scene circle exceeds the coordinate range.");
        return false;
    }
    const Circle circle(scaled_center, {scaled_radius, scaled_radius}, {0, 0}, {0.0, 0.0}, 0.0, 0);
    Polygon polygon = circle.to_polygon(settings_, error_);
    if (error_.has_error()) return false;
    uint64_t target;
    if (!target_cell(cell, repetition, position, target)) return false;
    return stage(target, layer, 1u, true, polygon, position);
}

bool ViewportSceneBuilder::add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width,
                                    bool width_scales, uint32_t path_type, int64_t begin_extension,
                                    int64_t end_extension, const layout::detail::LayoutRepetition& repetition,
                                    const std::shared_ptr<Properties>&, uint64_t position) {
    Contour spine(points.size());
    for (size_t k = 0; k < points.size(); ++k)
        if (!scale_point(points[k], spine[k], "layout path coordinate")) return false;
    layout::PathForm form;
    form.width_scales = width_scales;
    form.path_type = path_type;
    if (!scale(width, form.width, "layout path width") ||
        !scale(begin_extension, form.begin_extension, "layout path extension") ||
        !scale(end_extension, form.end_extension, "layout path extension"))
        return false;
    std::shared_ptr<Path> path;
    if (!layout::make_layout_path(std::move(spine), form, settings_.grid, path, error_)) return false;
    Polygon polygon = path->to_polygon(settings_, error_);
    if (error_.has_error()) return false;
    if (polygon.vertices().size() <= 2) {
        add_note("layout polygon with fewer than three vertices was skipped");
        return true;
    }
    uint64_t target;
    if (!target_cell(cell, repetition, position, target)) return false;
    return stage(target, layer, 3u, false, polygon, position);
}

bool ViewportSceneBuilder::add_label(uint64_t cell, Layer layer, const std::vector<Point>& points,
                                     const std::string& text, uint32_t anchor, double rotation,
                                     double magnification, bool x_reflection,
                                     const layout::detail::LayoutRepetition& repetition,
                                     const std::shared_ptr<Properties>&, uint64_t position) {
    uint64_t target;
    if (!target_cell(cell, repetition, position, target)) return false;
    for (const Point& point : points) {
        Point origin;
        if (!scale_point(point, origin, "layout label origin")) return false;
        ViewportLabel label;
        label.text = text;
        label.origin = {origin[0], origin[1]};
        label.rotation = rotation;
        label.magnification = magnification;
        label.anchor = anchor;
        label.x_reflection = x_reflection;
        label.trailing_value = position;
        layers_.push_back(layer);
        cells_[target].labels.push_back({layer, std::move(label)});
    }
    return true;
}

bool ViewportSceneBuilder::add_placement(layout::detail::PlacementEvent& event) {
    if (!cell_exists(event.cell)) return false;
    Point origin;
    if (!scale_point(event.origin, origin, "layout placement origin")) return false;
    Entry entry;
    entry.child_name = std::move(event.name);
    entry.placement.rotation = event.rotation;
    entry.placement.magnification = event.magnification;
    entry.placement.x_reflection = event.x_reflection;
    entry.placement.trailing_value = event.position;
    if (!place(event.repetition, origin, entry)) return false;
    cells_[event.cell].entries.push_back(std::move(entry));
    return true;
}

void ViewportSceneBuilder::set_cell_properties(uint64_t, std::shared_ptr<Properties>&) {}

void ViewportSceneBuilder::finish(const std::unordered_map<std::string, std::string>& renames) {
    if (renames.empty()) return;
    auto rename = [&](std::string& name) {
        const auto found = renames.find(name);
        if (found != renames.end()) name = found->second;
    };
    for (Cell& cell : cells_) {
        if (!cell.synthetic) rename(cell.name);
        for (Entry& entry : cell.entries)
            if (entry.child == viewport_no_index) rename(entry.child_name);
    }
}

uint64_t ViewportSceneBuilder::resolve(const Entry& entry,
                                       const std::unordered_map<std::string, uint64_t>& names) const {
    if (entry.child != viewport_no_index) return entry.child;
    const auto found = names.find(entry.child_name);
    return found == names.end() ? viewport_no_index : found->second;
}

std::shared_ptr<ViewportScene> ViewportSceneBuilder::build(const std::shared_ptr<Technology>& technology,
                                                           const std::optional<std::string>& top_cell,
                                                           bool in_memory) {
    flush_notes(error_);
    if (error_.has_error() || cells_.empty()) return nullptr;
    // The first real cell of each name.
    std::unordered_map<std::string, uint64_t> names;
    for (uint64_t c = 0; c < cells_.size(); ++c)
        if (!cells_[c].synthetic) names.emplace(cells_[c].name, c);

    uint64_t top = cells_.size();
    if (top_cell) {
        const auto found = names.find(*top_cell);
        if (found == names.end()) {
            error_.error("Viewport top cell '" + *top_cell + "' was not found in the layout.");
            return nullptr;
        }
        top = found->second;
    } else {
        std::vector<uint8_t> placed(cells_.size(), 0);
        for (const Cell& cell : cells_)
            for (const Entry& entry : cell.entries) {
                const uint64_t child = resolve(entry, names);
                if (child < cells_.size()) placed[child] = 1;
            }
        for (int pass = 0; pass < 2 && top == cells_.size(); ++pass)
            for (uint64_t c = 0; c < cells_.size(); ++c)
                if (!cells_[c].synthetic && (pass == 1 || !placed[c]) &&
                    (top == cells_.size() || cells_[c].name < cells_[top].name))
                    top = c;
        if (top == cells_.size()) return nullptr;
    }

    // Breadth first from the top cell.
    std::vector<uint64_t> selection{top};
    std::unordered_map<uint64_t, uint64_t> scene_index{{top, 0}};
    std::set<std::string> missing;
    for (size_t k = 0; k < selection.size(); ++k)
        for (const Entry& entry : cells_[selection[k]].entries) {
            const uint64_t child = resolve(entry, names);
            if (child >= cells_.size()) {
                if (missing.insert(entry.child_name).second)
                    error_.warning("cell '" + entry.child_name + "' missing in layout");
                continue;
            }
            if (scene_index.emplace(child, selection.size()).second) selection.push_back(child);
        }

    auto scene = std::make_shared<ViewportScene>();
    std::sort(layers_.begin(), layers_.end());
    layers_.erase(std::unique(layers_.begin(), layers_.end()), layers_.end());
    auto layer_id = [&](const Layer& key) {
        return static_cast<uint64_t>(std::lower_bound(layers_.begin(), layers_.end(), key) - layers_.begin());
    };
    for (const Layer& key : layers_) scene->layers.push_back(viewport_layer_record(key, technology));

    scene->cells.resize(selection.size());
    uint64_t geometry_total = 0;
    for (uint64_t i = 0; i < selection.size(); ++i) {
        Cell& source = cells_[selection[i]];
        ViewportCell& cell = scene->cells[i];
        cell.name = source.name;
        cell.geometry_range = {geometry_total, source.geometry_count};
        geometry_total += source.geometry_count;
        if (source.geometry_count != 0) {
            cell.bounds = source.bounds;
            cell.bounds_valid = true;
        }
        if (in_memory) {
            auto append = [&](const StagedGeometry& g) {
                ViewportGeometry record;
                record.cell = i;
                record.layer = layer_id(g.layer);
                record.source_type = g.source_type;
                record.bounds = g.bounds;
                record.trailing_value = g.trailing_value;
                const uint64_t base = scene->mesh_vertex_count();
                record.coordinate_range = {scene->coordinate_count(), g.coordinate_count};
                record.ring_range = {scene->ring_end_count(), g.coordinate_count > 0 ? 1 : 0};
                record.mesh_vertex_range = {base, g.mesh_vertex_count};
                record.triangle_range = {scene->triangle_count(), g.triangle_count};
                record.edge_range = {scene->edge_count(), g.edge_count};
                for (uint64_t k = 0; k < g.coordinate_count; ++k)
                    scene->coordinate_table().push_back(
                        {static_cast<int64_t>(sidecar::load_u64(g.coordinates + 16 * k)),
                         static_cast<int64_t>(sidecar::load_u64(g.coordinates + 16 * k + 8))});
                if (g.coordinate_count > 0) scene->ring_end_table().push_back(scene->coordinate_count());
                for (uint64_t k = 0; k < g.mesh_vertex_count; ++k)
                    scene->mesh_vertex_table().push_back(
                        {sidecar::load_f64(g.mesh_vertices + 16 * k), sidecar::load_f64(g.mesh_vertices + 16 * k + 8)});
                for (uint64_t k = 0; k < g.triangle_count; ++k) {
                    const uint8_t* t = g.triangles + 24 * k;
                    scene->triangle_table().push_back(
                        {base + sidecar::load_u64(t), base + sidecar::load_u64(t + 8), base + sidecar::load_u64(t + 16)});
                }
                for (uint64_t k = 0; k < g.edge_count; ++k) {
                    const uint8_t* e = g.edges + 16 * k;
                    scene->edge_table().push_back({base + sidecar::load_u64(e), base + sidecar::load_u64(e + 8)});
                }
                scene->geometry.push_back(record);
                return true;
            };
            if (!read_runs(source.runs, StagedConsumer(append))) {
                error_.error("Unable to read viewport geometry staging data.");
                return nullptr;
            }
        }

        cell.placement_range.first = scene->placement_count();
        for (Entry& entry : source.entries) {
            const uint64_t child = resolve(entry, names);
            if (child >= cells_.size()) continue;
            ViewportPlacement placement = entry.placement;
            placement.parent = i;
            placement.child = scene_index.at(child);
            // Every placement names where its offsets start, so that the
            // offsets of the placements run on without gaps.
            placement.first_explicit_offset = scene->repetition_offsets.size();
            if (placement.explicit_offsets) {
                scene->repetition_offsets.insert(scene->repetition_offsets.end(), entry.offsets.begin(),
                                                 entry.offsets.end());
            }
            if (__builtin_add_overflow(scene->instance_count, placement.instance_count(), &scene->instance_count))
                scene->instance_count = std::numeric_limits<uint64_t>::max();
            scene->placement_table().push_back(placement);
        }
        source.entries = {};
        cell.placement_range.second = scene->placement_count() - cell.placement_range.first;

        cell.label_range.first = scene->labels.size();
        for (LabelEntry& entry : source.labels) {
            entry.label.cell = i;
            entry.label.layer = layer_id(entry.layer);
            const int64_t x = entry.label.origin[0], y = entry.label.origin[1];
            cell.bounds = widen(cell.bounds, cell.bounds_valid, {x, y, x, y});
            cell.bounds_valid = true;
            scene->labels.push_back(std::move(entry.label));
        }
        source.labels = {};
        cell.label_range.second = scene->labels.size() - cell.label_range.first;
    }

    if (!finish_bounds(*scene)) {
        error_.error(cycle_message);
        return nullptr;
    }
    output_cells_ = std::move(selection);
    if (in_memory) {
        scene->assign_geometry_slots();
        scene->build_pick_grids();
        scene->build_distinct_layer_lists();
    } else {
        // What the sidecar writer cannot find in the scene's records.
        scene->distinct_layers.resize(output_cells_.size());
        for (uint64_t i = 0; i < output_cells_.size(); ++i) {
            for (const Layer& key : cells_[output_cells_[i]].distinct_layers)
                scene->distinct_layers[i].push_back(layer_id(key));
            std::sort(scene->distinct_layers[i].begin(), scene->distinct_layers[i].end());
        }
    }
    const uint64_t depth = scene->hierarchy_depth;
    scene->summarise_hierarchy();
    scene->hierarchy_depth = depth;
    return scene;
}

}  // namespace zelk
