#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <limits>
#include <string_view>

namespace zelk {

class AbstractQlfStream;

// The encodings themselves, inline for the writers of long point lists.
namespace qlf_encoding {

// bias[n - 1] is the smallest value of the form with n bytes after the first
// (n = 1 to 7); bias[7] is the first value that needs the 9-byte form.
inline constexpr uint64_t varint_bias[8] = {
    0x80ull,           0x4080ull,           0x204080ull,           0x10204080ull,
    0x810204080ull,    0x40810204080ull,    0x2040810204080ull,    0x102040810204080ull,
};

inline void put_le64(char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

// Encodes into `buffer` (at least 9 bytes) and returns the byte count.
inline int encode_varint(uint64_t value, char* buffer) {
    if (value < 0x80) {
        buffer[0] = static_cast<char>(value);
        return 1;
    }
    if (value >= varint_bias[7]) {
        buffer[0] = static_cast<char>(0xFF);
        put_le64(buffer + 1, value);
        return 9;
    }
    int n = 1;
    while (value >= varint_bias[n]) ++n;
    uint64_t d = value - varint_bias[n - 1];
    unsigned first = (0xFF00u >> n) & 0xFFu;
    first |= static_cast<unsigned>(d & ((1u << (7 - n)) - 1));
    buffer[0] = static_cast<char>(first);
    d >>= (7 - n);
    for (int i = 1; i <= n; ++i, d >>= 8) buffer[i] = static_cast<char>(d & 0xFF);
    return n + 1;
}

inline uint64_t signed_varint_code(int64_t value) {
    // INT64_MIN has no code of its own: it is written as INT64_MIN + 1.
    if (value == std::numeric_limits<int64_t>::min()) ++value;
    return value >= 0 ? static_cast<uint64_t>(value) << 1 : (static_cast<uint64_t>(-value) << 1) | 1u;
}

inline uint64_t get_le(const unsigned char* in, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// Bytes that follow the first byte of a varint (0 to 8).
inline int varint_extra_bytes(unsigned first) {
    if (first < 0x80) return 0;
    if (first == 0xFF) return 8;
    return std::countl_one(static_cast<unsigned char>(first));
}

// The value of a varint from its first byte and the value of the `extra`
// bytes after it, read little-endian.
inline uint64_t varint_combine(unsigned first, uint64_t rest, int extra) {
    if (extra == 0) return first;
    if (extra == 8) return rest;
    const uint64_t low = first & ((1u << (7 - extra)) - 1);
    return low + (rest << (7 - extra)) + varint_bias[extra - 1];
}

// The value of a varint from its first byte and the `extra` bytes after it.
inline uint64_t varint_value(unsigned first, const unsigned char* rest, int extra) {
    return varint_combine(first, get_le(rest, extra), extra);
}

// The 8 bytes at `in` as a little-endian word, in one load.
inline uint64_t load_le64(const unsigned char* in) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        return word;
    } else {
        return get_le(in, 8);
    }
}

// Decodes the varint at `in`, whose 9 bytes (the longest form) the caller
// knows are readable, and moves `in` past it. The extra bytes come in one
// load.
inline uint64_t decode_varint(const unsigned char*& in) {
    const unsigned first = in[0];
    const int extra = varint_extra_bytes(first);
    const unsigned char* rest_bytes = in + 1;
    in += extra + 1;
    if (extra == 0) return first;
    uint64_t rest = load_le64(rest_bytes);
    if (extra < 8) rest &= (uint64_t{1} << (8 * extra)) - 1;
    return varint_combine(first, rest, extra);
}

inline int64_t signed_varint_value(uint64_t code) {
    const auto magnitude = static_cast<int64_t>(code >> 1);
    return (code & 1u) ? -magnitude : magnitude;
}

}  // namespace qlf_encoding

// Encodings of the design-file format: little-endian, prefix
// varints (the count of leading one bits of the first byte gives the extra
// bytes). Writers never check the output state; the caller does.
void write_varint(std::ostream& out, uint64_t value);
void write_varint32(std::ostream& out, uint32_t value);
// 2v for v >= 0, 2|v| + 1 for v < 0. INT64_MIN has no code of its own and is
// written as the code of INT64_MIN + 1 (0xFF and eight 0xFF bytes), which
// reads back as INT64_MIN + 1.
void write_signed_varint(std::ostream& out, int64_t value);
// Byte count as a 32-bit varint (at most 0xFFFFFFFF; longer strings are cut),
// then the bytes.
void write_string(std::ostream& out, std::string_view bytes);
void write_f64(std::ostream& out, double value);
void write_u8(std::ostream& out, uint8_t value);
void write_u16(std::ostream& out, uint16_t value);
void write_u64(std::ostream& out, uint64_t value);
// What ostream::write does for a stream without a tied stream or unitbuf,
// without building its sentry: a record's few writes would otherwise pay
// for one each. Nothing is written to a stream that is not good (a bad one
// is failed too); a short write sets badbit.
void write_to_buffer(std::ostream& out, const char* data, size_t count);
// Varints gathered and written in one call per few hundred bytes: long runs
// of small values (point lists) would otherwise pay the stream's per-call
// cost for each one or two bytes. Writes what is left when it goes.
class VarintWriter {
public:
    explicit VarintWriter(std::ostream& out) noexcept : out_(out) {}
    VarintWriter(const VarintWriter&) = delete;
    VarintWriter& operator=(const VarintWriter&) = delete;
    // Flushes; a stream whose buffer throws is left bad instead.
    ~VarintWriter();
    void put(uint64_t value) {
        if (size_ > capacity - 9) flush();
        size_ += qlf_encoding::encode_varint(value, buffer_ + size_);
    }
    void put_signed(int64_t value) { put(qlf_encoding::signed_varint_code(value)); }
    void put_u8(uint8_t value) {
        if (size_ == capacity) flush();
        buffer_[size_++] = static_cast<char>(value);
    }
    void flush();

private:
    static constexpr int capacity = 512;
    std::ostream& out_;
    int size_ = 0;
    char buffer_[capacity];
};

// The unsigned 64-bit little-endian value of 8 bytes.
uint64_t decode_u64(const char* bytes);

// Readers take the input at the stream's position. On a failed or ended
// input they return 0 (and leave the input failed); callers check the state.
// The 9-byte form is accepted for any value.
uint64_t read_varint(AbstractQlfStream& stream);
int64_t read_signed_varint(AbstractQlfStream& stream);

}  // namespace zelk
