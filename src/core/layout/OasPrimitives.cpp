/*
 * Encodes and decodes the scalar fields of an OASIS stream: integers in 7-bit groups,
 * sign-and-magnitude integers, exact reals and length-prefixed strings. Integer reads try the
 * bytes already buffered first and fall back to a byte-by-byte path, which does the error
 * reporting and names the position where the field began. Writes build a field in a small local
 * buffer and meet in write_oas_bytes, which keeps bytes_written in step with the output. Reals
 * pass through Rational in both directions, so nothing is rounded: a value that its real type
 * cannot carry is refused. The OasReader and OasWriter methods add size limits, character checks
 * and table offsets on top of these primitives.
 */
#include "layout/OasPrimitives.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>

#include "layout/LayoutStream.hpp"
#include "layout/OasInput.hpp"
#include "layout/OasPrimitivesDetail.hpp"
#include "layout/OasReaderState.hpp"
#include "layout/OasWriterState.hpp"

namespace zelk::layout {

namespace detail {

// Reserving the joined length first keeps this to one allocation at most. It belongs on error
// paths only, since successful fields pass the two pieces around unjoined.
std::string join_context(OasContext context) {
    std::string text;
    text.reserve(context.base.size() + context.suffix.size());
    text.append(context.base);
    text.append(context.suffix);
    return text;
}

// Two outcomes end in false: read_some fails and is passed on as it is, or it succeeds with a
// count of zero, which is end of input. The second is reported at `start`, the first byte of the
// whole field, not at the byte that was missing.
bool read_oas_byte(InputStream& stream, uint8_t& byte, ErrorHandler& error, OasContext context, uint64_t start) {
    uint64_t count = 0;
    if (!stream.read_some(&byte, 1, count, error)) return false;
    if (count == 0) {
        report_error(error, start, join_context(context), "truncated input");
        return false;
    }
    return true;
}

namespace {

// A short field straight from the window; anything else (or bytes waiting
// in the lookahead) takes the general path, which sees the stream untouched.
inline bool decode_from_window(InputStream& stream, unsigned k, uint8_t& tag, uint64_t& value) {
    // Works on a copy of the input's cursor. If the short decoder declines, nothing has been
    // consumed and `tag` and `value` are unchanged, so the caller can restart the same field on
    // the general path.
    OasBufferedInput* input = oas_buffered(stream);
    if (input == nullptr || !input->direct()) return false;
    const uint8_t* bytes = input->next;
    if (!decode_oas_short_field(bytes, input->limit, k, tag, value)) return false;
    // The copy has moved past the field, so the difference is its length: a three-byte integer
    // takes 3. Consumption goes through take rather than by setting `next` here.
    input->take(static_cast<uint64_t>(bytes - input->next));
    return true;
}

}  // namespace

bool peek_oas_byte(InputStream& stream, uint8_t& byte, uint64_t& count, ErrorHandler& error) {
    OasBufferedInput* input = oas_buffered(stream);
    if (input == nullptr || !input->direct()) return stream.peek(&byte, 1, count, error);
    count = 0;
    // After a successful fill, an empty window can only mean the end of the input. That is
    // reported as true with count 0, so callers must test the count before they use the byte.
    if (!input->fill(error)) return false;
    if (input->next == input->limit) return true;
    byte = *input->next;
    count = 1;
    return true;
}

bool read_oas_exact_byte(InputStream& stream, uint8_t& byte, ErrorHandler& error, std::string_view context) {
    OasBufferedInput* input = oas_buffered(stream);
    // Only a window that already holds a byte is served here. An empty one goes to read_exact,
    // which deals with refilling and with the message for a missing byte.
    if (input != nullptr && input->direct() && input->next != input->limit) {
        byte = *input->next;
        input->take(1);
        return true;
    }
    return stream.read_exact(&byte, 1, error, context);
}

// The first byte gives k tag bits and 7 - k value bits, and each later byte gives 7 more, lowest
// group first, while the high bit is set. With k = 0, the bytes 0xAC 0x02 give 44 + (2 << 7) =
// 300. With k = 1, 0x85 0x01 give tag 1 and 2 + (1 << 6) = 66. On failure `tag` and `value` may
// hold a partial result, so use them only after true.
bool read_oas_tagged_unsigned(InputStream& stream, unsigned k, uint8_t& tag, uint64_t& value, ErrorHandler& error,
                              OasContext context) {
    if (decode_from_window(stream, k, tag, value)) return true;
    // Taken before the first byte is read, because every message below refers to where the field
    // began.
    const uint64_t start = stream.position;
    uint8_t byte = 0;
    if (!read_oas_byte(stream, byte, error, context, start)) return false;
    tag = static_cast<uint8_t>(byte & ((1u << k) - 1u));
    value = static_cast<uint64_t>(byte & 0x7Fu) >> k;
    unsigned shift = 7 - k;
    uint64_t length = 1;
    while (byte & 0x80u) {
        // Zero groups add nothing to the value, so without this limit a run of 0x80 bytes could go
        // on as long as the input. A field of exactly 1024 bytes is still accepted.
        if (length >= oas_max_integer_bytes) {
            report_error(error, start, join_context(context), "integer encoding exceeds configured bound");
            return false;
        }
        if (!read_oas_byte(stream, byte, error, context, start)) return false;
        ++length;
        const uint64_t group = byte & 0x7Fu;
        // Shifting a 64-bit value by 64 or more is undefined, so groups past that point are only
        // checked for being zero. Below it, the test finds bits that would fall off the top: with
        // k = 0 the tenth byte has shift 63 and may hold 0 or 1, and with k = 1 it has shift 62
        // and may hold up to 3.
        if (shift <= 63) {
            if (group > (std::numeric_limits<uint64_t>::max() >> shift)) {
                report_error(error, start, join_context(context), "integer overflow");
                return false;
            }
            value |= group << shift;
        } else if (group != 0) {
            report_error(error, start, join_context(context), "integer overflow");
            return false;
        }
        shift += 7;
    }
    return true;
}

bool write_oas_bytes(OutputStream& stream, const void* data, uint64_t size, ErrorHandler& error,
                     OasContext context) {
    if (typeid(stream) == typeid(MemoryOutputStream)) {
        // Cell bodies are assembled in memory, where a write cannot fail; an
        // exact type test keeps the virtual call out of every field.
        auto& bytes = static_cast<MemoryOutputStream&>(stream).bytes;
        const auto* first = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), first, first + size);
        // This path bypasses write, so it has to do the counting itself. Both paths add the size
        // only once the bytes are placed, because bytes_written serves as the offset for table
        // positions and error messages.
        stream.bytes_written += size;
        return true;
    }
    const uint64_t start = stream.bytes_written;
    if (!stream.write(data, size, error)) {
        // A message the stream has already recorded is kept. The general one is added only when
        // the handler is not yet at error level.
        if (error.level != ErrorHandler::error_level) report_error(error, start, join_context(context), "write failed");
        return false;
    }
    stream.bytes_written += size;
    return true;
}

