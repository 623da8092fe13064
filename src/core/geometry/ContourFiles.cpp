#include "geometry/ContourFiles.hpp"

#include <istream>

#include <nlohmann/json.hpp>

#include "files/MemoryInput.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"

namespace zelk {

nlohmann::json points_to_json(const Contour& points) {
    nlohmann::json result = nlohmann::json::array();
    result.get_ref<nlohmann::json::array_t&>().reserve(2 * points.size());
    for (const Point& p : points) {
        result.push_back(p[0]);
        result.push_back(p[1]);
    }
    return result;
}

void points_from_json(const nlohmann::json& value, Contour& points) {
    points.clear();
    if (!value.is_array() || value.empty()) return;
    if (value.front().is_array()) {
        points.reserve(value.size());
        for (const nlohmann::json& pair : value) points.push_back({json_int64(pair.at(0)), json_int64(pair.at(1))});
        return;
    }
    const size_t count = value.size() / 2;
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) points.push_back({json_int64(value[2 * i]), json_int64(value[2 * i + 1])});
}

void write_points(std::ostream& out, const Contour& points) {
    VarintWriter writer(out);
    write_points(writer, points);
}

void write_points(VarintWriter& writer, const Contour& points) {
    writer.put(points.size());
    // Differences wrap modulo 2^64, so any pair of coordinates round-trips.
    uint64_t x = 0, y = 0;
    for (const Point& p : points) {
        writer.put_signed(static_cast<int64_t>(static_cast<uint64_t>(p[0]) - x));
        writer.put_signed(static_cast<int64_t>(static_cast<uint64_t>(p[1]) - y));
        x = static_cast<uint64_t>(p[0]);
        y = static_cast<uint64_t>(p[1]);
    }
}

Contour read_points(AbstractQlfStream& stream) {
    Contour points;
    uint64_t count = read_varint(stream);
    if (!stream.good()) return points;
    // Each point takes at least two bytes.
    if (!stream.can_hold(count, 2)) {
        if (stream.stream) stream.stream->setstate(std::ios::failbit);
        return points;
    }
    points.reserve(count);
    uint64_t x = 0, y = 0;
    uint64_t i = 0;
    // Decoded in place while the memory holds a whole point's worst case
    // (two varints of 9 bytes): no state to test per coordinate.
    if (MemoryInputBuffer* memory = stream.memory_input(); memory && !stream.stream->fail()) {
        const unsigned char* in = memory->next();
        const unsigned char* const end = in + memory->available();
        for (; i < count && end - in >= 18; ++i) {
            x += static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
            y += static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
            points.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
        }
        memory->skip(static_cast<uint64_t>(in - memory->next()));
    }
    for (; i < count; ++i) {
        x += static_cast<uint64_t>(read_signed_varint(stream));
        y += static_cast<uint64_t>(read_signed_varint(stream));
        if (!stream.good()) {
            points.clear();
            return points;
        }
        points.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
    }
    return points;
}

}  // namespace zelk
