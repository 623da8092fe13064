#pragma once
// The immutable snapshot of one layout hierarchy that the notebook viewer
// reads: one table per kind of record, the flat buffers the geometry records
// point into and a uniform pick grid per cell.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

class Component;
class Technology;
class ViewportSidecarMapping;
struct ViewportSceneValidation;
struct Settings;
struct ViewportDirectField;
struct ViewportDirectFieldLayout;

// (first, count) into another table or buffer.
using ViewportRange = std::pair<uint64_t, uint64_t>;

inline constexpr uint64_t viewport_no_index = ~uint64_t{0};

struct ViewportCell {
    std::string name;
    std::array<int64_t, 4> bounds{};  // min x, min y, max x, max y
    bool bounds_valid = false;
    int64_t geometry_slot = -1;
    ViewportRange geometry_range{};
    ViewportRange placement_range{};
    ViewportRange label_range{};
    ViewportRange port_range{};
    ViewportRange connection_range{};
    uint64_t effective_geometry_count = 0;
    uint64_t effective_instance_count = 0;
};

struct ViewportLayer {
    uint32_t layer = 0;
    uint32_t datatype = 0;
    std::string name;
    std::string description;
    std::array<uint8_t, 4> color{};
    uint32_t pattern = 0;
};

enum class ViewportSourceType : uint32_t { rectangle = 0, circle = 1, polygon = 2, path = 3 };

struct ViewportGeometry {
    uint64_t cell = 0;
    uint64_t layer = 0;
    uint32_t source_type = static_cast<uint32_t>(ViewportSourceType::polygon);
    std::array<int64_t, 4> bounds{};
    ViewportRange coordinate_range{};
    ViewportRange ring_range{};
    ViewportRange mesh_vertex_range{};
    ViewportRange triangle_range{};
    ViewportRange edge_range{};
    uint64_t trailing_value = 0;  // source position in the layout file
    uint64_t packed_corner_code = 0;
    bool implicit = false;
};

struct ViewportPlacement {
    uint64_t parent = 0;
    uint64_t child = 0;
    std::array<int64_t, 2> origin{};
    double rotation = 0;
    double magnification = 1;
    bool x_reflection = false;
    uint32_t columns = 0;
    uint32_t rows = 0;
    std::array<int64_t, 2> spacing{};
    bool explicit_offsets = false;
    std::array<double, 2> base_point{};
    std::array<double, 2> column_vector{};
    std::array<double, 2> row_vector{};
    uint64_t first_explicit_offset = 0;
    uint64_t explicit_offset_count = 0;
    uint64_t trailing_value = 0;

    // Explicit offsets, or columns × rows.
    uint64_t instance_count() const noexcept {
        return explicit_offsets ? explicit_offset_count : uint64_t{columns} * rows;
    }
};

enum class ViewportLabelAnchor : uint32_t { NW = 0, N = 1, NE = 2, W = 4, O = 5, E = 6, SW = 8, S = 9, SE = 10 };

struct ViewportLabel {
    uint64_t cell = 0;
    uint64_t layer = 0;
    std::string text;
    std::array<int64_t, 2> origin{};
    double rotation = 0;
    double magnification = 1;
    uint32_t anchor = 0;
    bool x_reflection = false;
    uint64_t trailing_value = 0;
};

enum class ViewportPortKind : uint32_t { planar = 0, gaussian = 1, fiber = 2 };

struct ViewportPort {
    uint64_t cell = 0;
    std::string name;
    uint32_t kind = 0;
    std::array<int64_t, 3> center{};
    std::array<double, 3> input_vector{};
    int64_t bend_radius = 0;
    int64_t width = 0;
    bool electrical = false;
    bool extended = false;
    bool inverted = false;
};

struct ViewportConnection {
    uint64_t cell = 0;
    uint64_t definition_id = 0;
    std::array<std::string, 2> endpoint_names;
    std::array<std::array<double, 2>, 2> centers{};
    std::array<std::array<double, 2>, 2> normals{};
};

struct ViewportCellGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint64_t first_bucket = 0;
    uint64_t bucket_count = 0;
    uint64_t first_entry = 0;
    uint64_t entry_count = 0;
    uint64_t overflow_head = viewport_no_index;
};

struct ViewportGridEntry {
    uint64_t geometry = 0;
    uint64_t next = viewport_no_index;
};

using ViewportCoordinate = std::array<int64_t, 2>;
using ViewportMeshVertex = std::array<double, 2>;
using ViewportTriangle = std::array<uint64_t, 3>;
using ViewportEdge = std::array<uint64_t, 2>;

