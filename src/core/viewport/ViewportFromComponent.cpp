// The in-memory scene of a component and everything it references.
#include <cmath>
#include <set>
#include <unordered_map>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "port/Terminal.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"
#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportMesh.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

namespace {

constexpr double degrees = 3.141592653589793 / 180;

// Order is minimum x, minimum y, maximum x, maximum y, as the bounds code of the grids and
// finish_bounds indexes it.
std::array<int64_t, 4> box_of(const Bounds& bounds) {
    return {bounds.min[0], bounds.min[1], bounds.max[0], bounds.max[1]};
}

// Centre and normal of one end of a virtual connection; false when it does
// not resolve.
bool resolve_end(const ReferencePort& end, const Settings& settings, std::array<double, 2>& center,
                 std::array<double, 2>& normal) {
    if (!end.reference) return false;
    // Lookup errors go to a throwaway handler, so an end that cannot be found drops its connection
    // without failing the scene.
    ErrorHandler scratch;
    const std::vector<std::shared_ptr<Port>> ports = end.reference->get_ports(end.port_name, settings, scratch);
    // Planar ports take precedence, and 3D ports are tried only when the name yields no planar
    // port at all. repetition_index picks one port from the list; an index past its end fails here
    // without falling through to the 3D lookup.
    if (!ports.empty()) {
        if (end.repetition_index >= ports.size() || !ports[end.repetition_index]) return false;
        const Port& port = *ports[end.repetition_index];
        center = {static_cast<double>(port.center[0]), static_cast<double>(port.center[1])};
        normal = {std::cos(port.input_direction * degrees), std::sin(port.input_direction * degrees)};
        return true;
    }
    const std::vector<std::shared_ptr<Port3D>> ports3d = end.reference->get_ports_3d(end.port_name, scratch);
    if (end.repetition_index >= ports3d.size() || !ports3d[end.repetition_index]) return false;
    const Port3D& port = *ports3d[end.repetition_index];
    center = {static_cast<double>(port.center[0]), static_cast<double>(port.center[1])};
    // Only the x and y parts are kept and they are not rescaled, so the normal of a tilted 3D port
    // can be shorter than its input vector.
    normal = {port.input_vector[0], port.input_vector[1]};
    return true;
}

}  // namespace

