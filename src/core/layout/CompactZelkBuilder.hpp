#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/Component.hpp"
#include "geometry/Contour.hpp"
#include "geometry/Layer.hpp"
#include "layout/CoordinateScaling.hpp"
#include "layout/EventSink.hpp"
#include "layout/LayoutImportRecords.hpp"
#include "layout/LayoutShapes.hpp"
#include "layout/Rational.hpp"
#include "layout/SpillFiles.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

namespace zelk {
class Technology;
}

namespace zelk::layout {

// One cell of the file being read. `name` is the name as read; the component
// carries `unique_name`, which no other cell of the import has.
struct CellRecord {
    std::string name;
    std::string unique_name;
    std::shared_ptr<Component> component;
    // Indices into the builder's `placements`, in event order.
    std::vector<size_t> placement_indices;
    // The cell's compaction groups by key, and in creation order.
    std::map<std::string, size_t> group_index_by_key;
    std::vector<size_t> group_indices;
    // Group of the previous compacted item, for runs of equal items; only
    // trusted while below the number of groups.
    size_t last_group = SIZE_MAX;
    // Cells placed by references made as their placements arrived (see
    // add_placement), each once.
    std::vector<size_t> placed_cells;
    // The names (indices into the builder's placement names) of cells not
    // read yet that references made as their placements arrived place, each
    // once. Those references hold the component the first cell of that name
    // takes when it is read; build_components moves them to the first cell
    // of the final name where that is another, or drops them when there is
    // none.
    std::vector<uint32_t> forward_names;
};

// The cells a load returns, by index: every cell, or those the cell-name
// filter names with everything they place.
class CellSelection {
public:
    bool contains(uint64_t cell) const noexcept { return cell < taken_.size() && taken_[cell]; }
    // True when the cell was not taken before.
    bool insert(uint64_t cell) {
        if (cell >= taken_.size()) taken_.resize(cell + 1, false);
        if (taken_[cell]) return false;
        taken_[cell] = true;
        return true;
    }
    void take_all(uint64_t count) { taken_.assign(count, true); }

private:
    std::vector<bool> taken_;
};

// Where a grouped area instance went: its group, its origin and the box of its
// snapped vertices, in database units.
struct GroupedArea {
    uint64_t group = 0;
    Point origin{0, 0};
    Point low{0, 0};
    Point high{0, 0};
    bool valid = false;
};

// Shape lattices of one cell waiting to become composite cells, by lattice
// shape (columns, rows, spacing_x, spacing_y).
struct CompositeCollection {
    struct Entry {
        uint64_t group;
        int64_t x;
        int64_t y;
    };
    using Shape = std::tuple<uint32_t, uint32_t, int64_t, int64_t>;
    std::map<Shape, std::vector<Entry>> entries;
    uint64_t count = 0;
};

// Reader sink that builds the components of one layout file. Cells, kept
// placements and names live in flat tables addressed by index; single
// placements become references on arrival (those of cells not read yet get
// their cell in build_components), the others in build_components, once
// every cell is known.
// Errors go to the caller's handler (the first one is kept); tolerated defects
// become notes.
//
// Where the members are defined:
//   CompactZelkBuilder.cpp  construction, scale, cell properties, names, cycles
//   CellRecords.cpp         begin_cell, unique names, find_placed_cell
//   CoordinateScaling.cpp   the exact conversions behind scale_coordinate
//   LayoutRepetitions.cpp   lattice offsets, element expansion, placement positions
//   AreaEvents.cpp, CircleEvents.cpp, PathEvents.cpp, LabelEvents.cpp, PlacementEvents.cpp
//   ComponentBuilding.cpp   build_components
//   LatticeCompaction.cpp   in-memory compaction of the groups
//   CompositeCells.cpp      composite cells for arrays of shapes
//   SpilledCompaction.cpp   compaction of groups whose origins went to a file
class CompactZelkBuilder final : public detail::EventSink {
public:
    // The filters are borrowed and must outlive the builder; empty ones keep
    // everything. `detect_cycles` makes build_components warn about placement
    // cycles. `settings` is the grid and tolerance the shapes are snapped and
    // recognised with. `compact` gathers repeated placements and shapes into
    // arrays; their origins beyond `origin_budget_bytes` go to spill files in
    // `temp_dir` (anonymous temporary files when it is empty).
    CompactZelkBuilder(std::shared_ptr<Technology> technology, const std::unordered_set<Layer>* layer_filter,
                       const std::vector<std::string>* cell_name_filter, bool compact, bool detect_cycles,
                       ErrorHandler* errors, std::string temp_dir, const Settings& settings);
    ~CompactZelkBuilder() override;
    CompactZelkBuilder(const CompactZelkBuilder&) = delete;
    CompactZelkBuilder& operator=(const CompactZelkBuilder&) = delete;