bool write_oas_tagged_unsigned(OutputStream& stream, uint64_t value, unsigned k, uint8_t tag, ErrorHandler& error,
                               OasContext context) {
    // Ten bytes are enough for k = 0 to 4. With k = 0, 64 bits need ten groups of 7, and with k =
    // 4 the first byte holds 3 bits and nine more hold 63, which makes 66.
    uint8_t buffer[10];
    const uint8_t* end = encode_oas_tagged_unsigned(buffer, value, k, tag);
    return write_oas_bytes(stream, buffer, static_cast<uint64_t>(end - buffer), error, context);
}

bool write_oas_signed(OutputStream& stream, int64_t value, ErrorHandler& error, OasContext context) {
    const bool negative = value < 0;
    // Negating INT64_MIN as a signed number would overflow. Subtracting from an unsigned zero
    // gives its magnitude 2^63 correctly. The sign then travels as the one-bit tag, so -3 becomes
    // the single byte (3 << 1) | 1 = 7.
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return write_oas_tagged_unsigned(stream, magnitude, 1, negative ? 1 : 0, error, context);
}

}  // namespace detail

using detail::OasContext;

bool read_tagged_unsigned(InputStream& stream, unsigned k, uint8_t& tag, uint64_t& value, ErrorHandler& error,
                          std::string_view context) {
    return detail::read_oas_tagged_unsigned(stream, k, tag, value, error, OasContext{context});
}