// Name of a hatch pattern value; empty for an unknown one.
const char* viewport_pattern_name(uint32_t pattern);
// "NW" … "SE"; empty for an unknown anchor.
const char* viewport_anchor_name(uint32_t anchor);
// "rectangle", "circle", "polygon", "path" or "unknown".
const char* viewport_source_type_name(uint32_t type);
// "planar", "gaussian", "fiber" or "unknown".
const char* viewport_port_kind_name(uint32_t kind);

class ViewportScene {
public:
    // An in-memory scene of a component and all it references; empty after
    // an error recorded in `error`. `interrupt` is polled per structure and
    // per finishing step; once it stops the build, the scene is empty and
    // the interruption is recorded as a raised error.
    static std::shared_ptr<ViewportScene> from_component(const std::shared_ptr<Component>& component,
                                                         const std::shared_ptr<Technology>& technology,
                                                         const Settings& settings, ErrorHandler& error,
                                                         InterruptCheck interrupt = {});

    // The scene of a GDSII or OASIS file, read from its sidecar cache when
    // an unchanged one exists, else built and published there (`cache_dir`
    // absent: the per-user cache directory; empty: no cache). `interrupt`
    // is polled from the calling thread only, per record read and per
    // record of each later step; an interrupted open gives no scene, leaves
    // no sidecar but a complete one, and records the interruption as a
    // raised error.
    static std::shared_ptr<ViewportScene> open(const std::string& path, const std::shared_ptr<Technology>& technology,
                                               const std::optional<std::string>& top_cell,
                                               const std::optional<std::string>& cache_dir,
                                               const Settings& settings, ErrorHandler& error,
                                               InterruptCheck interrupt = {});

    // Counts.
    uint64_t cell_count() const noexcept { return cells.size(); }
    uint64_t layer_count() const noexcept { return layers.size(); }
    uint64_t geometry_count() const noexcept { return mapped_ ? tables_.geometry_count : geometry.size(); }
    uint64_t placement_count() const noexcept { return mapped_ ? tables_.placement_count : placements_.size(); }
    uint64_t repetition_offset_count() const noexcept {
        return mapped_ ? tables_.repetition_offset_count : repetition_offsets.size();
    }
    uint64_t coordinate_count() const noexcept { return mapped_ ? tables_.totals[0] : coordinates_.size(); }
    uint64_t ring_end_count() const noexcept { return mapped_ ? tables_.totals[1] : ring_ends_.size(); }
    uint64_t mesh_vertex_count() const noexcept { return mapped_ ? tables_.totals[2] : mesh_vertices_.size(); }
    uint64_t triangle_count() const noexcept { return mapped_ ? tables_.totals[3] : triangles_.size(); }
    uint64_t edge_count() const noexcept { return mapped_ ? tables_.totals[4] : edges_.size(); }
    uint64_t label_count() const noexcept { return labels.size(); }
    uint64_t port_count() const noexcept { return ports.size(); }
    uint64_t connection_count() const noexcept { return connections.size(); }

    // Element accessors: a fixed fallback for an index at or beyond the
    // count, never an exception.
    ViewportGeometry geometry_record(uint64_t g) const;
    ViewportPlacement placement_record(uint64_t p) const;
    ViewportCoordinate repetition_offset(uint64_t k) const;
    ViewportCoordinate coordinate(uint64_t i) const;
    uint64_t ring_end(uint64_t i) const;
    ViewportMeshVertex mesh_vertex(uint64_t i) const;
    ViewportTriangle triangle(uint64_t t) const;
    ViewportEdge edge(uint64_t e) const;
    ViewportCellGrid cell_grid(uint64_t c) const;
    uint64_t grid_bucket_head(uint64_t b) const;
    ViewportGridEntry grid_bucket_entry(uint64_t e) const;

    // The whole tables. A scene read from a sidecar fills them from the
    // mapping on the first call (a failed read leaves a zero entry and the
    // scene failed); the binding calls them with the interpreter lock held.
    const std::vector<ViewportPlacement>& placements() const;
    const std::vector<ViewportCoordinate>& coordinates() const;
    const std::vector<uint64_t>& ring_ends() const;
    const std::vector<ViewportMeshVertex>& mesh_vertices() const;
    const std::vector<ViewportTriangle>& triangles() const;
    const std::vector<ViewportEdge>& edges() const;

    // World origin of element (column, row) of a regular array or element k
    // of an explicit list; false when it cannot be formed.
    bool repetition_point(const ViewportPlacement& placement, uint32_t column, uint32_t row, uint64_t k,
                          std::array<int64_t, 2>& out) const;