    bool set_units(const Rational& scale) override;
    uint64_t begin_cell(const std::string& name) override;
    bool add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override;
    bool add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                    const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                    uint64_t position) override;
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width, bool width_scales,
                  uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override;
    bool add_label(uint64_t cell, Layer layer, const std::vector<Point>& points, const std::string& text,
                   uint32_t anchor, double rotation, double magnification, bool x_reflection,
                   const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                   uint64_t position) override;
    bool add_placement(detail::PlacementEvent& placement) override;
    void set_cell_properties(uint64_t cell, std::shared_ptr<Properties>& properties) override;
    void finish(const std::unordered_map<std::string, std::string>& renames) override;
    bool has_reference_cycle() override;

    // File value to database units: one multiplication on the integer fast
    // path, exact scaling otherwise.
    bool scale_coordinate(int64_t value, int64_t& out, std::string_view context);
    // Offset of lattice instance (i, j) in file units; refused (with an error)
    // unless it is a whole number of file units in the 64-bit range.
    bool lattice_offset(const detail::LayoutRepetition& repetition, uint32_t i, uint32_t j, Point& out);
    // Calls `copy` with the element's points moved to each instance of a
    // repetition (kind 1 or 2), in instance order, stopping at the first
    // false. `corners_only` limits a lattice to its four corner instances.
    // `after_first`, when given, runs after a full lattice's first instance
    // and may take the others on itself (setting its flag); false is an error.
    bool expand_repetition(const std::vector<Point>& points, const detail::LayoutRepetition& repetition,
                           bool corners_only, const std::function<bool(std::vector<Point>&)>& copy,
                           const std::function<bool(bool&)>& after_first = {});
    // For a lattice of whole file-unit steps whose every instance of `points`
    // scales by the integer fast path: its steps in database units (0 for an
    // axis of one instance) and the scaled offsets of its four corner
    // instances, between which every instance lies. False otherwise.
    bool scaled_lattice_steps(const std::vector<Point>& points, const detail::LayoutRepetition& repetition,
                              Point& column_step, Point& row_step, std::array<Point, 4>& corners) const;
    // Database-unit position of instance (i, j), or of entry `index` of the
    // explicit offsets, rounded once after scaling.
    bool placement_coordinate(const Point& origin, const detail::LayoutRepetition& repetition, uint32_t source_kind,
                              uint32_t i, uint32_t j, uint64_t index, Point& out);
    bool placement_coordinate(const PlacementRecord& p, uint32_t i, uint32_t j, uint64_t index, Point& out) {
        return placement_coordinate(p.origin, repetition_of(p), p.source_kind, i, j, index, out);
    }
    bool placement_coordinate(const detail::PlacementEvent& p, uint32_t i, uint32_t j, uint64_t index, Point& out) {
        return placement_coordinate(p.origin, p.repetition, p.source_kind, i, j, index, out);
    }
    // The component of the first cell called `name` when it is selected;
    // otherwise an empty pointer and a note.
    std::shared_ptr<Component> find_placed_cell(const std::string& name, const CellSelection& selected);
    // Whether the placements among the given cells (all cells when null) form
    // a cycle.
    bool placements_form_cycle(const CellSelection* selected) const;

    // Stores one origin of group `g`, in memory while the budget lasts and
    // in the spill file from then on.
    bool add_origin(uint64_t g, int64_t x, int64_t y);
    // Stores the origins of a lattice but its first: one by one while they
    // fit the budget, otherwise (spilling from then on) as the lattice.
    bool add_origin_lattice(const OriginLattice& lattice);
    // Puts a shape into the cell's group of equal shapes (made when missing)
    // and stores its origin.
    bool add_shape_origin(uint64_t cell, ShapeKey&& key, Point origin);
    // Turns the groups of the given cells into references, composite cells
    // and single items. False with an error recorded.
    bool finish_compaction(const CellSelection& selected);
    bool finish_spilled_compaction(const CellSelection& selected);
    // One origin that no lattice covers: a single reference or structure.
    bool emit_leftover_origin(uint64_t cell, uint64_t group, const std::shared_ptr<Component>& placed, int64_t x,
                              int64_t y);
    void add_group_reference(uint64_t cell, const PlacementKey& key, const std::shared_ptr<Component>& placed,
                             const Lattice& lattice);
    bool add_composite_lattice(uint64_t cell, uint64_t group, const Lattice& lattice,
                               CompositeCollection& collection);
    bool flush_composite_lattices(uint64_t cell, CompositeCollection& collection);
    bool build_composite_cell(uint64_t cell, const CompositeCollection::Shape& shape,
                              std::vector<CompositeCollection::Entry>& entries);
    // The group whose origins group `g` joined when names were resolved.
    uint64_t representative(uint64_t g) const { return group_representative.empty() ? g : group_representative[g]; }

