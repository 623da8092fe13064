#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

class InputStream;
class OutputStream;

// Bounds of the primitive readers.
inline constexpr uint64_t oas_max_integer_bytes = 1024;
inline constexpr uint64_t oas_max_read_string_bytes = 67108864;
inline constexpr uint64_t oas_max_total_string_bytes = 536870912;

// Reading. Every function returns false after recording the error; messages
// are "<context> at byte <n>: <text>" with the position where the field began,
// or a direct message built from the context alone.

// An unsigned integer whose first byte carries a tag in its k low bits
// (k = 0 to 4). Redundant zero groups are accepted up to 1024 bytes.
bool read_tagged_unsigned(InputStream& stream, unsigned k, uint8_t& tag, uint64_t& value, ErrorHandler& error,
                          std::string_view context);
bool read_unsigned(InputStream& stream, uint64_t& value, ErrorHandler& error, std::string_view context);
bool read_signed(InputStream& stream, int64_t& value, ErrorHandler& error, std::string_view context);
// A length (at most `max_length`) followed by that many bytes.
bool read_length_prefixed(InputStream& stream, std::vector<uint8_t>& bytes, uint64_t max_length,
                          ErrorHandler& error, std::string_view context);
// A real of any of the eight real types, exact.
bool read_real(InputStream& stream, Rational& value, ErrorHandler& error);
// The exact value of IEEE 754 bits: single (8, 23) or double (11, 52).
// Infinities and NaNs are refused with "OASIS real at byte <position>: ...".
bool ieee_bits_to_rational(uint64_t bits, unsigned exponent_width, unsigned fraction_width, Rational& value,
                           ErrorHandler& error, uint64_t position);

// Writing. Each field goes out with one write_all.
bool write_tagged_unsigned(OutputStream& stream, uint64_t value, unsigned k, uint8_t tag, ErrorHandler& error,
                           std::string_view context);
bool write_unsigned(OutputStream& stream, uint64_t value, ErrorHandler& error, std::string_view context);
bool write_signed(OutputStream& stream, int64_t value, ErrorHandler& error, std::string_view context);
// The value in real type 0 to 7, refused when the type cannot carry it exactly.
bool write_real(OutputStream& stream, const Rational& value, unsigned real_type, ErrorHandler& error);
// The IEEE 754 bits of an exactly representable value.
bool rational_to_ieee_bits(const Rational& value, unsigned exponent_width, unsigned fraction_width, uint64_t& bits,
                           ErrorHandler& error, uint64_t position);
bool fits_unsigned_64(const cpp_int& value);

}  // namespace zelk::layout
