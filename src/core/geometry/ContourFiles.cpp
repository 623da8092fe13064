#include "geometry/ContourFiles.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <istream>

#include <nlohmann/json.hpp>

#include "files/MemoryInput.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/CpuFeatures.hpp"
#include "geometry/Transform.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

JsonTree points_to_json(const Contour& points) {
    JsonTree result = nlohmann::json::array();
    result.get_ref<nlohmann::json::array_t&>().reserve(2 * points.size());
    for (const Point& p : points) {
        json_append(result, p[0]);
        json_append(result, p[1]);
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

namespace {

constexpr uint64_t short_bias[7] = {0,
                                    qlf_encoding::varint_bias[0],
                                    qlf_encoding::varint_bias[1],
                                    qlf_encoding::varint_bias[2],
                                    qlf_encoding::varint_bias[3],
                                    qlf_encoding::varint_bias[4],
                                    qlf_encoding::varint_bias[5]};

// Bytes after the first of the varint starting at the word's low byte (0 to 8).
inline unsigned extra_bytes_at(uint64_t word) {
    return static_cast<unsigned>(std::countl_zero(((static_cast<uint32_t>(~word) & 0xFFu) << 24) | 0x800000u));
}

// A varint of at most 6 bytes after the first, at a known byte of a
// little-endian word: its value and the test that a word holds a varint of
// the same length there, without branches.
struct VarintShape {
    VarintShape(unsigned extra, unsigned byte_shift)
        : shift(byte_shift),
          low_bits(7 - extra),
          low_mask((uint64_t{1} << (7 - extra)) - 1),
          rest_mask((uint64_t{1} << (8 * extra)) - 1),
          bias(short_bias[extra]),
          prefix_mask(uint64_t{(0xFF00u >> (extra + 1)) & 0xFFu} << byte_shift),
          prefix(uint64_t{(0xFF00u >> extra) & (0xFF00u >> (extra + 1)) & 0xFFu} << byte_shift),
          value_bits((low_mask | (rest_mask << 8)) << byte_shift) {}

    uint64_t value(uint64_t word) const {
        const uint64_t at = word >> shift;
        return (at & low_mask) + (((at >> 8) & rest_mask) << low_bits) + bias;
    }

    unsigned shift;
    unsigned low_bits;
    uint64_t low_mask;
    uint64_t rest_mask;
    uint64_t bias;
    // The leading ones and the zero of the first byte that give the length.
    uint64_t prefix_mask;
    uint64_t prefix;
    // The value's bits in the word, low to high, for a bit gather.
    uint64_t value_bits;
};

// PEXT, written out so that the code around it needs no target of its own;
// run only where cpu_has_fast_bit_gather() said so.
inline uint64_t gather_bits(uint64_t word, uint64_t mask) {
#if defined(__x86_64__)
    uint64_t result;
    asm("pextq %2, %1, %0" : "=r"(result) : "r"(word), "rm"(mask));
    return result;
#else
    uint64_t result = 0;
    for (uint64_t bit = 1; mask != 0; mask &= mask - 1, bit <<= 1)
        if (word & mask & -mask) result |= bit;
    return result;
#endif
}

struct Unsnapped {
    int64_t operator()(int64_t value) const noexcept { return value; }
    bool moved() const noexcept { return false; }
};

// Points stored on the reader's grid, as they mostly are, need only the
// test that they are multiples. A point moved by snapping may land on its
// neighbour: the flag says so.
[[gnu::noinline, gnu::cold]] int64_t snap_off_grid(const GridSnapper& snap, int64_t value, bool* moved) noexcept {
    *moved = true;
    return snap(value);
}

struct SnappedUnlessMultiple {
    GridSnapper snap;
    bool* moved_flag;
    int64_t operator()(int64_t value) const noexcept {
        return snap.multiple(value) ? value : snap_off_grid(snap, value, moved_flag);
    }
    bool moved() const noexcept { return *moved_flag; }
};

// Decodes `n` points into `out`, the worst case of each readable at `in`;
// sets `still` at a step of zero, where a point repeats the one before it
// (a first point at the origin counts too, which costs only a search for
// repeats that finds none).
// With `gather`, a varint's value bits come out of the word in one bit
// gather, for the processors that have a fast one.
template <bool gather, typename Snap>
[[gnu::always_inline]] inline void decode_points_to(const unsigned char*& in_pointer, Point* out, uint64_t n,
                                                     uint64_t& x_sum, uint64_t& y_sum, bool& still,
                                                     const Snap& given_snap) {
    // A copy, which the points stored cannot alias: its fields stay in registers.
    const Snap snap = given_snap;
    const unsigned char* in = in_pointer;
    uint64_t x = x_sum, y = y_sum;
    bool stood = still;
    for (uint64_t k = 0; k < n;) {
        uint64_t word = qlf_encoding::load_le64(in);
        const unsigned extra_x = extra_bytes_at(word);
        const unsigned shift_y = (8 * extra_x + 8) & 63;
        const unsigned extra_y = extra_bytes_at(word >> shift_y);
        if (extra_x + extra_y > 6) {
            const auto dx = static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
            const auto dy = static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
            x += dx;
            y += dy;
            stood |= (dx | dy) == 0;
            out[k++] = {snap(static_cast<int64_t>(x)), snap(static_cast<int64_t>(y))};
            continue;
        }
        // A run of points whose two varints keep their lengths: the
        // masks are set once, the next point's address does not wait
        // for this one's decoding, and the run ends on a branch that
        // prediction takes past.
        const VarintShape shape_x(extra_x, 0), shape_y(extra_y, shift_y);
        const uint64_t prefix_mask = shape_x.prefix_mask | shape_y.prefix_mask;
        const uint64_t prefix = shape_x.prefix | shape_y.prefix;
        const unsigned length = extra_x + extra_y + 2;
        do {
            uint64_t value_x, value_y;
            if constexpr (gather) {
                value_x = gather_bits(word, shape_x.value_bits) + shape_x.bias;
                value_y = gather_bits(word, shape_y.value_bits) + shape_y.bias;
            } else {
                value_x = shape_x.value(word);
                value_y = shape_y.value(word);
            }
            const auto dx = static_cast<uint64_t>(qlf_encoding::signed_varint_value(value_x));
            const auto dy = static_cast<uint64_t>(qlf_encoding::signed_varint_value(value_y));
            x += dx;
            y += dy;
            stood |= (dx | dy) == 0;
            out[k++] = {snap(static_cast<int64_t>(x)), snap(static_cast<int64_t>(y))};
            in += length;
            if (k == n) break;
            word = qlf_encoding::load_le64(in);
        } while ((word & prefix_mask) == prefix);
    }
    in_pointer = in;
    x_sum = x;
    y_sum = y;
    still = stood;
}

template <typename Snap>
void decode_points_portable(const unsigned char*& in, Point* out, uint64_t n, uint64_t& x, uint64_t& y,
                            bool& still, const Snap& snap) {
    decode_points_to<false>(in, out, n, x, y, still, snap);
}

template <typename Snap>
void decode_points_gathering(const unsigned char*& in, Point* out, uint64_t n, uint64_t& x, uint64_t& y,
                             bool& still, const Snap& snap) {
    decode_points_to<true>(in, out, n, x, y, still, snap);
}

// Chosen once per contour: a call per block of points.
template <typename Snap>
using DecodePoints = void (*)(const unsigned char*&, Point*, uint64_t, uint64_t&, uint64_t&, bool&, const Snap&);

std::atomic<bool> portable_decoder_only{false};

template <typename Snap>
DecodePoints<Snap> points_decoder() {
    if (portable_decoder_only.load(std::memory_order_relaxed) || !cpu_has_fast_bit_gather())
        return &decode_points_portable<Snap>;
    return &decode_points_gathering<Snap>;
}

// `clean` comes out true when the points are known free of repeated
// neighbours, the last differing from the first: long lists decoded in
// place, where no step was zero and no point moved onto the grid.
template <typename Snap>
Contour decode_points(AbstractQlfStream& stream, const Snap& given_snap, bool& clean) {
    clean = false;
    // A copy, which the points stored cannot alias: its fields stay in registers.
    const Snap snap = given_snap;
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
    // Decoded in place while the memory holds whole points' worst case (two
    // varints of 9 bytes): no state to test per coordinate. A point's two
    // varints mostly fit one 8-byte load. Points gather in a block, which
    // keeps the vector's fields out of the loop. Only points that snapping
    // moved, or a step of zero, can repeat a neighbour.
    if (MemoryInputBuffer* memory = stream.memory_input(); memory && !stream.stream->fail()) {
        const unsigned char* in = memory->next();
        const unsigned char* const end = in + memory->available();
        // Contours of a few points, most shapes of a layout, cost more to set
        // runs up for than the runs save.
        if (count < 16) {
            for (; i < count && end - in >= 18; ++i) {
                x += static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
                y += static_cast<uint64_t>(qlf_encoding::signed_varint_value(qlf_encoding::decode_varint(in)));
                points.push_back({snap(static_cast<int64_t>(x)), snap(static_cast<int64_t>(y))});
            }
        } else {
            constexpr uint64_t block_size = 64;
            Point block[block_size];
            const DecodePoints<Snap> decode = points_decoder<Snap>();
            bool still = false;
            while (i < count) {
                const uint64_t room = static_cast<uint64_t>(end - in) / 18;
                const uint64_t n = std::min({count - i, block_size, room});
                if (n == 0) break;
                // The input is read once, front to back: the lines a few
                // blocks on start loading while this block decodes.
                for (unsigned line = 0; line < 4; ++line) __builtin_prefetch(in + 1024 + 64 * line);
                decode(in, block, n, x, y, still, snap);
                points.insert(points.end(), block, block + n);
                i += n;
            }
            clean = i == count && !still && !snap.moved() && points.back() != points.front();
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
        points.push_back({snap(static_cast<int64_t>(x)), snap(static_cast<int64_t>(y))});
    }
    return points;
}

}  // namespace

void use_portable_point_decoder(bool portable) { portable_decoder_only.store(portable, std::memory_order_relaxed); }

Contour read_points(AbstractQlfStream& stream) {
    bool clean;
    return decode_points(stream, Unsnapped{}, clean);
}

Contour read_points(AbstractQlfStream& stream, const GridSnapper& snap, bool& clean) {
    bool moved = false;
    return decode_points(stream, SnappedUnlessMultiple{snap, &moved}, clean);
}

}  // namespace zelk
