/*
 * Reads stored scene data field by field, writes it through a hashing buffer, and decides whether
 * a single fixed-size record makes sense. The read methods test the bytes left before touching
 * memory and then advance one shared position, so the order of calls is the file layout. On the
 * writing side the word and string methods funnel into write_bytes, which fills the buffer and
 * feeds whichever accumulators are enabled. The two record decoders run a RecordReader over a
 * fixed span and demand that it ends exactly at the end.
 */
#include "viewport/ViewportSidecarFormat.hpp"

#include <cmath>
#include <limits>

namespace zelk {

using namespace sidecar;

bool RecordReader::skip(uint64_t n) noexcept {
    if (left() < n) return false;
    position += n;
    return true;
}

bool RecordReader::read_u64(uint64_t& out) noexcept {
    if (left() < 8) return false;
    out = load_u64(data + position);
    position += 8;
    return true;
}

bool RecordReader::read_u32(uint32_t& out) noexcept {
    if (left() < 4) return false;
    out = load_u32(data + position);
    position += 4;
    return true;
}

bool RecordReader::read_u16(uint16_t& out) noexcept {
    if (left() < 2) return false;
    out = load_u16(data + position);
    position += 2;
    return true;
}

bool RecordReader::read_u8(uint8_t& out) noexcept {
    if (left() < 1) return false;
    out = data[position++];
    return true;
}

// Both words go to locals first, so a failed read leaves out untouched, though the position may
// have moved past the first word.
bool RecordReader::read_pair(std::array<int64_t, 2>& out) noexcept {
    uint64_t a, b;
    if (!read_u64(a) || !read_u64(b)) return false;
    out = {static_cast<int64_t>(a), static_cast<int64_t>(b)};
    return true;
}

bool RecordReader::read_box(std::array<int64_t, 4>& out) noexcept {
    for (int64_t& v : out) {
        uint64_t word;
        if (!read_u64(word)) return false;
        v = static_cast<int64_t>(word);
    }
    return true;
}

// The value is stored before the test: for NaN or infinity the call returns false with out
// overwritten and the position 8 bytes further.
bool RecordReader::read_finite(double& out) noexcept {
    uint64_t word;
    if (!read_u64(word)) return false;
    out = std::bit_cast<double>(word);
    return std::isfinite(out);
}

bool RecordReader::read_finite_pair(std::array<double, 2>& out) noexcept {
    return read_finite(out[0]) && read_finite(out[1]);
}

bool RecordReader::read_string(std::string& out) {
    uint64_t length;
    if (!read_u64(length)) return false;
    // The length is checked before assign, so a corrupt one cannot cause a huge allocation or a
    // read past the section.
    if (static_cast<int64_t>(length) < 0 || length > left()) return false;
    out.assign(reinterpret_cast<const char*>(data + position), static_cast<size_t>(length));
    position += length;
    return true;
}

bool RecordReader::read_count(uint64_t& count, uint64_t minimum) noexcept {
    if (!read_u64(count)) return false;
    // Dividing avoids the overflow that count * minimum could hit. With 303 bytes left and a
    // minimum of 152, a count of 1 passes and 2 fails. The minimum must not be zero.
    return left() / minimum >= count;
}

bool SidecarWriter::flush() {
    if (!buffer_.empty()) {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }
    // The stream state is returned even when the buffer was empty, so an earlier failure still
    // shows here.
    return static_cast<bool>(out_);
}

bool SidecarWriter::write_bytes(const void* data, uint64_t n) {
    constexpr size_t block = 1 << 16;
    if (static_cast<int64_t>(n) < 0) return false;
    if (n == 0) return true;
    if (buffer_.capacity() < block) buffer_.reserve(block);
    // A block larger than the buffer satisfies this condition too, so older buffered bytes reach
    // the stream before the direct write below and the order is kept.
    if (buffer_.size() + n > block && !flush()) return false;
    if (n > block) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!out_) return false;
    } else {
        const char* bytes = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + n);
    }
    // Hashing follows acceptance of the bytes, in call order, so how they were split into calls or
    // blocks does not change the result.
    if (header.enabled) header.hash = viewport_fnv1a(data, n, header.hash);
    if (chunk.enabled) chunk.hash = viewport_fnv1a(data, n, chunk.hash);
    return true;
}

bool SidecarWriter::write_u16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return write_bytes(bytes, 2);
}

bool SidecarWriter::write_u32(uint32_t value) {
    uint8_t bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
    return write_bytes(bytes, 4);
}

bool SidecarWriter::write_u64(uint64_t value) {
    uint8_t bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
    return write_bytes(bytes, 8);
}

bool SidecarWriter::write_string(const std::string& text) {
    return write_u64(text.size()) && write_bytes(text.data(), text.size());
}

bool SidecarWriter::write_box(const std::array<int64_t, 4>& box) {
    for (int64_t v : box)
        if (!write_i64(v)) return false;
    return true;
}

