/*
 * Supplies the sink's default handling of decoded areas, passed on to add_area as single
 * occurrences, and collects notes until flush_notes reports them.
 */
#include "layout/EventSink.hpp"

namespace zelk::layout::detail {

EventSink::~EventSink() = default;

bool EventSink::add_decoded_area(uint64_t cell, Layer layer, std::vector<Point>& points, const AreaSummary&,
                                 const std::shared_ptr<Properties>& properties, uint64_t position) {
    // The summary and its factor are dropped here, so a sink that raises area_point_scale must
    // override this method.
    static const LayoutRepetition single;
    return add_area(cell, false, layer, points, single, properties, position);
}

void EventSink::add_note(std::string text) {
    if (note_set.find(text) != note_set.end()) return;
    note_set.insert(text);
    notes.push_back(std::move(text));
}

void EventSink::flush_notes(ErrorHandler& error) const {
    // The notes stay stored, so a second call would repeat the warning.
    if (notes.empty() || error.level >= ErrorHandler::error_level) return;
    std::string joined;
    for (size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) joined.append("; ");
        joined.append(notes[i]);
    }
    error.warning(std::move(joined));
}

}  // namespace zelk::layout::detail
