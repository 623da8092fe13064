#pragma once
// The event sink through which the layout readers deliver a GDSII or OASIS
// file to the viewport: one builder cell per cell of the file, each repeated
// shape or label once in a helper cell placed as an array, and the scene of
// the cells reachable from the top cell. Coordinates are snapped, and paths
// checked against the range and the Path grid, as load_layout does it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/EventSink.hpp"
#include "layout/Rational.hpp"
#include "object/CallRef.hpp"
#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/Settings.hpp"
#include "viewport/ViewportMesh.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

class Technology;

// One shape a layout event accepted, in database units, before it is meshed
// and staged.
struct ViewportGeometryItem {
    Layer layer;
    uint32_t source_type = static_cast<uint32_t>(ViewportSourceType::polygon);
    Contour contour;
    std::vector<Contour> holes;
    // A circle element, drawn from its centre and radius.
    bool circle = false;
    // A line without width (a path of width 0): the contour is its centre
    // line, drawn as the open polyline through its points (a single point
    // as one edge from it to itself), without triangles.
    bool line = false;
    Point center{0, 0};
    int64_t radius = 0;
    uint64_t trailing_value = 0;
};

// One staged geometry read back: its header and views of its arrays inside
// the read buffer (mesh indices count from the geometry's first vertex). An
// implicit rectangle has no arrays: its packed corner code and bounds give
// them.
struct StagedGeometry {
    Layer layer;
    uint32_t source_type = 0;
    bool implicit = false;
    // +1 (-1) for a convex outline staged without its mesh: the mesh
    // vertices are its coordinates, the triangles and edges those of the fan
    // over them (fan_triangle, fan_edge) for a counter-clockwise (clockwise)
    // outline; only `coordinates` points into the record.
    int fan = 0;
    uint64_t code = 0;
    std::array<int64_t, 4> bounds{};
    uint64_t coordinate_count = 0;
    uint64_t mesh_vertex_count = 0;
    uint64_t triangle_count = 0;
    uint64_t edge_count = 0;
    uint64_t trailing_value = 0;
    const uint8_t* coordinates = nullptr;
    const uint8_t* mesh_vertices = nullptr;
    const uint8_t* triangles = nullptr;
    const uint8_t* edges = nullptr;
};

// The form word of a staged record: 0 with its arrays, or one of these.
inline constexpr uint32_t staged_implicit = 1, staged_fan = 2, staged_clockwise_fan = 3;

class ViewportSceneBuilder final : public layout::detail::EventSink {
public:
    // `interrupt`, when given, is polled per event and per record of the
    // build; once it stops the work, the event or build fails with the
    // interruption recorded as a raised error. The merge work that the
    // shapes of the file may use together grows with the bytes the reader
    // reports read (EventSink::bytes_read, viewport_fill_budget).
    ViewportSceneBuilder(const Settings& settings, ErrorHandler& error, InterruptCheck* interrupt = nullptr)
        : settings_(settings), error_(error), interrupt_(interrupt) {}
    ViewportSceneBuilder(const ViewportSceneBuilder&) = delete;
    ViewportSceneBuilder& operator=(const ViewportSceneBuilder&) = delete;
    ~ViewportSceneBuilder() override;