bool decode_stored_geometry(const uint8_t* bytes, ViewportGeometry& record, uint32_t& flags) {
    record.cell = load_u64(bytes);
    record.layer = load_u64(bytes + 8);
    record.source_type = load_u32(bytes + 16);
    flags = load_u32(bytes + 20);
    if (record.source_type > 3) return false;
    // The first 24 bytes are already loaded. The reader takes the other 120: a 32-byte box, two
    // words and nine more words.
    RecordReader reader{bytes, 144, 24};
    uint64_t first_coordinate, count_or_code;
    uint64_t words[9];
    if (!reader.read_box(record.bounds) || !reader.read_u64(first_coordinate) || !reader.read_u64(count_or_code))
        return false;
    for (uint64_t& word : words)
        if (!reader.read_u64(word)) return false;
    if (!reader.at_end()) return false;
    record.implicit = (flags & 1u) != 0;
    // One stored word serves two purposes. For an implicit rectangle it is the packed corner code
    // and the coordinate count is fixed at 4; otherwise it is the count itself and the code
    // becomes 0.
    record.coordinate_range = {first_coordinate, record.implicit ? 4 : count_or_code};
    record.packed_corner_code = record.implicit ? count_or_code : 0;
    record.ring_range = {words[0], words[1]};
    record.mesh_vertex_range = {words[2], words[3]};
    record.triangle_range = {words[4], words[5]};
    record.edge_range = {words[6], words[7]};
    record.trailing_value = words[8];
    return true;
}

bool decode_stored_placement(const uint8_t* bytes, ViewportPlacement& record) {
    record.parent = load_u64(bytes);
    record.child = load_u64(bytes + 8);
    RecordReader reader{bytes, 160, 16};
    uint64_t reflection;
    uint32_t explicit_flag, reserved;
    // The chain follows the stored field order, so moving a term shifts what the later ones read.
    // A failure part way leaves record partly filled.
    if (!reader.read_pair(record.origin) || !reader.read_finite(record.rotation) ||
        !reader.read_finite(record.magnification) || !reader.read_u64(reflection) || reflection > 1 ||
        !reader.read_u32(record.columns) || !reader.read_u32(record.rows) || !reader.read_pair(record.spacing) ||
        !reader.read_u32(explicit_flag) || explicit_flag > 1 || !reader.read_u32(reserved) || reserved != 0 ||
        !reader.read_finite_pair(record.base_point) || !reader.read_finite_pair(record.column_vector) ||
        !reader.read_finite_pair(record.row_vector) || !reader.read_u64(record.first_explicit_offset) ||
        !reader.read_u64(record.explicit_offset_count) || !reader.read_u64(record.trailing_value) ||
        !reader.at_end())
        return false;
    record.x_reflection = reflection != 0;
    record.explicit_offsets = explicit_flag != 0;
    return true;
}

bool is_valid_rectangle_code(uint64_t code) {
    // Four ring corners take bits 0-7, four mesh corners bits 8-15, two triangles bits 16-27 and
    // four edges bits 28-43, so a higher bit set is an error.
    if (code >= (uint64_t{1} << 44)) return false;
    auto bits = [&](int at) { return static_cast<unsigned>((code >> at) & 3u); };
    // Corners are numbered round the box, so neighbours differ by 1 modulo 4: 3 and 0 are
    // adjacent, 0 and 2 are not.
    auto adjacent = [](unsigned a, unsigned b) { return ((a - b) & 3u) == 1 || ((b - a) & 3u) == 1; };
    unsigned ring[4], mesh[4];
    for (int k = 0; k < 4; ++k) {
        ring[k] = bits(2 * k);
        mesh[k] = bits(8 + 2 * k);
    }
    auto distinct = [](const unsigned* c) {
        unsigned seen = 0;
        for (int k = 0; k < 4; ++k) seen |= 1u << c[k];
        return seen == 15u;
    };
    if (!distinct(ring) || !distinct(mesh)) return false;
    for (int k = 0; k < 4; ++k)
        if (!adjacent(ring[k], ring[(k + 3) % 4])) return false;
    unsigned sets[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
        // Triangles name mesh vertices, not corners, hence the lookup through mesh. Fewer than
        // three bits set means a repeated vertex.
        for (int v = 0; v < 3; ++v) sets[t] |= 1u << mesh[bits(16 + 6 * t + 2 * v)];
        if (std::popcount(sets[t]) != 3) return false;
    }
    const unsigned shared = sets[0] & sets[1];
    // The triangles must share a diagonal: corners {0,1,2} and {0,2,3} share mask 0101, corners 0
    // and 2, and together cover the box.
    if (sets[0] == sets[1] || (shared != 0b0101u && shared != 0b1010u)) return false;
    unsigned sides = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned a = mesh[bits(28 + 4 * k)], b = mesh[bits(30 + 4 * k)];
        if (!adjacent(a, b)) return false;
        // A side is named by the corner it starts from going round, whatever the direction of the
        // edge: 3-0 and 0-3 both set bit 3. Four edges fill all four bits only if no side repeats.
        sides |= 1u << (b == ((a + 1) & 3u) ? a : b);
    }
    return sides == 15u;
}

}  // namespace zelk
