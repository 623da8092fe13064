#pragma once
#include <cstdint>
#include <map>
#include <string_view>

namespace zelk::layout {

// A GDSII record as messages name it: code, data type and the offset of its
// first header byte.
struct GdsiiRecordRef {
    uint8_t record_type = 0;
    uint8_t data_type = 0;
    uint64_t position = 0;

    friend bool operator==(const GdsiiRecordRef&, const GdsiiRecordRef&) = default;
};

// Tolerated defects of one GDSII read, one entry per distinct note text, so
// that a file repeating a defect a million times yields one counted note.
class GdsiiRecoveryNotes {
public:
    struct Note {
        GdsiiRecordRef first_record;
        std::string_view first_where;
        uint64_t count = 0;
    };

    // Byte-wise order of unsigned bytes; a text sorts before the longer texts
    // it begins.
    struct ByteOrder {
        bool operator()(std::string_view a, std::string_view b) const noexcept;
    };
    using Map = std::map<std::string_view, Note, ByteOrder>;

    // Counts one occurrence; the first one also keeps its record and
    // where-text. Both texts are views of constants that outlive the table.
    void add(const GdsiiRecordRef& record, std::string_view where, std::string_view note);

    const Map& entries() const noexcept { return notes_; }
    bool empty() const noexcept { return notes_.empty(); }

private:
    Map notes_;
};

}  // namespace zelk::layout
