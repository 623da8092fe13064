#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geometry/Vector.hpp"
#include "layout/GdsiiRecoveryNotes.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {
class Properties;
}

namespace zelk::layout {

class InputStream;
namespace detail {
class EventSink;
}

// The fixed-size part of the element being read: reset by assigning a fresh
// one, member by member, with no container to move.
struct GdsiiElementFields {
    enum Kind : uint8_t { none, boundary, path, sref, aref, text, node, textnode, box };

    // Wide members first and the flags together: the reset after every
    // element writes a few wide words rather than a padded block.
    GdsiiRecordRef start_record;
    uint64_t width = 0;
    int64_t begin_extension = 0;
    int64_t end_extension = 0;
    double magnification = 1.0;
    double rotation = 0.0;
    uint64_t pending_attribute = 0;
    uint32_t layer = 0;
    uint32_t type_number = 0;
    uint32_t path_type = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t presentation = 0;
    Kind kind = none;
    bool layer_set = false;
    bool type_set = false;
    bool width_not_negative = true;
    bool width_set = false;
    bool path_type_set = false;
    bool begin_extension_set = false;
    bool end_extension_set = false;
    bool points_seen = false;
    bool xy_run_closed = false;
    bool name_set = false;
    bool array_set = false;
    bool text_set = false;
    bool presentation_set = false;
    bool x_reflection = false;
    bool strans_set = false;
    bool mag_set = false;
    bool angle_set = false;
    bool attribute_pending = false;
};

// The element being read, between its start record and ENDEL. Every field is
// at its default while no element is open.
struct GdsiiElement : GdsiiElementFields {
    std::vector<Point> points;
    std::string referenced_name;
    std::string text_value;
    std::vector<std::pair<int64_t, std::string>> property_pairs;

    // Back to the defaults; the point and property vectors keep their capacity.
    void reset();
};

// Reads the first library of a GDSII stream and reports it element by element
// to the sink, coordinates in the file's database units. Geometry-bearing
// defects end the read with a positioned error; geometry-neutral ones become
// notes handed to the sink at the end of the library. On success the library
// properties are replaced by a new, empty set. `grid` (database units per
// grid step) is only compared with the file's unit.
bool read_gdsii(InputStream& input, const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                detail::EventSink& sink, ErrorHandler& error, int64_t grid);

// The payload as text without one NUL byte at its very end.
std::string gdsii_string(const uint8_t* data, size_t size);
std::string gdsii_string(const std::vector<uint8_t>& payload);

// The standard name of a record code; codes above 59 as "0x" and lowercase hex.
std::string gdsii_record_name(uint8_t record_type);

// "<file>: <NAME> record at byte <offset>[ in <where>]: <what>".
std::string format_gdsii_message(std::string_view file_name, const GdsiiRecordRef& record, std::string_view where,
                                 std::string_view what);

// Records format_gdsii_message as the error unless one is recorded already.
void report_gdsii_error(ErrorHandler& error, std::string_view file_name, const GdsiiRecordRef& record,
                        std::string_view where, std::string_view what);

// The element's property pairs as "S_GDS_PROPERTY" lists, last value of each
// attribute first; null without pairs.
std::shared_ptr<Properties> gdsii_element_properties(const GdsiiElement& element);

}  // namespace zelk::layout
