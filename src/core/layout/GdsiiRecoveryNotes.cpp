/*
 * Counts tolerated defects by note text and keeps the record and where-text of the first
 * occurrence.
 */
#include "layout/GdsiiRecoveryNotes.hpp"

#include <algorithm>
#include <cstring>

namespace zelk::layout {

bool GdsiiRecoveryNotes::ByteOrder::operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t common = std::min(a.size(), b.size());
    // An empty view may hold a null pointer, which memcmp must not be given.
    if (common > 0) {
        const int c = std::memcmp(a.data(), b.data(), common);
        if (c != 0) return c < 0;
    }
    return a.size() < b.size();
}

void GdsiiRecoveryNotes::add(const GdsiiRecordRef& record, std::string_view where, std::string_view note) {
    Note& entry = notes_[note];
    // operator[] creates a missing entry with count 0, which marks the first occurrence.
    if (entry.count++ == 0) {
        entry.first_record = record;
        entry.first_where = where;
    }
}

}  // namespace zelk::layout