bool read_unsigned(InputStream& stream, uint64_t& value, ErrorHandler& error, std::string_view context) {
    uint8_t tag = 0;
    // The window first: the context is built for the general path only.
    if (detail::decode_from_window(stream, 0, tag, value)) return true;
    // A miss in the window consumed nothing, so this call starts again at the field's first byte.
    // With k = 0 the tag mask is empty and `tag` is only a placeholder argument.
    return detail::read_oas_tagged_unsigned(stream, 0, tag, value, error, OasContext{context});
}

namespace detail {

// Reads the magnitude with the sign as a one-bit tag, then checks that it fits. `value` is
// assigned only on success. A negative zero (tag 1, magnitude 0) reads as plain 0.
bool read_oas_signed(InputStream& stream, int64_t& value, ErrorHandler& error, OasContext context) {
    uint8_t sign = 0;
    uint64_t magnitude = 0;
    // A short field's magnitude stays below 2^62: always in range.
    if (decode_from_window(stream, 1, sign, magnitude)) {
        value = sign == 0 ? static_cast<int64_t>(magnitude) : -static_cast<int64_t>(magnitude);
        return true;
    }
    const uint64_t start = stream.position;
    if (!read_oas_tagged_unsigned(stream, 1, sign, magnitude, error, context)) return false;
    // The two signs have different ranges: a positive value ends at 2^63 - 1, while a negative one
    // may reach 2^63 exactly. Hence >= in the positive test and > in the negative one.
    constexpr uint64_t limit = uint64_t{1} << 63;
    if (sign == 0) {
        if (magnitude >= limit) {
            report_error(error, start, join_context(context), "positive value exceeds int64 range");
            return false;
        }
        value = static_cast<int64_t>(magnitude);
        return true;
    }
    if (magnitude > limit) {
        report_error(error, start, join_context(context), "negative value exceeds int64 range");
        return false;
    }
    // The negation is done unsigned so that a magnitude of 2^63 also works: it wraps to the same
    // bit pattern, which is INT64_MIN.
    value = static_cast<int64_t>(uint64_t{0} - magnitude);
    return true;
}

}  // namespace detail

bool read_signed(InputStream& stream, int64_t& value, ErrorHandler& error, std::string_view context) {
    uint8_t sign = 0;
    uint64_t magnitude = 0;
    // As read_oas_signed: a short field's magnitude stays below 2^62.
    if (detail::decode_from_window(stream, 1, sign, magnitude)) {
        value = sign == 0 ? static_cast<int64_t>(magnitude) : -static_cast<int64_t>(magnitude);
        return true;
    }
    // Repeating the window attempt inside read_oas_signed does no harm, since the failed one left
    // the stream where it was. Range errors are found there too.
    return detail::read_oas_signed(stream, value, error, OasContext{context});
}