    const std::string& name_of(const PlacementRecord& p) const { return placement_names[p.name]; }
    const detail::LayoutRepetition& repetition_of(const PlacementRecord& p) const {
        static const detail::LayoutRepetition single;
        return p.repetition == PlacementRecord::single ? single : placement_repetitions[p.repetition];
    }

    // Database units per file unit, and its integer fast path: values v with
    // |v| <= integer_scale_limit scale exactly to v * integer_scale (0: off).
    Rational exact_scale;
    int64_t integer_scale = 0;
    int64_t integer_scale_limit = 0;
    std::shared_ptr<Technology> technology;
    const std::unordered_set<Layer>* layer_filter;
    const std::vector<std::string>* cell_name_filter;
    bool compaction_enabled;
    bool detect_cycles;
    ErrorHandler* errors;
    std::string temp_dir;
    Settings settings;
    std::vector<CellRecord> cells;
    // The cells build_components handed out; the others let go of their
    // references when the builder goes.
    CellSelection received;
    std::vector<PlacementRecord> placements;
    // Names of placed cells, each once, and their indices.
    std::vector<std::string> placement_names;
    // By placement name index: the component place_at_once made for the name
    // before its cell was read (null: none).
    std::vector<const Component*> forward_placeholders;
    std::unordered_map<std::string, uint32_t> placement_name_indices;
    // Repetitions of the kept placements that have one.
    std::vector<detail::LayoutRepetition> placement_repetitions;
    // Indices into `placements` of those with a repetition, in event order.
    std::vector<size_t> repeated_placements;
    // Explicit offsets kept with the placements, all cells together.
    uint64_t kept_offsets = 0;
    // Whether a shape or label event carried properties, which the readers
    // share among items until `finish` gives each its own.
    bool items_have_properties = false;
    // The name as read maps to the first cell of that name.
    std::unordered_map<std::string, size_t> cell_index_by_name;
    // Every name given out: a cell's unique name maps to its index, a
    // composite cell's name to no_cell.
    std::unordered_map<std::string, size_t> cell_index_by_unique_name;
    static constexpr size_t no_cell = SIZE_MAX;
    // Last duplicate number used per name as read, for names that repeat.
    std::unordered_map<std::string, size_t> duplicate_counts;
    std::vector<CompactionGroup> groups;
    // Origins ever added per group, buffered or spilled.
    std::vector<uint64_t> group_origin_counts;
    // Composite cells by the signature of their content.
    std::unordered_map<std::string, std::shared_ptr<Component>> composite_cells;
    uint64_t buffered_origin_bytes = 0;
    // Bytes of origins held in memory before they go to the spill file (1 MiB;
    // tests lower it to reach the file path with small inputs).
    uint64_t origin_budget_bytes = uint64_t{1} << 20;
    SpillFile spill_file;
    uint64_t spill_record_count = 0;
    // Origin lattices kept whole once spilling; group_origin_counts counts
    // their origins, the spill file does not hold them.
    std::vector<OriginLattice> origin_lattices;
    // Group each group joined when names were resolved; empty: itself.
    std::vector<uint64_t> group_representative;
    // Without compaction: once the shapes that element repetitions expand to
    // reach this count (0: never), the builder stops taking events and sets
    // `compaction_wanted`, so that the caller can read the file again with
    // compaction. A few hundred bytes of repetitions can stand for millions
    // of shapes.
    uint64_t compaction_expansion_limit = 0;
    // Set for a reader whose cell names are final as read (GDSII: no finish
    // renames them): single placements of cells read before then become
    // references at once rather than kept records. Without it (OASIS) they
    // do too, and finish moves those whose cell is no longer the first of
    // its final name to the cell that is.
    bool names_final = false;
    uint64_t repetition_expansions = 0;
    bool compaction_wanted = false;

private:
    void merge_renamed_groups();
    // Moves the buffered origins to a new spill file, where every later one goes.
    bool start_spilling();
    // A name no cell of the import has yet, recorded for cell `index`.
    std::string make_unique_name(const std::string& name, size_t index);
    bool cell_exists(uint64_t cell);
    // Counts the instances of an element repetition toward
    // compaction_expansion_limit; false once it is reached.
    bool expansion_allowed(const detail::LayoutRepetition& repetition);
    // Components made for the names that placements met before any cell of
    // that name was read: the first cell begun under the name takes its
    // component, so that the references made meanwhile place it already.
    std::unordered_map<std::string, std::shared_ptr<Component>> forward_components;
    // The one of them place_at_once used last, by placement name index
    // (UINT32_MAX: none).
    std::shared_ptr<Component> last_forward;
    uint32_t last_forward_name = UINT32_MAX;
    // By placement name index: one more than the index of the cell whose
    // forward_names holds it last.
    std::vector<size_t> forward_named_by;
    // The cell place_at_once found last and the name it found it by
    // (SIZE_MAX: none).
    std::string last_found_name;
    size_t last_found_cell = SIZE_MAX;
    // By placed cell: one more than the index of the cell whose placed_cells
    // list holds it last, so that each list holds a cell once.
    std::vector<size_t> placed_by;
    // The profiles of the paths read, shared between them.
    SharedPathProfiles path_profiles;
    // The index of `name` in placement_names, added when new.
    uint32_t placement_name_index(std::string& name);
    // A single placement turned into its reference at once instead of a kept
    // record; false when it waits.
    bool place_at_once(CellRecord& cell, detail::PlacementEvent& placement);
    // Appends a shape read into the cell. A layer's list starts with room
    // for a few: cells of layout files mostly hold several shapes per layer,
    // which would otherwise regrow the list two or three times.
    // Consecutive shapes mostly share cell and layer: the list found last is
    // kept (map entries stay put while a cell is read; begin_cell forgets it).
    void add_structure(uint64_t cell, const Layer& layer, std::shared_ptr<Structure>&& structure) {
        if (!last_list || last_list_cell != cell || !(last_list_layer == layer)) {
            last_list = &cells[cell].component->structures[layer];
            last_list_cell = cell;
            last_list_layer = layer;
        }
        auto& list = *last_list;
        if (list.capacity() == 0) list.reserve(4);
        list.push_back(std::move(structure));
    }
    std::vector<std::shared_ptr<Structure>>* last_list = nullptr;
    uint64_t last_list_cell = 0;
    Layer last_list_layer;
    bool keeps_layer(const Layer& layer) const { return layer_filter->empty() || layer_filter->contains(layer); }
    bool add_area_instance(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                           const std::shared_ptr<Properties>& properties, GroupedArea* grouped = nullptr);
    // An outline that encloses no area, as polygons of the ground it covers.
    bool add_wound_region(uint64_t cell, Layer layer, const std::vector<Point>& contour,
                          const std::shared_ptr<Properties>& properties);
    // Whether `moved` scales by the integer fast path, every vertex.
    bool scales_directly(const std::vector<Point>& moved) const;
    // A compacted instance of a repeated area moved by whole grid steps from
    // the first instance (`first`, whose first vertex was `first_point`):
    // only its origin is new. False when the shortcut does not apply, which
    // leaves the instance to add_area_instance; `ok` is add_origin's result.
    bool add_translated_area(uint64_t cell, const GroupedArea& first, const Point& first_point,
                             const std::vector<Point>& moved, bool& ok);
    bool add_path_instance(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width,
                           bool width_scales, uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                           const std::shared_ptr<Properties>& properties, bool repeated);
    bool add_circle_instance(uint64_t cell, Layer layer, Point center, int64_t radius,
                             const std::shared_ptr<Properties>& properties);
};

// A new reference to `target` in the parent's component, from a kept
// placement: its transform and a copy of its properties, at the given
// database-unit origin with the given repetition.
void add_placement_reference(const PlacementRecord& placement, Component& parent, std::shared_ptr<Component> target,
                             int64_t x, int64_t y, uint32_t columns, uint32_t rows, int64_t spacing_x,
                             int64_t spacing_y);

// The components of the selected cells (all cells when the cell-name filter
// is empty; otherwise the named cells and everything they place), keyed by
// unique name, with the kept placements turned into references. An empty map
// with an error in the builder's handler when a placement cannot be built.
std::unordered_map<std::string, std::shared_ptr<Component>> build_components(CompactZelkBuilder& builder);

}  // namespace zelk::layout
