/*
 * Runs a layout file through the ordinary reader with a sink that keeps nothing but a running sum
 * of repetition copies. Areas, circles and paths all go to one counting function, while labels and
 * placements are accepted uncounted. A refusal by the sink ends the read, so the function at the
 * end of the file tells a reached limit from a failed read by the sink's flag and not by the
 * reader's result alone.
 */
#include "layout/ExpansionCount.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/LayoutLoading.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Properties.hpp"

namespace zelk::layout {

namespace {

// Takes every event and keeps only the count; refuses the first element that
// brings the count to the limit, which ends the read there.
class ExpansionCounter : public detail::EventSink {
public:
    ExpansionCounter(const std::unordered_set<Layer>& layers, uint64_t limit) : layers_(layers), limit_(limit) {}

    bool set_units(const Rational&) override { return true; }
    // Cells are numbered from 0 in order of arrival, so a number is valid exactly while it is
    // below `cells_`.
    uint64_t begin_cell(const std::string&) override { return cells_++; }
    bool add_area(uint64_t cell, bool, Layer layer, std::vector<Point>&, const detail::LayoutRepetition& repetition,
                  const std::shared_ptr<Properties>&, uint64_t) override {
        return count(cell, layer, repetition);
    }
    bool add_circle(uint64_t cell, Layer layer, Point, int64_t, const detail::LayoutRepetition& repetition,
                    const std::shared_ptr<Properties>&, uint64_t) override {
        return count(cell, layer, repetition);
    }
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>&, int64_t, bool, uint32_t, int64_t, int64_t,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>&, uint64_t) override {
        return count(cell, layer, repetition);
    }
    bool add_label(uint64_t, Layer, const std::vector<Point>&, const std::string&, uint32_t, double, double, bool,
                   const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return true;
    }
    bool add_placement(detail::PlacementEvent&) override { return true; }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_reference_cycle() override { return false; }

    bool reached = false;

private:
    // As the import builder counts: single elements do not count, an element
    // outside any cell ends the read.
    bool count(uint64_t cell, const Layer& layer, const detail::LayoutRepetition& repetition) {
        if (cell >= cells_) return false;
        if (repetition.kind == detail::LayoutRepetition::single || (!layers_.empty() && !layers_.contains(layer)))
            return true;
        // An explicit list holds one offset per copy; otherwise the copies form a grid. The
        // columns are widened before the multiplication, so the product is formed in 64 bits.
        const uint64_t copies = repetition.kind == detail::LayoutRepetition::explicit_offsets
                                    ? repetition.offsets.size()
                                    : uint64_t{repetition.columns} * repetition.rows;
        // Capping each repetition keeps the sum below twice the limit. With a limit of 100 and a
        // total of 90, a repetition of 5000 adds 100 and the total of 190 counts as reached.
        total_ += std::min(copies, limit_);
        reached = total_ >= limit_;
        return !reached;
    }

    // Only referenced: the caller's set must outlive the counter.
    const std::unordered_set<Layer>& layers_;
    const uint64_t limit_;
    uint64_t cells_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

bool count_repetition_expansions(const std::filesystem::path& path, const std::unordered_set<Layer>& layers,
                                 uint64_t limit, const Settings& settings, bool& reached,
                                 InterruptCheck* interrupt) {
    ExpansionCounter counter(layers, limit);
    std::shared_ptr<Properties> library_properties;
    ErrorHandler error;
    const bool read = read_layout(path, counter, library_properties, settings, error, interrupt);
    reached = counter.reached;
    // Reaching the limit makes the read itself end early, so it has to be accepted here as an
    // answer too.
    return read || reached;
}

}  // namespace zelk::layout