// Both the length and the bytes are covered by one position in the bound error, the start of the
// length field. A message about the length integer itself carries the context with " length"
// appended.
bool read_length_prefixed(InputStream& stream, std::vector<uint8_t>& bytes, uint64_t max_length,
                          ErrorHandler& error, std::string_view context) {
    const uint64_t start = stream.position;
    uint64_t length = 0;
    uint8_t tag = 0;
    if (!detail::read_oas_tagged_unsigned(stream, 0, tag, length, error, OasContext{context, " length"})) return false;
    // This test must stay ahead of the resize. The length comes straight from the file and may be
    // as large as 2^64 - 1, so it must not size memory unchecked.
    if (length > max_length) {
        report_error(error, start, context, "length exceeds configured bound");
        return false;
    }
    bytes.resize(length);
    return stream.read_exact(bytes.data(), length, error, context);
}

namespace {

constexpr std::string_view real_context = "OASIS real";

// The cast would cut an exponent wider than unsigned. The callers here pass a fraction width or
// the index of a number's top bit.
cpp_int power_of_two(uint64_t exponent) {
    cpp_int value = 1;
    value <<= static_cast<unsigned>(exponent);
    return value;
}

// Assembles `size` bytes, at most 8, stored least significant first. The loop therefore runs from
// the last byte down: 00 00 80 3F becomes 0x3F800000.
bool read_le_bits(InputStream& stream, unsigned size, uint64_t& bits, ErrorHandler& error,
                  std::string_view context) {
    uint8_t buffer[8];
    if (!stream.read_exact(buffer, size, error, context)) return false;
    bits = 0;
    for (unsigned i = size; i-- > 0;) bits = (bits << 8) | buffer[i];
    return true;
}

}  // namespace

// Splits the bits into sign, exponent and fraction and rebuilds the value as an integer times a
// power of two. For the single 0x3FC00000 the exponent is 127 and the fraction 0x400000, so the
// numerator is 0x400000 + 0x800000 = 12582912 and the power 127 - 127 - 23 = -23. That gives
// 12582912 / 8388608, which equals 3/2.
bool ieee_bits_to_rational(uint64_t bits, unsigned exponent_width, unsigned fraction_width, Rational& value,
                           ErrorHandler& error, uint64_t position) {
    const uint64_t exponent_mask = (uint64_t{1} << exponent_width) - 1;
    const uint64_t exponent = (bits >> fraction_width) & exponent_mask;
    const uint64_t fraction = bits & ((uint64_t{1} << fraction_width) - 1);
    const bool negative = ((bits >> (exponent_width + fraction_width)) & 1u) != 0;
    // An exponent of all ones marks infinities and NaNs, which have no rational value.
    if (exponent == exponent_mask) {
        report_error(error, position, real_context, "nonfinite IEEE value");
        return false;
    }
    // Both zeros end here as 0/1, so the sign of a negative zero is dropped.
    if (exponent == 0 && fraction == 0) {
        value.numerator = 0;
        value.denominator = 1;
        return true;
    }
    const int64_t bias = (int64_t{1} << (exponent_width - 1)) - 1;
    cpp_int numerator;
    int64_t power;
    // An exponent field of 0 means a subnormal: it has no implicit leading bit, and its scale is
    // that of exponent 1. For a single the smallest is 1 * 2^(1 - 127 - 23) = 2^-149.
    if (exponent == 0) {
        numerator = fraction;
        power = 1 - bias - static_cast<int64_t>(fraction_width);
    } else {
        numerator = cpp_int(fraction) + power_of_two(fraction_width);
        power = static_cast<int64_t>(exponent) - bias - static_cast<int64_t>(fraction_width);
    }
    cpp_int denominator = 1;
    // A rational has no exponent, so a positive power goes into the numerator and a negative one
    // into the denominator. Shifting by a negative count is not an option.
    if (power >= 0) {
        numerator <<= static_cast<unsigned>(power);
    } else {
        denominator <<= static_cast<unsigned>(-power);
    }
    if (negative) numerator = -numerator;
    return make_rational(numerator, denominator, value, error, real_context);
}

