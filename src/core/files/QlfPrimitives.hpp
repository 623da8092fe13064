#pragma once
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace zelk {

class AbstractQlfStream;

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
// Varints gathered and written in one call per few hundred bytes: long runs
// of small values (point lists) would otherwise pay the stream's per-call
// cost for each one or two bytes. Writes what is left when it goes.
class VarintWriter {
public:
    explicit VarintWriter(std::ostream& out) noexcept : out_(out) {}
    VarintWriter(const VarintWriter&) = delete;
    VarintWriter& operator=(const VarintWriter&) = delete;
    ~VarintWriter() { flush(); }
    void put(uint64_t value);
    void put_signed(int64_t value);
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