    bool set_units(const layout::Rational& scale) override;
    uint64_t begin_cell(const std::string& name) override;
    bool add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                  const layout::detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override;
    bool add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                    const layout::detail::LayoutRepetition& repetition,
                    const std::shared_ptr<Properties>& properties, uint64_t position) override;
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width, bool width_scales,
                  uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                  const layout::detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override;
    bool add_label(uint64_t cell, Layer layer, const std::vector<Point>& points, const std::string& text,
                   uint32_t anchor, double rotation, double magnification, bool x_reflection,
                   const layout::detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                   uint64_t position) override;
    bool add_placement(layout::detail::PlacementEvent& placement) override;
    void set_cell_properties(uint64_t cell, std::shared_ptr<Properties>& properties) override;
    void finish(const std::unordered_map<std::string, std::string>& renames) override;
    // Whether the placements of all cells, reached or not, form a cycle.
    bool has_reference_cycle() override;

    // The scene of the cells reachable from the top cell (the requested one,
    // else the unplaced real cell of smallest name); empty after an error,
    // or when the file holds no cell. Without `in_memory` the geometry stays
    // staged: the scene holds cells, ranges, bounds, layers, placements and
    // labels, and a sidecar writer reads the geometry from this builder.
    std::shared_ptr<ViewportScene> build(const std::shared_ptr<Technology>& technology,
                                         const std::optional<std::string>& top_cell, bool in_memory = true);

    // Fills the outlines that waited for the whole file (a build does it
    // otherwise), in file order, within the budget of all the bytes read;
    // each one filled replaces its staged outline (and the helper's copy).
    // Once only; false after an error.
    bool fill_deferred();

    // Bytes that the tables of an in-memory build would take, what a load
    // of the file holds of the same shapes (their coordinates and the
    // record of each), and the largest fill of an outline that needed the
    // merge, from the staged counts of every cell.
    struct MemoryEstimate {
        uint64_t scene = 0;
        uint64_t load = 0;
        uint64_t largest_fill = 0;
    };
    MemoryEstimate memory_estimate() const;

    // What a sidecar writer reads after a build without `in_memory`: each
    // scene cell's staged geometry in order (false when the staging data
    // cannot be read back or `consume` fails) and the layer index of a key.
    template <typename Consume>
    bool read_staged_cell(uint64_t scene_cell, Consume&& consume) {
        return scene_cell < output_cells_.size() &&
               read_runs(cells_[output_cells_[scene_cell]].runs, StagedConsumer(consume));
    }
    uint64_t layer_index(const Layer& key) const;
    // Per scene cell: layer runs in staging order.
    uint64_t staged_layer_runs(uint64_t scene_cell) const {
        return scene_cell < output_cells_.size() ? cells_[output_cells_[scene_cell]].layer_runs : 0;
    }