// The type number selects the layout: 0 and 1 an integer, 2 and 3 a reciprocal, 4 and 5 a ratio, 6
// and 7 IEEE bits. Within the first three pairs the odd type is the negative one, so type 3 with
// 1000 is -1/1000.
bool read_real(InputStream& stream, Rational& value, ErrorHandler& error) {
    const uint64_t start = stream.position;
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error, "OASIS real type")) return false;
    // Refusing larger types here is what lets the default branch of the switch stand for type 7
    // alone.
    if (type > 7) {
        report_error(error, start, real_context, "invalid real type");
        return false;
    }
    cpp_int numerator;
    cpp_int denominator = 1;
    switch (type) {
        case 0:
        case 1: {
            uint64_t m = 0;
            if (!read_unsigned(stream, m, error, "OASIS integer real")) return false;
            numerator = m;
            if (type == 1) numerator = -numerator;
            break;
        }
        case 2:
        case 3: {
            uint64_t d = 0;
            if (!read_unsigned(stream, d, error, "OASIS reciprocal real")) return false;
            // A zero has to be caught before it becomes a denominator. The error points at the
            // type number, where the real began.
            if (d == 0) {
                report_error(error, start, real_context, "zero reciprocal denominator");
                return false;
            }
            numerator = type == 2 ? 1 : -1;
            denominator = d;
            break;
        }
        case 4:
        case 5: {
            uint64_t n = 0, d = 0;
            if (!read_unsigned(stream, n, error, "OASIS ratio numerator")) return false;
            if (!read_unsigned(stream, d, error, "OASIS ratio denominator")) return false;
            if (d == 0) {
                report_error(error, start, real_context, "zero ratio denominator");
                return false;
            }
            numerator = n;
            if (type == 5) numerator = -numerator;
            denominator = d;
            break;
        }
        case 6: {
            uint64_t bits = 0;
            if (!read_le_bits(stream, 4, bits, error, "OASIS float real")) return false;
            // IEEE types leave directly, since their sign is part of the bits and the helper
            // already builds the rational.
            return ieee_bits_to_rational(bits, 8, 23, value, error, start);
        }
        default: {
            uint64_t bits = 0;
            if (!read_le_bits(stream, 8, bits, error, "OASIS double real")) return false;
            return ieee_bits_to_rational(bits, 11, 52, value, error, start);
        }
    }
    return make_rational(numerator, denominator, value, error, real_context);
}

bool OasReader::read_uint32(InputStream& stream, uint32_t& value, std::string_view context) {
    uint64_t wide = 0;
    if (!read_unsigned(stream, wide, *error, context)) return false;
    // The range is tested before narrowing, so 2^32 is refused instead of turning into 0, and
    // `value` keeps its old content on failure.
    if (wide > std::numeric_limits<uint32_t>::max()) {
        error->error(std::string(context) + " exceeds uint32 range");
        return false;
    }
    value = static_cast<uint32_t>(wide);
    return true;
}

// `kind` selects the character rules: 'n' must not be empty and may bring a note, 'a' is strict
// but may be empty, and another kind such as 'b' takes the bytes unchecked. `text` is assigned
// only after all checks have passed.
bool OasReader::read_string(InputStream& stream, char kind, std::string& text, std::string_view context) {
    std::vector<uint8_t> bytes;
    if (!read_length_prefixed(stream, bytes, oas_max_read_string_bytes, *error, context)) return false;
    // The total runs over all strings read through this reader, so many strings within the single
    // limit still cannot add up without bound. One string is at most 67108864 bytes, so the sum
    // cannot wrap.
    if (string_byte_count + bytes.size() > oas_max_total_string_bytes) {
        error->error("OASIS strings exceed the configured aggregate byte bound");
        return false;
    }
    string_byte_count += bytes.size();
    bool outside_set = false;
    if (kind == 'n' || kind == 'a') {
        if (kind == 'n' && bytes.empty()) {
            error->error(std::string(context) + " is an empty n-string");
            return false;
        }
        // The sets differ only in the space, 0x20, which an a-string may hold.
        const uint8_t lowest = kind == 'n' ? 0x21 : 0x20;
        for (uint8_t byte : bytes) {
            if (byte >= lowest && byte <= 0x7E) continue;
            // Names with spaces or UTF-8 are common in other tools' files and
            // mean their bytes. A NUL is refused: some readers end the name
            // there, and unresolved references begin with one.
            if (kind == 'a' || byte == 0) {
                error->error(std::string(context) + " contains an invalid character");
                return false;
            }
            // Only remembered here, so that a name with many such characters brings one note
            // instead of one for each byte.
            outside_set = true;
        }
    }
    text.assign(bytes.begin(), bytes.end());
    if (outside_set)
        note("n-string", record, std::string(context) + " '" + text +
                                     "' holds characters outside the n-string set and is read as given");
    return true;
}

