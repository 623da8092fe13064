#pragma once
// Hand-built OASIS record bodies and a reader whose events are recorded.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layout/EventSink.hpp"
#include "layout/OasReaderState.hpp"
#include "layout_support.hpp"
#include "object/Properties.hpp"
#include "object/Settings.hpp"

namespace zelk::layout::oas_geometry_test {

inline constexpr uint64_t two_62 = uint64_t{1} << 62;
inline constexpr uint64_t two_63 = uint64_t{1} << 63;
inline constexpr int64_t int64_max = INT64_MAX;
inline constexpr int64_t int64_min = INT64_MIN;
// -2^63 and -(2^63 + 1) as field values.
inline constexpr __int128 minus_2_63 = -(static_cast<__int128>(1) << 63);

// The bytes of one record after its id.
struct Bytes {
    std::vector<uint8_t> data;

    Bytes& byte(uint8_t b) {
        data.push_back(b);
        return *this;
    }
    // An unsigned integer of up to 128 bits, seven bits a byte.
    Bytes& wide(unsigned __int128 v) {
        do {
            uint8_t b = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
            if (v) b |= 0x80;
            data.push_back(b);
        } while (v);
        return *this;
    }
    Bytes& u(uint64_t v) { return wide(v); }
    // Sign in the low bit; magnitudes up to 2^63.
    Bytes& s(int64_t v) {
        const unsigned __int128 magnitude = v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
        return wide(magnitude << 1 | (v < 0 ? 1 : 0));
    }
    // A g-delta in its two-integer form; magnitudes below 2^64.
    Bytes& g(__int128 x, __int128 y) {
        const unsigned __int128 mx = x < 0 ? -x : x;
        const unsigned __int128 my = y < 0 ? -y : y;
        wide(mx << 2 | (x < 0 ? 2 : 0) | 1);
        return wide(my << 1 | (y < 0 ? 1 : 0));
    }
    // A g-delta in its one-integer form: direction 0 to 7 and magnitude.
    Bytes& g_dir(unsigned direction, uint64_t magnitude) {
        return wide(static_cast<unsigned __int128>(magnitude) << 4 | direction << 1);
    }
    // A point list of type 4 (g-deltas).
    Bytes& points(const std::vector<std::pair<int64_t, int64_t>>& deltas) {
        byte(4).u(deltas.size());
        for (auto [x, y] : deltas) g(x, y);
        return *this;
    }
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
};

inline std::vector<Point> pts(std::vector<std::pair<int64_t, int64_t>> list) {
    std::vector<Point> result;
    for (auto [x, y] : list) result.push_back(Point{{x, y}});
    return result;
}

struct AreaEvent {
    uint64_t cell;
    bool is_box;
    Layer layer;
    std::vector<Point> points;
    detail::LayoutRepetition repetition;
    std::shared_ptr<Properties> properties;
    uint64_t position;
};
struct PathEvent {
    uint64_t cell;
    Layer layer;
    std::vector<Point> points;
    int64_t width;
    bool width_scales;
    uint32_t path_type;
    int64_t begin_extension, end_extension;
    detail::LayoutRepetition repetition;
    uint64_t position;
};
struct CircleEvent {
    uint64_t cell;
    Layer layer;
    Point center;
    int64_t radius;
    detail::LayoutRepetition repetition;
    uint64_t position;
};

// Keeps the geometry events; may refuse them with a message of its own.
class GeometrySink : public detail::EventSink {
public:
    explicit GeometrySink(ErrorHandler& error) : error_(error) {}

    bool set_units(const Rational&) override { return true; }
    uint64_t begin_cell(const std::string&) override { return 0; }
    bool add_area(uint64_t cell, bool is_box, Layer layer, std::vector<Point>& points,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>& properties,
                  uint64_t position) override {
        areas.push_back({cell, is_box, layer, std::move(points), repetition, properties, position});
        return result();
    }
    bool add_circle(uint64_t cell, Layer layer, Point center, int64_t radius,
                    const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                    uint64_t position) override {
        circles.push_back({cell, layer, center, radius, repetition, position});
        return result();
    }
    bool add_path(uint64_t cell, Layer layer, const std::vector<Point>& points, int64_t width, bool width_scales,
                  uint32_t path_type, int64_t begin_extension, int64_t end_extension,
                  const detail::LayoutRepetition& repetition, const std::shared_ptr<Properties>&,
                  uint64_t position) override {
        paths.push_back({cell, layer, points, width, width_scales, path_type, begin_extension, end_extension,
                         repetition, position});
        return result();
    }
    bool add_label(uint64_t, Layer, const std::vector<Point>&, const std::string&, uint32_t, double, double, bool,
                   const detail::LayoutRepetition&, const std::shared_ptr<Properties>&, uint64_t) override {
        return false;
    }
    bool add_placement(detail::PlacementEvent&) override { return false; }
    void set_cell_properties(uint64_t, std::shared_ptr<Properties>&) override {}
    void finish(const std::unordered_map<std::string, std::string>&) override {}
    bool has_reference_cycle() override { return false; }

    size_t events() const { return areas.size() + paths.size() + circles.size(); }

    bool refuse = false;
    std::string refusal_message;
    std::vector<AreaEvent> areas;
    std::vector<PathEvent> paths;
    std::vector<CircleEvent> circles;

private:
    bool result() {
        if (refuse && !refusal_message.empty()) error_.error(refusal_message);
        return !refuse;
    }
    ErrorHandler& error_;
};

inline const std::string source = "t.oas";
inline constexpr uint64_t record_position = 1234;
inline constexpr uint64_t cell_handle = 7;

// "t.oas: <RECORD> record <id> at byte 1234: <detail>"
inline std::string record_message(uint64_t id, const std::string& detail) {
    return source + ": " + std::string(oas_record_name(id)) + " record " + std::to_string(id) + " at byte " +
           std::to_string(record_position) + ": " + detail;
}

// A reader inside a cell with absolute xy-mode, as after a CELL record.
struct GeometryReader {
    ErrorHandler error;
    GeometrySink sink{error};
    ByteSource file{{}};
    std::shared_ptr<Properties> library;
    OasReader reader{file, source, library, sink, error, Settings{}.grid};
    // Bytes of the last record body left unread.
    uint64_t unread = 0;

    GeometryReader() {
        reader.in_cell = true;
        reader.current_cell = cell_handle;
        reader.xy_mode.set(true);
    }

    // Reads one record body of the given id and leaves it pending.
    bool record(uint64_t id, const Bytes& body) {
        ByteSource input(body.data);
        const OasRecordContext context{id, record_position, false, record_position, 0};
        bool ok = false;
        switch (id) {
            case 20: ok = reader.parse_rectangle(input, context); break;
            case 21: ok = reader.parse_polygon(input, context); break;
            case 22: ok = reader.parse_path(input, context); break;
            case 23:
            case 24:
            case 25: ok = reader.parse_trapezoid(input, context); break;
            case 26: ok = reader.parse_ctrapezoid(input, context); break;
            case 27: ok = reader.parse_circle(input, context); break;
        }
        unread = body.data.size() - input.position;
        return ok;
    }
    // Reads one record and hands it to the sink at once.
    bool emit(uint64_t id, const Bytes& body) { return record(id, body) && reader.flush_pending(); }
};

}  // namespace zelk::layout::oas_geometry_test