// Runs in stages: collect the components, check their contents, fill the records cell by cell,
// then derive the lookup data. A null result comes with an error recorded or an interruption
// reported, and the partly filled scene is simply released.
std::shared_ptr<ViewportScene> ViewportScene::from_component(const std::shared_ptr<Component>& component,
                                                             const std::shared_ptr<Technology>& technology,
                                                             const Settings& settings, ErrorHandler& error,
                                                             InterruptCheck interrupt) {
    // Polled per structure and record, asked between the finishing steps;
    // the caller's exception is what the build raises.
    enum Ask { poll, now };
    const auto stopped = [&](Ask ask) {
        if (!(ask == poll ? interrupt.poll() : interrupt.check())) return false;
        interrupt.report(error, "Building the viewport scene");
        return true;
    };
    if (!component) {
        error.error("Viewport scene requires a component.");
        return nullptr;
    }
    // Breadth first: each distinct component object is one cell.
    std::vector<std::shared_ptr<Component>> list{component};
    // Keyed by object, not by name, so two components with the same name stay two cells. The
    // stored number is the position in `list` and later the cell index, with the given component
    // at 0.
    std::unordered_map<const Component*, uint64_t> index{{component.get(), 0}};
    // The list grows while it is read, hence the index instead of an iterator. The inner loop is
    // unaffected when the list reallocates, because the references belong to the component and not
    // to the list.
    for (size_t k = 0; k < list.size(); ++k)
        for (const std::shared_ptr<Reference>& reference : list[k]->references) {
            if (!reference) {
                error.error("Viewport scene found a null reference.");
                return nullptr;
            }
            if (!reference->component) {
                error.error("Viewport scene reference is missing a component.");
                return nullptr;
            }
            // The new index is the size before the push, which is where the component then lands.
            // A root that references B, C and B again gives the order root, B, C, and the second B
            // adds nothing.
            if (index.emplace(reference->component.get(), list.size()).second) list.push_back(reference->component);
        }
    // The scan above ends even on a cycle, because a component enters the list once. The cell loop
    // below composes bounds through the references, so a cycle has to be refused before it starts.
    if (component->detect_dependency_cycle()) {
        error.error("Viewport scene component hierarchy contains a cycle.");
        return nullptr;
    }

    // An ordered set makes the layer indices depend on the layer keys alone, not on the order in
    // which components are met.
    std::set<Layer> layer_set;
    for (const std::shared_ptr<Component>& item : list) {
        for (const auto& [layer, structures] : item->structures)
            for (const std::shared_ptr<Structure>& structure : structures) {
                // The contents are checked before the scene is filled, so the loops further down
                // can dereference structures, labels and ports without testing them again.
                if (!structure) {
                    error.error("Viewport scene found a null structure.");
                    return nullptr;
                }
                // Inserted per item rather than per map entry, so a layer whose lists are all
                // empty gets no record.
                layer_set.insert(layer);
            }
        for (const auto& [layer, labels] : item->labels)
            for (const std::shared_ptr<Label>& label : labels) {
                if (!label) {
                    error.error("Viewport scene found a null label.");
                    return nullptr;
                }
                layer_set.insert(layer);
            }
        for (const auto& [name, port] : item->ports)
            if (!port || !port->spec) {
                error.error("Viewport scene found an invalid port.");
                return nullptr;
            }
        for (const auto& [name, port] : item->ports3d)
            if (!port || !port->mode()) {
                error.error("Viewport scene found an invalid 3D port.");
                return nullptr;
            }
        for (const auto& [name, terminal] : item->terminals)
            if (!terminal) {
                error.error("Viewport scene found a null terminal.");
                return nullptr;
            }
    }

    auto scene = std::make_shared<ViewportScene>();
    // Turns a layer key into its position in scene->layers. The lookups with at() below cannot
    // miss, since the set was gathered from the same structures and labels.
    std::unordered_map<Layer, uint64_t> layer_index;
    for (const Layer& key : layer_set) {
        layer_index.emplace(key, scene->layers.size());
        scene->layers.push_back(viewport_layer_record(key, technology));
    }
    // Sized once before the loop; growing the vector inside it would invalidate the `cell`
    // reference that each pass holds.
    scene->cells.resize(list.size());

    // These live outside the loop so that what is worked out for one cell is at hand for the next
    // ones.
    BoundsMemo memo;
    HullMemo hull_memo;
    ViewportMeshWorkspace workspace;
    for (uint64_t i = 0; i < list.size(); ++i) {
        const Component& item = *list[i];
        ViewportCell& cell = scene->cells[i];
        cell.name = item.name;
        cell.bounds = box_of(item.grid_bounds(true, true, nullptr, memo, hull_memo, settings, error));
        if (error.has_error()) return nullptr;
        // Looks at the cell's own items only. A cell that merely places others becomes valid
        // later, in summarise_hierarchy.
        cell.bounds_valid = !item.structures.empty() || !item.labels.empty() || !item.ports.empty() ||
                            !item.ports3d.empty() || !item.terminals.empty();
        if (cell.bounds_valid) {
            // A map entry may hold an empty list: only real items count.
            bool any = !item.ports.empty() || !item.ports3d.empty() || !item.terminals.empty();
            for (const auto& [layer, structures] : item.structures) any = any || !structures.empty();
            for (const auto& [layer, labels] : item.labels) any = any || !labels.empty();
            cell.bounds_valid = any;
        }

        // Ranges hold a start and a count: the table size is noted before the items are appended
        // and subtracted afterwards. Going from 5 records to 8 gives {5, 3}. This works only while
        // one cell is filled at a time.
        cell.geometry_range.first = scene->geometry.size();
        for (const auto& [layer, structures] : item.structures)
            for (const std::shared_ptr<Structure>& structure : structures) {
                if (stopped(poll)) return nullptr;
                // A path without width has no outline: it is drawn along its
                // centre line, as a layout file's is.
                const bool line = structure->kind() == Structure::Kind::Path &&
                                  static_cast<const Path&>(*structure).has_zero_width();
                Contour points;
                Polygon polygon;
                // Exactly one of `points` and `polygon` is filled. The bounds, the rings and the
                // mesh below must therefore all choose by the same `line` flag.
                if (line)
                    static_cast<const Path&>(*structure).side_vertices(points, true, settings, error, 0.0, 1.0);
                else
                    polygon = structure->to_polygon(settings, error);
                if (error.has_error()) return nullptr;
                ViewportGeometry record;
                record.cell = i;
                record.layer = layer_index.at(layer);
                record.source_type = static_cast<uint32_t>(structure->kind());
                record.bounds = box_of(line ? bounding_box(points) : polygon.bounds());
                record.coordinate_range.first = scene->coordinates_.size();
                record.ring_range.first = scene->ring_ends_.size();
                record.mesh_vertex_range.first = scene->mesh_vertices_.size();
                record.triangle_range.first = scene->triangles_.size();
                record.edge_range.first = scene->edges_.size();
                // A ring is stored as its end position in the whole coordinate table, not as a
                // length: 4 points appended after 10 existing ones store 14. Empty contours are
                // skipped, so they leave no zero-length ring.
                auto append_ring = [&](const Contour& contour) {
                    if (contour.empty()) return;
                    for (const Point& p : contour) scene->coordinates_.push_back({p[0], p[1]});
                    scene->ring_ends_.push_back(scene->coordinates_.size());
                };
                // The mesh functions append to the scene's own tables, so the counts below are
                // read off from how far these have grown.
                ViewportMeshTables tables{scene->mesh_vertices_, scene->triangles_, scene->edges_};
                bool meshed = true;
                if (line) {
                    append_ring(points);
                    append_line_mesh(points, tables);
                } else {
                    // The outer contour goes first and the holes follow, which is the only thing
                    // that tells them apart in the ring table.
                    append_ring(polygon.vertices());
                    for (const Contour& hole : polygon.holes()) append_ring(hole);
                    // The two calls signal trouble differently: the circle mesh through its bool,
                    // while for the polygon mesh false here means an interruption only. Its other
                    // failures have to be caught by the error check after this block.
                    meshed = structure->kind() == Structure::Kind::Circle
                                 ? append_ring_mesh(polygon, tables, error)
                                 : append_polygon_mesh(polygon, tables, settings.grid, error, &workspace,
                                                       &interrupt) != ViewportMeshOutcome::interrupted;
                }
                if (!meshed) {
                    // The result is ignored on purpose: the call is there to report the
                    // interruption, and the build ends either way.
                    stopped(now);  // a mesh the caller stopped raises the interruption
                    return nullptr;
                }
                if (error.has_error()) return nullptr;
                // The counts can be set only now that outline and mesh are complete. The record is
                // pushed after them, so the geometry table never holds one with open ranges.
                record.coordinate_range.second = scene->coordinates_.size() - record.coordinate_range.first;
                record.ring_range.second = scene->ring_ends_.size() - record.ring_range.first;
                record.mesh_vertex_range.second = scene->mesh_vertices_.size() - record.mesh_vertex_range.first;
                record.triangle_range.second = scene->triangles_.size() - record.triangle_range.first;
                record.edge_range.second = scene->edges_.size() - record.edge_range.first;
                scene->geometry.push_back(record);
            }
        cell.geometry_range.second = scene->geometry.size() - cell.geometry_range.first;

        cell.placement_range.first = scene->placements_.size();
        for (const std::shared_ptr<Reference>& reference : item.references) {
            const Repetition& repetition = reference->repetition;
            // Adds up each cell's own repetitions without multiplying through the hierarchy: a top
            // cell placing A 10 times and A placing B 5 times add 15, not 50. An overflow here
            // fails the build, whereas the effective counts saturate.
            if (__builtin_add_overflow(scene->instance_count, repetition.size(), &scene->instance_count)) {
                error.error("Viewport scene instance count overflow.");
                return nullptr;
            }
            ViewportPlacement placement;
            placement.parent = i;
            placement.child = index.at(reference->component.get());
            placement.origin = {reference->origin[0], reference->origin[1]};
            placement.rotation = reference->rotation;
            placement.magnification = reference->scaling;
            placement.x_reflection = reference->x_reflection;
            placement.columns = repetition.columns;
            placement.rows = repetition.rows;
            placement.spacing = {repetition.spacing[0], repetition.spacing[1]};
            // The same origin as above, kept as doubles for the position formula.
            placement.base_point = {static_cast<double>(reference->origin[0]),
                                    static_cast<double>(reference->origin[1])};
            // Columns advance along x and rows along y. With a spacing of (10, 5), the copy in
            // column 2 and row 1 sits at the base point plus (20, 5).
            placement.column_vector = {static_cast<double>(repetition.spacing[0]), 0};
            placement.row_vector = {0, static_cast<double>(repetition.spacing[1])};
            scene->placements_.push_back(placement);
        }
        cell.placement_range.second = scene->placements_.size() - cell.placement_range.first;

        // Labels are copied in layer order, then list order, and name their layer by its index in
        // scene->layers, just as geometry records do.
        cell.label_range.first = scene->labels.size();
        for (const auto& [layer, labels] : item.labels)
            for (const std::shared_ptr<Label>& label : labels)
                scene->labels.push_back({i, layer_index.at(layer), label->text, {label->origin[0], label->origin[1]},
                                         label->rotation, label->scaling, static_cast<uint32_t>(label->anchor),
                                         label->x_reflection, 0});
        cell.label_range.second = scene->labels.size() - cell.label_range.first;

        cell.port_range.first = scene->ports.size();
        for (const auto& [name, port] : item.ports) {
            ViewportPort record;
            record.cell = i;
            record.name = name;
            record.kind = static_cast<uint32_t>(ViewportPortKind::planar);
            record.center = {port->center[0], port->center[1], 0};
            // A planar port stores its direction in degrees, and the scene wants a vector: 90
            // becomes (0, 1, 0) up to rounding.
            record.input_vector = {std::cos(port->input_direction * degrees),
                                   std::sin(port->input_direction * degrees), 0};
            record.bend_radius = port->bend_radius;
            record.width = port->spec->width;
            record.electrical = port->spec->is_electrical();
            record.extended = port->extended;
            record.inverted = port->inverted;
            scene->ports.push_back(std::move(record));
        }
        // These follow the planar ports in the same range, so a cell's port_range covers both
        // kinds. Bend radius, width and the flags have no source here and keep their initial
        // values.
        for (const auto& [name, port] : item.ports3d) {
            ViewportPort record;
            record.cell = i;
            record.name = name;
            // A mode that is not gaussian is taken as fiber. The earlier check has already refused
            // ports without a mode.
            record.kind = static_cast<uint32_t>(port->gaussian_mode() ? ViewportPortKind::gaussian
                                                                      : ViewportPortKind::fiber);
            record.center = port->center;
            record.input_vector = port->input_vector;
            scene->ports.push_back(std::move(record));
        }
        cell.port_range.second = scene->ports.size() - cell.port_range.first;

        cell.connection_range.first = scene->connections.size();
        // Connections with an unresolved end are skipped, so positions in the scene and in the
        // component can differ. definition_id keeps the original position: if only 0 and 2
        // resolve, the range counts 2 and the ids are 0 and 2.
        for (uint64_t k = 0; k < item.virtual_connections.size(); ++k) {
            const VirtualConnection& connection = item.virtual_connections[k];
            ViewportConnection record;
            if (!resolve_end(connection.first, settings, record.centers[0], record.normals[0]) ||
                !resolve_end(connection.second, settings, record.centers[1], record.normals[1]))
                continue;
            record.cell = i;
            record.definition_id = k;
            record.endpoint_names = {connection.first.port_name, connection.second.port_name};
            scene->connections.push_back(std::move(record));
        }
        cell.connection_range.second = scene->connections.size() - cell.connection_range.first;
    }

    // The finishing steps read the complete record tables, so they cannot move into the loop
    // above. The steps given the interrupt just return when it fires, leaving their tables
    // incomplete, so each is followed by a check that drops the scene.
    if (stopped(now)) return nullptr;
    scene->assign_geometry_slots();
    scene->build_pick_grids(&interrupt);
    if (stopped(now)) return nullptr;
    scene->build_distinct_layer_lists(&interrupt);
    if (stopped(now)) return nullptr;
    // Takes no interrupt and runs over the finished placements. It sets the depth and the
    // effective counts, and carries bounds_valid up to cells that only place others.
    scene->summarise_hierarchy();
    scene->build_direct_field(&interrupt);
    return stopped(now) ? nullptr : scene;
}

}  // namespace zelk