// ---------------------------------------------------------------------------
// Writing

bool write_tagged_unsigned(OutputStream& stream, uint64_t value, unsigned k, uint8_t tag, ErrorHandler& error,
                           std::string_view context) {
    return detail::write_oas_tagged_unsigned(stream, value, k, tag, error, OasContext{context});
}

bool write_unsigned(OutputStream& stream, uint64_t value, ErrorHandler& error, std::string_view context) {
    return detail::write_oas_tagged_unsigned(stream, value, 0, 0, error, OasContext{context});
}

bool write_signed(OutputStream& stream, int64_t value, ErrorHandler& error, std::string_view context) {
    return detail::write_oas_signed(stream, value, error, OasContext{context});
}

// Must hold before a cpp_int is cast to uint64_t. Negative numbers fail too, which is how
// write_real refuses a value whose sign does not match its type.
bool fits_unsigned_64(const cpp_int& value) {
    return value >= 0 && value <= std::numeric_limits<uint64_t>::max();
}

// The inverse of ieee_bits_to_rational, without rounding. For 3/2 as a single, u = 1 and e = 0, so
// the shift is 23 - 0 - 1 = 22 and the significand 3 << 22 = 0xC00000. Taking off the leading bit
// leaves 0x400000, and with exponent field 127 the bits are 0x3FC00000.
bool rational_to_ieee_bits(const Rational& value, unsigned exponent_width, unsigned fraction_width, uint64_t& bits,
                           ErrorHandler& error, uint64_t position) {
    const cpp_int& denominator = value.denominator;
    if (denominator <= 0) {
        report_error(error, position, real_context, "invalid rational denominator");
        return false;
    }
    // Zero has no top bit, so msb below could not be asked for one.
    if (value.numerator == 0) {
        bits = 0;
        return true;
    }
    const int64_t u = static_cast<int64_t>(msb(denominator));
    // A binary fraction needs a power of two as its denominator. The value is expected in lowest
    // terms: 1/2 passes, while 3/6 would be refused.
    if (denominator != power_of_two(static_cast<uint64_t>(u))) {
        report_error(error, position, real_context, "value is not exactly representable as IEEE");
        return false;
    }
    const cpp_int magnitude = abs(value.numerator);
    const int64_t bias = (int64_t{1} << (exponent_width - 1)) - 1;
    const int64_t f = fraction_width;
    // The exponent of the leading bit: the magnitude lies from 2^e up to, but not including, 2^(e
    // + 1).
    const int64_t e = static_cast<int64_t>(msb(magnitude)) - u;
    if (e > bias) {
        report_error(error, position, real_context, "IEEE overflow");
        return false;
    }
    // magnitude * 2^shift must be a whole number.
    const int64_t shift = e < 1 - bias ? f + bias - 1 - u : f - e - u;
    cpp_int significand = magnitude;
    if (shift >= 0) {
        significand <<= static_cast<unsigned>(shift);
    } else {
        const auto dropped = static_cast<unsigned>(-shift);
        // A set bit below the cut would be lost, and the value would no longer be exact. For
        // 2^-150 as a single the shift is 149 - 150 = -1 and the lowest set bit is bit 0, so it is
        // refused, while 2^-149 needs no shift and fits.
        if (lsb(magnitude) < dropped) {
            report_error(error, position, real_context, "value is not exactly representable as IEEE");
            return false;
        }
        significand >>= dropped;
    }
    uint64_t exponent_field = 0;
    uint64_t fraction = static_cast<uint64_t>(significand);
    // Normal values drop their leading bit, which the format implies. Subnormals have none there
    // and keep an exponent field of 0.
    if (e >= 1 - bias) {
        exponent_field = static_cast<uint64_t>(e + bias);
        fraction -= uint64_t{1} << f;
    }
    bits = (exponent_field << f) | fraction;
    if (value.numerator < 0) bits |= uint64_t{1} << (exponent_width + fraction_width);
    return true;
}

