#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "object/ErrorHandler.hpp"

namespace zelk::layout {

class InputStream;
class OutputStream;

namespace detail {

// A message context in two pieces ("OASIS text position" and " x"), joined
// only when a message is built, so that hot field writes never allocate.
struct OasContext {
    std::string_view base;
    std::string_view suffix = {};
};

std::string join_context(OasContext context);

// One byte of a field that began at `start`; end of input there is
// "<context> at byte <start>: truncated input".
bool read_oas_byte(InputStream& stream, uint8_t& byte, ErrorHandler& error, OasContext context, uint64_t start);
bool read_oas_tagged_unsigned(InputStream& stream, unsigned k, uint8_t& tag, uint64_t& value, ErrorHandler& error,
                              OasContext context);
bool read_oas_signed(InputStream& stream, int64_t& value, ErrorHandler& error, OasContext context);
// The next byte without consuming it; count 0 at end of input.
bool peek_oas_byte(InputStream& stream, uint8_t& byte, uint64_t& count, ErrorHandler& error);
// One byte as read_exact reads it ("<context> at byte <n>: truncated input").
bool read_oas_exact_byte(InputStream& stream, uint8_t& byte, ErrorHandler& error, std::string_view context);

// Decodes a field at `bytes` (before `end`) of at most nine bytes, which
// carry at most 63 value bits and so cannot overflow, advancing `bytes`.
// False, with `bytes` unchanged, for anything longer or cut by `end`: the
// general path then reads the field and reports what is wrong with it.
inline bool decode_oas_short_field(const uint8_t*& bytes, const uint8_t* end, unsigned k, uint8_t& tag,
                                   uint64_t& value) {
    const auto available = static_cast<uint64_t>(end - bytes);
    if (available == 0) return false;
    const uint64_t bound = available < 9 ? available : 9;
    uint8_t byte = bytes[0];
    uint64_t result = static_cast<uint64_t>(byte & 0x7Fu) >> k;
    unsigned shift = 7 - k;
    uint64_t length = 1;
    while ((byte & 0x80u) && length < bound) {
        byte = bytes[length++];
        result |= static_cast<uint64_t>(byte & 0x7Fu) << shift;
        shift += 7;
    }
    if (byte & 0x80u) return false;
    tag = static_cast<uint8_t>(bytes[0] & ((1u << k) - 1u));
    value = result;
    bytes += length;
    return true;
}

// The bytes of an unsigned integer whose first byte carries `tag` in its k
// low bits; returns the end of what it wrote (at most 10 bytes).
inline uint8_t* encode_oas_tagged_unsigned(uint8_t* out, uint64_t value, unsigned k, uint8_t tag) {
    const unsigned first_bits = 7 - k;
    auto byte = static_cast<uint8_t>(((value & ((uint64_t{1} << first_bits) - 1)) << k) | (tag & ((1u << k) - 1u)));
    value >>= first_bits;
    while (value != 0) {
        *out++ = static_cast<uint8_t>(byte | 0x80u);
        byte = static_cast<uint8_t>(value & 0x7Fu);
        value >>= 7;
    }
    *out++ = byte;
    return out;
}

// write_all with a two-piece context.
bool write_oas_bytes(OutputStream& stream, const void* data, uint64_t size, ErrorHandler& error,
                     OasContext context);
bool write_oas_tagged_unsigned(OutputStream& stream, uint64_t value, unsigned k, uint8_t tag, ErrorHandler& error,
                               OasContext context);
bool write_oas_signed(OutputStream& stream, int64_t value, ErrorHandler& error, OasContext context);

}  // namespace detail
}  // namespace zelk::layout
