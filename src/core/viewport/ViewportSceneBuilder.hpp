#pragma once
// The event sink through which the layout readers deliver a GDSII or OASIS
// file to the viewport: one builder cell per cell of the file, repeated
// elements and labels in synthetic helper cells, and the scene of the cells
// reachable from the top cell.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "layout/EventSink.hpp"
#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

class Technology;

class ViewportSceneBuilder final : public layout::detail::EventSink {
public:
    ViewportSceneBuilder(const Settings& settings, ErrorHandler& error) : settings_(settings), error_(error) {}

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
    bool has_reference_cycle() override { return false; }

    // The scene of the cells reachable from the top cell (the requested one,
    // else the unplaced real cell of smallest name); empty after an error,
    // or when the file holds no cell.
    std::shared_ptr<ViewportScene> build(const std::shared_ptr<Technology>& technology,
                                         const std::optional<std::string>& top_cell);

private:
    struct Item {
        Layer layer;
        uint32_t source_type = 0;
        bool circle = false;
        Polygon polygon;
        uint64_t position = 0;
    };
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
        std::string name;
        bool synthetic = false;
        std::vector<Item> items;
        std::vector<LabelEntry> labels;
        std::vector<Entry> entries;
    };

    bool scale(int64_t value, int64_t& out, const char* context);
    bool scale_point(const Point& p, Point& out, const char* context);
    bool cell_exists(uint64_t cell);
    // The repetition as the placement's elements, origin in database units.
    bool place(const layout::detail::LayoutRepetition& repetition, const Point& origin, Entry& entry);
    // The cell that receives an element: `cell` itself, or a new helper cell
    // placed by `cell` with the element's repetition.
    bool target_cell(uint64_t cell, const layout::detail::LayoutRepetition& repetition, uint64_t position,
                     uint64_t& out);
    bool add_item(uint64_t cell, Item item);
    uint64_t resolve(const Entry& entry, const std::unordered_map<std::string, uint64_t>& names) const;

    Settings settings_;
    ErrorHandler& error_;
    layout::Rational scale_;
    double scale_value_ = 1.0;
    bool units_set_ = false;
    std::vector<Cell> cells_;
    std::vector<Layer> layers_;
};

}  // namespace zelk
