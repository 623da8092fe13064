#pragma once
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace zelk {

class AbstractQlfStream;

// Encodings of the design-file format: little-endian, prefix varints
// (the count of leading one bits of the first byte gives the extra bytes).
void write_varint(std::ostream& out, uint64_t value);
void write_varint32(std::ostream& out, uint32_t value);
void write_signed_varint(std::ostream& out, int64_t value);
void write_string(std::ostream& out, std::string_view bytes);
void write_f64(std::ostream& out, double value);
void write_u8(std::ostream& out, uint8_t value);

// Readers take the input at the stream's position. On a failed or ended
// input they return 0 (and leave the input failed); callers check the state.
uint64_t read_varint(AbstractQlfStream& stream);
int64_t read_signed_varint(AbstractQlfStream& stream);

}  // namespace zelk