    // False, with "Viewport scene sidecar validation failed." recorded
    // unless the handler holds an error already, once the scene has failed.
    bool status(ErrorHandler& error) const;
    bool ok() const noexcept { return !failed_.load(std::memory_order_acquire); }
    void mark_failed() const noexcept {
        if (mapped_) failed_.store(true, std::memory_order_release);
    }

    // Whether the tables fit together and the top cell is named `expected`.
    bool check_consistency(const std::string& expected) const;

    uint64_t mapped_geometry_bytes() const noexcept;
    uint64_t retained_geometry_bytes() const noexcept;
    uint64_t mapped_placement_bytes() const noexcept;
    uint64_t retained_placement_bytes() const noexcept;

    // Finishing steps of a filled scene. The two that visit every record
    // poll `interrupt` per record and stop, their tables unfinished, once it
    // has stopped the work.
    void assign_geometry_slots();
    void build_pick_grids(InterruptCheck* interrupt = nullptr);
    // Each cell's layers, ascending.
    void build_distinct_layer_lists(InterruptCheck* interrupt = nullptr);
    // bounds_valid from children, effective counts, and the hierarchy depth
    // from the top cell; no recursion.
    void summarise_hierarchy();

    uint64_t top_cell = 0;
    uint64_t instance_count = 0;
    uint64_t hierarchy_depth = 0;
    bool file_backed = false;
    bool cache_hit = false;
    std::string sidecar_path;

    std::vector<ViewportCell> cells;
    std::vector<ViewportLayer> layers;
    std::vector<ViewportGeometry> geometry;
    std::vector<ViewportCoordinate> repetition_offsets;
    std::vector<ViewportLabel> labels;
    std::vector<ViewportPort> ports;
    std::vector<ViewportConnection> connections;
    std::vector<ViewportCellGrid> cell_grids;
    std::vector<uint64_t> bucket_heads;
    std::vector<ViewportGridEntry> bucket_entries;
    std::vector<std::vector<uint64_t>> distinct_layers;

    // Builder access to the flat buffers.
    std::vector<ViewportPlacement>& placement_table() noexcept { return placements_; }
    std::vector<ViewportCoordinate>& coordinate_table() noexcept { return coordinates_; }
    std::vector<uint64_t>& ring_end_table() noexcept { return ring_ends_; }
    std::vector<ViewportMeshVertex>& mesh_vertex_table() noexcept { return mesh_vertices_; }
    std::vector<ViewportTriangle>& triangle_table() noexcept { return triangles_; }
    std::vector<ViewportEdge>& edge_table() noexcept { return edges_; }

    // Where the record tables of a scene read from a sidecar lie in its
    // mapping. Indices into the five flat tables are logical: they count
    // the entries implicit rectangles leave out of the file.
    struct MappedTables {
        const uint8_t* geometry = nullptr;
        const uint8_t* placements = nullptr;
        // Coordinates, ring ends, mesh vertices, triangles, edges.
        std::array<const uint8_t*, 5> flat{};
        const uint8_t* repetition_offsets = nullptr;
        const uint8_t* bucket_heads = nullptr;
        const uint8_t* bucket_entries = nullptr;
        uint64_t geometry_count = 0;
        uint64_t placement_count = 0;
        std::array<uint64_t, 5> totals{};  // logical
        std::array<uint64_t, 5> stored{};
        uint64_t repetition_offset_count = 0;
        uint64_t bucket_head_count = 0;
        uint64_t bucket_entry_count = 0;
        uint64_t rectangle_count = 0;
    };

    // Makes this scene read its record tables from `mapping`, checked chunk
    // by chunk through `validation` on first use.
    void attach_sidecar(std::shared_ptr<ViewportSidecarMapping> mapping,
                        std::shared_ptr<ViewportSceneValidation> validation, const MappedTables& tables);
    const std::shared_ptr<ViewportSidecarMapping>& sidecar_mapping() const noexcept { return mapping_; }
    const MappedTables& mapped_tables() const noexcept { return tables_; }

    // True when the record `index` (stored numbering) of section `kind`,
    // `part` lies in a chunk that passed its checks; always true for a scene
    // built in memory. A failed check fails the scene.
    bool validate_chunk(uint32_t kind, uint32_t part, uint64_t index) const;
    // Checks, side by side on several threads, the chunks that hold geometry
    // records [first, first + count), before a walk over all of them would
    // check them one after the other: the checks are the same.
    void validate_geometry_chunks(uint64_t first, uint64_t count) const;
    // The stored geometry record g and its flags word; false (scene failed)
    // when it cannot be read.
    bool stored_geometry(uint64_t g, ViewportGeometry& record, uint32_t& flags) const;
    // The geometry record owning logical entry `i` of flat table `table`
    // (0 coordinates … 4 edges) and its rectangle ordinal; false when none.
    bool logical_owner(int table, uint64_t i, ViewportGeometry& record, uint64_t& ordinal) const;

