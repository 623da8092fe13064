/*
 * Undoes changes made to routes during matching and provides the interruption poll and note
 * joining. A replaced route is put back by editing its reference list, a rebuilt one through the
 * context's callback.
 */
#include "matching/SpliceContext.hpp"

#include "component/Component.hpp"
#include "component/Reference.hpp"

namespace zelk {

void revert_entry(SpliceEntry& entry) {
    if (!entry.replacement) return;
    Component& route = *entry.component;
    AddressSet placed;
    // Addresses are gathered first and removed in one call, so the list is not altered while it is
    // being walked.
    for (const auto& reference : route.references)
        if (reference && reference->component == entry.replacement) placed.insert(reference.get());
    route.remove_references(placed);
    if (entry.original_reference) route.references.push_back(entry.original_reference);
    // Cleared last, since the search above compares against it; a second call then returns at
    // once.
    entry.replacement.reset();
}

void revert_all(std::vector<SpliceEntry>& entries, const SpliceContext& context) {
    for (SpliceEntry& entry : entries) {
        if (entry.replacement) {
            revert_entry(entry);
        } else if (entry.rebuilt) {
            if (context.restore) context.restore(entry.route_index);
            entry.rebuilt = false;
        }
    }
}

bool check_interrupted(const SpliceContext& context, ErrorHandler& error) {
    // An empty callback counts as not interrupted.
    if (!context.interrupted || !context.interrupted()) return false;
    if (!error.has_error()) error.error("Path-length matching was interrupted by its caller.");
    return true;
}

std::string join_notes(const std::vector<std::string>& notes) {
    std::string text;
    for (size_t i = 0; i < notes.size(); ++i) {
        if (i) text += "; ";
        text += notes[i];
    }
    return text;
}

}  // namespace zelk