// The caller picks the type, and the value must match it exactly. The type byte goes out before
// that match is tested, so after a false return the output may already hold it.
bool write_real(OutputStream& stream, const Rational& value, unsigned real_type, ErrorHandler& error) {
    const uint64_t start = stream.bytes_written;
    if (real_type > 7) {
        report_error(error, start, real_context, "invalid real type");
        return false;
    }
    if (value.denominator <= 0) {
        report_error(error, start, real_context, "invalid rational denominator");
        return false;
    }
    const auto type_byte = static_cast<uint8_t>(real_type);
    if (!detail::write_oas_bytes(stream, &type_byte, 1, error, OasContext{"OASIS real type"})) return false;
    const cpp_int& n = value.numerator;
    const cpp_int& d = value.denominator;
    auto mismatch = [&](const char* detail) {
        report_error(error, start, real_context, detail);
        return false;
    };
    switch (real_type) {
        case 0:
        case 1: {
            // Negating for type 1 makes one test serve both signs: 5 under type 1 becomes -5 and
            // fails the unsigned check. Zero is accepted by either type.
            const cpp_int magnitude = real_type == 0 ? n : cpp_int(-n);
            if (d != 1 || !fits_unsigned_64(magnitude)) return mismatch("value does not match integer real type");
            return write_unsigned(stream, static_cast<uint64_t>(magnitude), error, "OASIS integer real");
        }
        case 2:
        case 3: {
            if (n != (real_type == 2 ? 1 : -1) || !fits_unsigned_64(d))
                return mismatch("value does not match reciprocal real type");
            return write_unsigned(stream, static_cast<uint64_t>(d), error, "OASIS reciprocal real");
        }
        case 4:
        case 5: {
            const cpp_int magnitude = real_type == 4 ? n : cpp_int(-n);
            if (!fits_unsigned_64(magnitude) || !fits_unsigned_64(d))
                return mismatch("value does not match ratio real type");
            return write_unsigned(stream, static_cast<uint64_t>(magnitude), error, "OASIS ratio numerator") &&
                   write_unsigned(stream, static_cast<uint64_t>(d), error, "OASIS ratio denominator");
        }
        default: {
            const bool single = real_type == 6;
            uint64_t bits = 0;
            if (!rational_to_ieee_bits(value, single ? 8 : 11, single ? 23 : 52, bits, error, start)) return false;
            uint8_t buffer[8];
            const unsigned size = single ? 4 : 8;
            // Least significant byte first, the order read_le_bits expects.
            for (unsigned i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(bits >> (8 * i));
            return detail::write_oas_bytes(stream, buffer, size, error,
                                           OasContext{single ? "OASIS float real" : "OASIS double real"});
        }
    }
}

bool OasWriter::write_xy(OutputStream& stream, int64_t x, int64_t y, std::string_view context) {
    return detail::write_oas_signed(stream, x, *error, OasContext{context, " x"}) &&
           detail::write_oas_signed(stream, y, *error, OasContext{context, " y"});
}

// One 64-bit number holds both parts, the layer in the low 32 bits and the datatype in the high
// 32. 0x0000000200000005 is layer 5, datatype 2. Bits 0 and 1 of `selection` say which are
// written, the layer first, and a selection with neither bit writes nothing and succeeds.
bool OasWriter::write_layer_datatype(OutputStream& stream, uint8_t selection, uint64_t layer_datatype) {
    if ((selection & 1u) &&
        !write_unsigned(stream, layer_datatype & 0xFFFFFFFFu, *error, "OASIS geometry layer"))
        return false;
    if ((selection & 2u) && !write_unsigned(stream, layer_datatype >> 32, *error, "OASIS geometry datatype"))
        return false;
    return true;
}

bool OasWriter::write_string(OutputStream& stream, std::string_view text, std::string_view context) {
    if (text.size() > oas_max_string_bytes) {
        error->error(std::string(context) + " exceeds the configured size bound");
        return false;
    }
    if (!detail::write_oas_tagged_unsigned(stream, text.size(), 0, 0, *error, OasContext{context, " length"}))
        return false;
    // An empty string is complete with its length of 0.
    return text.empty() || detail::write_oas_bytes(stream, text.data(), text.size(), *error, OasContext{context});
}

// Each entry becomes one record: id, length of the name, its bytes, its number. As the number is
// written out, the order of the map need not follow the numbering.
bool OasWriter::write_name_table(const OasNumberMap& table, uint64_t record_id, size_t slot,
                                 std::string_view context) {
    if (table.empty()) return true;
    // Must be taken before the first record is written, so that it points at the table's start. An
    // empty table returns earlier and leaves its slot untouched.
    table_offsets[slot] = output->bytes_written;
    for (const auto& [name, number] : table) {
        if (!detail::write_oas_tagged_unsigned(*output, record_id, 0, 0, *error, OasContext{context, " record"}))
            return false;
        if (name.size() > oas_max_string_bytes) {
            error->error(std::string(context) + " string exceeds the configured size bound");
            return false;
        }
        if (!detail::write_oas_tagged_unsigned(*output, name.size(), 0, 0, *error,
                                               OasContext{context, " string length"}))
            return false;
        if (!name.empty() &&
            !detail::write_oas_bytes(*output, name.data(), name.size(), *error, OasContext{context, " string"}))
            return false;
        if (!detail::write_oas_tagged_unsigned(*output, number, 0, 0, *error, OasContext{context, " reference"}))
            return false;
    }
    return true;
}

// Turns the double into an exact rational and writes it as real type 7, so no digit is lost on the
// way.
bool OasWriter::write_double_real(OutputStream& stream, std::string_view context, double value) {
    if (!std::isfinite(value)) {
        error->error(std::string(context) + " must be finite");
        return false;
    }
    Rational exact;
    // Zero has no significand to split. Both zeros skip this block, so the sign of -0.0 is not
    // carried over.
    if (value != 0.0) {
        int exponent = 0;
        // frexp gives a mantissa from 0.5 up to 1, and scaling it by 2^53 makes it whole. For 0.75
        // the exponent is 0, so the result is 0.75 * 2^53 with power -53.
        const double mantissa = std::frexp(std::fabs(value), &exponent);
        // 53 bits hold every significand, subnormals included.
        const auto significand = static_cast<uint64_t>(std::ldexp(mantissa, 53));
        const int power = exponent - 53;
        cpp_int numerator = significand;
        cpp_int denominator = 1;
        if (power >= 0) {
            numerator <<= static_cast<unsigned>(power);
        } else {
            denominator <<= static_cast<unsigned>(-power);
        }
        if (value < 0) numerator = -numerator;
        if (!make_rational(numerator, denominator, exact, *error, real_context)) return false;
    }
    return write_real(stream, exact, 7, *error);
}

}  // namespace zelk::layout