private:
    // An anonymous temporary file that staged records are appended to.
    struct StagingFile {
        FILE* file = nullptr;
        uint64_t written = 0;
    };
    // Consecutive records of one cell in one file.
    struct StagedRun {
        uint64_t file = 0;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t count = 0;
    };
    using StagedConsumer = CallRef<bool(const StagedGeometry&)>;
    struct LabelEntry {
        Layer layer;
        ViewportLabel label;
    };
    struct Entry {
        ViewportPlacement placement;
        // The placed cell: a helper's index, else resolved by name.
        uint64_t child = viewport_no_index;
        std::string child_name;
        std::vector<ViewportCoordinate> offsets;
    };
    struct Cell {
        // The name as the file gives it (placements refer to cells by it)
        // and the name the scene shows, made distinct by a suffix.
        std::string name;
        std::string unique_name;
        // Made for a repeated shape or label; never a top cell.
        bool helper = false;
        std::vector<LabelEntry> labels;
        std::vector<Entry> entries;
        // Staged geometry and what the scene needs to know of it.
        std::vector<StagedRun> runs;
        uint64_t geometry_count = 0;
        // Entries of the staged geometry, an implicit rectangle counting its
        // four corners: coordinates, mesh vertices, triangles and edges.
        std::array<uint64_t, 4> entry_totals{};
        uint64_t layer_runs = 0;
        Layer last_layer;
        std::vector<Layer> distinct_layers;  // first-seen order
        std::array<int64_t, 4> bounds{};
    };

    // True, with the interruption recorded, once `interrupt_` stops the
    // work: polled per record, or asked now between steps.
    enum class Ask { poll, now };
    bool interrupted(Ask ask = Ask::poll);
    bool scale(int64_t value, int64_t& out, const char* context);
    bool scale_point(const Point& p, Point& out, const char* context);
    bool cell_exists(uint64_t cell);
    // A helper cell: "_ZELPHANE_VIEWPORT_<n>" for a shape, with "LABEL_"
    // before the number for a label; one counter numbers both kinds.
    uint64_t make_helper(bool label);
    // The placement's origin (x, y in file units, scaled) and the elements
    // of the repetition.
    bool expand_repetition(int64_t x, int64_t y, const layout::detail::LayoutRepetition& repetition, Entry& entry);
    // Stages the item in `cell`, or in a new helper cell that `cell` places
    // with the repetition.
    bool add_geometry(uint64_t cell, ViewportGeometryItem& item, const layout::detail::LayoutRepetition& repetition);
    // Meshes the item and appends it to the cell's staged geometry. An
    // outline that needs the even-odd merge is staged as its outline and
    // filled by fill_deferred; a repeat of its point list (moved, on the
    // same layer) places a helper that holds a copy of that record instead.
    bool stage(uint64_t cell, ViewportGeometryItem& item);
    // Whether the ring repeats a deferred outline: if so, `cell` places the
    // helper holding that outline (made now if need be) where the ring lies.
    bool place_repeat(uint64_t cell, const Layer& layer, uint32_t source_type, const Contour& ring,
                      uint64_t trailing_value, bool& placed);
    // Counts the merged mesh in the scratch tables towards largest_fill_.
    void note_fill();
    // The bytes the merged meshes may keep: what a load holds of the shapes
    // staged so far, and a floor beside.
    void keep_fills_within_load();
    // Lets go of the scratch tables, the record buffer and the merge's
    // workspace once a large fill has grown them: kept, they would add to
    // the next fill's own.
    void trim_scratch();
    // The staged record in buffer_, from the scratch mesh tables (or, with
    // `fan` or `implicit`, without them); its size.
    uint64_t encode_record(const Layer& layer, uint32_t source_type, bool implicit, int fan, uint64_t code,
                           const std::array<int64_t, 4>& bounds, const Contour& ring, uint64_t trailing_value);
    // Appends the `size` bytes of buffer_ to the staging files.
    bool write_staged(uint64_t size, uint64_t& file, uint64_t& start);
    // Counts the record written at (file, start) to `cell`.
    void add_staged(uint64_t cell, uint64_t file, uint64_t start, uint64_t size, const Layer& layer,
                    const std::array<int64_t, 4>& bounds, const std::array<uint64_t, 4>& entries);
    // `size` bytes of a staging file from `offset`, once flush_staging has
    // written them out; unreadable records the failure and returns false.
    bool read_staged(uint64_t file, uint64_t offset, void* out, uint64_t size) const;
    bool flush_staging();
    bool unreadable();
    bool read_runs(const std::vector<StagedRun>& runs, StagedConsumer consume);
    // The cell an entry places, or viewport_no_index.
    uint64_t resolve(const Entry& entry) const;
    void add_layer(const Layer& layer);

    Settings settings_;
    ErrorHandler& error_;
    InterruptCheck* interrupt_ = nullptr;
    layout::Rational scale_;
    layout::IntegerScale integer_scale_;
    double scale_value_ = 1.0;
    bool units_set_ = false;
    std::vector<Cell> cells_;
    // File name -> first cell of that name; scene name -> cell (every name
    // handed out, helper names included); file name -> last suffix used.
    std::unordered_map<std::string, size_t> source_names_;
    std::unordered_map<std::string, size_t> unique_names_;
    std::unordered_map<std::string, size_t> duplicate_counts_;
    uint64_t helper_count_ = 0;
    std::set<Layer> layers_;
    Layer last_added_layer_;
    // The layer keys in scene layer order, once built.
    std::vector<Layer> layer_keys_;
    std::vector<StagingFile> staging_;
    // Builder cell behind each scene cell.
    std::vector<uint64_t> output_cells_;
    // Reused between shapes.
    std::vector<ViewportMeshVertex> scratch_vertices_;
    std::vector<ViewportTriangle> scratch_triangles_;
    std::vector<ViewportEdge> scratch_edges_;
    ViewportMeshWorkspace mesh_workspace_;
    // Bytes of the largest mesh made by the merge, and what a load of the
    // file holds of the shapes staged (MemoryEstimate::load).
    uint64_t largest_fill_ = 0;
    uint64_t load_bytes_ = 0;
    // Shared by the shapes in the order the reader delivers them, on its
    // one thread: the same file fills the same shapes every time.
    ViewportFillBudget fill_budget_;
    // What the reader had read by the last shape (EventSink::bytes_read).
    uint64_t bytes_seen_ = 0;
    // Outlines staged as outlines until fill_deferred, in file order, found
    // by a hash of their point lists relative to their first points.
    struct DeferredFill {
        uint64_t cell = 0;
        uint64_t file = 0;
        uint64_t start = 0;
        // The helper cell holding a copy of the record, for the repeats.
        uint64_t helper = viewport_no_index;
    };
    std::vector<DeferredFill> deferred_;
    std::unordered_multimap<uint64_t, uint64_t> deferred_keys_;
    // Staged outlines replaced by their fills: (file << 32 | start) of the
    // outline's record -> file and start of the fill's. Starts lie below the
    // size limit of a staging file.
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> replaced_;
    std::vector<uint8_t> buffer_;
};

}  // namespace zelk