    // Mesh vertex i of a sidecar scene; (0, 0) and the scene failed when it
    // cannot be read.
    ViewportMeshVertex sidecar_mesh_vertex(uint64_t i) const;
    // What a sidecar's manifest says of cell c's own geometry (bounds,
    // triangle and edge totals) without reading its records; false for a
    // scene built in memory.
    bool sidecar_cell_summary(uint64_t c, std::array<int64_t, 4>& bounds, uint64_t& triangles,
                              uint64_t& edges) const;

private:
    bool check_chunk(const struct SidecarChunk& chunk) const;
    // Stored index of logical entry i of flat table `table` (result 1), or
    // the implicit rectangle that stands for it with the entry's number k
    // within it (result 2); 0 after a failure.
    int locate_flat(int table, uint64_t i, uint64_t& stored, ViewportGeometry& owner, uint64_t& k) const;
    // The geometry owning stored entry s of a flat table (first search, then
    // stepping forward from `g`); false when none.
    bool owner_of_stored(int table, uint64_t s, uint64_t& g, ViewportGeometry& owner, uint64_t& ordinal,
                         bool search) const;
    ViewportGeometry sidecar_geometry(uint64_t g) const;
    ViewportPlacement sidecar_placement(uint64_t p) const;
    ViewportCoordinate sidecar_repetition_offset(uint64_t k) const;
    ViewportCoordinate sidecar_coordinate(uint64_t i) const;
    uint64_t sidecar_ring_end(uint64_t i) const;
    ViewportTriangle sidecar_triangle(uint64_t t) const;
    ViewportEdge sidecar_edge(uint64_t e) const;
    uint64_t sidecar_bucket_head(uint64_t b) const;
    ViewportGridEntry sidecar_bucket_entry(uint64_t e) const;
    template <typename T, typename Read>
    const std::vector<T>& filled(std::vector<T>& table, uint64_t count, Read&& read) const;

    // Mutable: a sidecar scene fills them on demand.
    mutable std::vector<ViewportPlacement> placements_;
    mutable std::vector<ViewportCoordinate> coordinates_;
    mutable std::vector<uint64_t> ring_ends_;
    mutable std::vector<ViewportMeshVertex> mesh_vertices_;
    mutable std::vector<ViewportTriangle> triangles_;
    mutable std::vector<ViewportEdge> edges_;
    // Only a scene read from a sidecar can fail after it is built.
    bool mapped_ = false;
    mutable std::atomic<bool> failed_{false};
    MappedTables tables_;
    std::shared_ptr<ViewportSidecarMapping> mapping_;
    std::shared_ptr<ViewportSceneValidation> validation_;
    // Guards the tables a sidecar scene fills on demand.
    mutable std::mutex fill_mutex_;

public:
    // Fills a freshly created `visibility` from the request; false with one
    // error recorded when a filter exceeds its limits or names no cell or
    // path of this scene.
    bool resolve_visibility(const ViewportVisibilityRequest& request, ViewportVisibility& visibility,
                            ErrorHandler& error) const;
    // One bit per layer record, set when the record's pair is in `hidden`.
    std::vector<bool> hidden_layer_mask(const std::vector<Layer>& hidden) const;

    // Direct field of a heavy flat top cell (ViewportDirectField.hpp).
    // The layout the top cell's field takes; false when it gets none.
    bool direct_field_layout(ViewportDirectFieldLayout& layout) const;
    // Builds the field in memory (no file); the scene keeps none when the
    // top cell is not heavy and flat, or once `interrupt` stops the build.
    // May throw std::bad_alloc.
    void build_direct_field(InterruptCheck* interrupt = nullptr);
    // Reuses the ".qlvl" file beside `sidecar_path` when it is valid for
    // this scene and `scene_key`, else builds the field and publishes the
    // file (not when `interrupt` stopped the build); never throws, reports
    // nothing.
    void load_direct_field(const std::string& sidecar_path, uint64_t scene_key,
                           InterruptCheck* interrupt = nullptr) noexcept;

    std::string direct_field_path;
    bool direct_field_cache_hit = false;
    std::shared_ptr<const ViewportDirectField> direct_field;
};

}  // namespace zelk
