/*
 * Converts between exact rationals and 8-byte excess-64 reals, reads records that cannot be taken
 * whole from the input's buffer, and assembles outgoing records in a byte buffer. On the reading
 * side the header is checked before its length is used to size the payload. On the writing side a
 * record is its header followed by the payload bytes the header announced, all passing through
 * reserve, which flushes when room runs out. Header and payload are separate steps, so a false
 * return can leave a record half written, and the export has to end there.
 */
#include "layout/GdsRecord.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelk::layout {

namespace {

constexpr std::string_view real_context = "GDSII real";
constexpr std::string_view header_context = "GDSII record header";
constexpr char payload_too_long[] = "GDSII record payload exceeds the 16-bit record length";
constexpr char grid_not_positive[] = "GDSII export requires a positive grid";
constexpr char coordinate_out_of_range[] = "GDSII coordinate exceeds the 32-bit coordinate range";

// Held as 64-bit values so that grid quotients are compared before they are narrowed.
constexpr int64_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

// One past the largest 56-bit fraction. Built once, on the first call.
const cpp_int& two_pow_56() {
    static const cpp_int value = cpp_int(1) << 56;
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reals

cpp_int divide_rounded(const cpp_int& a, const cpp_int& b) {
    cpp_int q, r;
    divide_qr(a, b, q, r);
    // Doubling the remainder tests for a half without a fraction: 7 / 2 gives q = 3, r = 1, and 2
    // >= 2 rounds up to 4.
    if (2 * r >= b) ++q;
    return q;
}

// Picks the power of 16 that puts the magnitude in [1/16, 1), scales that to a 56-bit integer,
// then packs exponent and sign around it. The value 1 gives n = 1 and fraction 2^52, hence the
// word 0x4110000000000000. On failure word is left untouched.
bool ratio_to_gds_real(const Rational& value, uint64_t& word, ErrorHandler& error) {
    if (value.denominator <= 0) {
        report_error(error, 0, real_context, "invalid rational denominator");
        return false;
    }
    // Zero has no leading hex digit, so the search for n below would not find one.
    if (value.numerator == 0) {
        word = 0;
        return true;
    }
    const cpp_int a = abs(value.numerator);
    const cpp_int& d = value.denominator;
    // n with 16^(n-1) <= a / d < 16^n, from -64 to 63.
    int n;
    if (a < d) {
        int k = 1;
        cpp_int scaled = a << 4;
        // After the loop k is the least count with a * 16^k >= d. For 1/1000 the products run 16,
        // 256, 4096, so k = 3 and n = -2, as 1/4096 <= 1/1000 < 1/256.
        while (scaled < d) {
            // k = 65 corresponds to n = -64, the smallest exponent that the 7-bit field can hold.
            if (k == 65) {
                report_error(error, 0, real_context, "underflow");
                return false;
            }
            ++k;
            scaled <<= 4;
        }
        n = 1 - k;
    } else {
        n = 1;
        cpp_int limit = d << 4;
        // The strict upper bound matters: a / d = 16 must move on to n = 2, since a fraction of
        // exactly 1 does not fit in 56 bits.
        while (a >= limit) {
            if (n == 63) {
                report_error(error, 0, real_context, "overflow");
                return false;
            }
            ++n;
            limit <<= 4;
        }
    }
    cpp_int fraction;
    // Both branches compute a / d * 2^56 / 16^n with a single rounding. The split puts the power
    // of 16 on whichever side keeps the shift count non-negative.
    if (n < 0) {
        fraction = divide_rounded(a << static_cast<unsigned>(56 - 4 * n), d);
    } else {
        fraction = divide_rounded(a << 56, d << static_cast<unsigned>(4 * n));
    }
    // Rounding can carry a fraction just below 1 up to 2^56. The same value is then 2^52 at the
    // next exponent, which does not exist when n is already 63.
    if (fraction == two_pow_56()) {
        if (n == 63) {
            report_error(error, 0, real_context, "value is outside the representable range");
            return false;
        }
        fraction = cpp_int(1) << 52;
        ++n;
    }
    // A normalized fraction has a nonzero top hex digit and fits in 56 bits; otherwise it would
    // spill into the exponent field when packed.
    if (fraction < (cpp_int(1) << 52) || fraction >= two_pow_56()) {
        report_error(error, 0, real_context, "value is outside the representable range");
        return false;
    }
    // n + 64 lies in 0 to 127, so bit 63 stays free for the sign.
    word = static_cast<uint64_t>(fraction) | (static_cast<uint64_t>(n + 64) << 56);
    if (value.numerator < 0) word |= uint64_t{1} << 63;
    return true;
}

bool gds_real_to_ratio(uint64_t word, Rational& value, ErrorHandler& error) {
    const uint64_t mantissa = word & ((uint64_t{1} << 56) - 1);
    if (mantissa == 0) {
        // Writers in common use give zero any sign and exponent (KLayout
        // writes 0x4000000000000000); every such word means zero.
        value.numerator = 0;
        value.denominator = 1;
        return true;
    }
    // Tested only after zero has been accepted, because a zero mantissa has an empty top digit
    // too.
    if ((mantissa >> 52) == 0) {
        report_error(error, 0, real_context, "unnormalized mantissa");
        return false;
    }
    const int exponent = static_cast<int>((word >> 56) & 0x7F) - 64;
    cpp_int numerator = mantissa;
    // The value is mantissa / 2^56 * 16^exponent. For 0x4110000000000000 the mantissa is 2^52 and
    // the exponent 1, giving 2^56 / 2^56 = 1.
    cpp_int denominator = two_pow_56();
    if (exponent > 0) {
        numerator <<= static_cast<unsigned>(4 * exponent);
    } else if (exponent < 0) {
        denominator <<= static_cast<unsigned>(-4 * exponent);
    }
    if (word >> 63) numerator = -numerator;
    return make_rational(numerator, denominator, value, error, real_context);
}

// Accepts and refuses the same words as gds_real_to_ratio, but works in doubles without big
// integers. A refused word leaves value unchanged.
bool gds_real_to_double(uint64_t word, double& value) noexcept {
    const uint64_t mantissa = word & ((uint64_t{1} << 56) - 1);
    if (mantissa == 0) {
        value = 0.0;
        return true;
    }
    if ((mantissa >> 52) == 0) return false;
    // The conversion of the mantissa rounds to nearest, ties to even; the
    // power of two after it is exact, as every GDSII real is a normal double.
    const int exponent = static_cast<int>((word >> 56) & 0x7F) - 64;
    value = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 56);
    if (word >> 63) value = -value;
    return true;
}

// ---------------------------------------------------------------------------
// Reading

bool read_gds_record_header(InputStream& input, GdsRecord& record, ErrorHandler& error) {
    // Taken before the read advances the input, so that reports and the record itself refer to the
    // header's first byte.
    record.position = input.position;
    uint8_t header[4];
    if (!input.read_exact(header, 4, error, header_context)) return false;
    record.length = static_cast<uint16_t>((header[0] << 8) | header[1]);
    record.record_type = header[2];
    record.data_type = header[3];
    // The length counts the four header bytes. This has to precede the payload check, where length
    // - 4u would wrap for anything shorter.
    if (record.length < 4 || (record.length & 1)) {
        report_error(error, record.position, header_context, "invalid record length");
        return false;
    }
    if (!gds_payload_fits(record.data_type, record.length - 4u)) {
        report_error(error, record.position, header_context, "invalid data type or payload size");
        return false;
    }
    return true;
}

// The inline route consumes nothing before it falls back to this one, so the header is read again
// here from its first byte.
bool read_gds_record_checked(InputStream& input, GdsRecord& record, ErrorHandler& error) {
    if (!read_gds_record_header(input, record, error)) return false;
    record.payload.resize(record.length - 4u);
    // Set after the resize, which may move the vector's storage. Both members then describe the
    // record's own copy rather than the input's buffer.
    record.data = record.payload.data();
    record.size = record.payload.size();
    if (input.read_exact(record.payload.data(), record.payload.size(), error, "GDSII record payload")) return true;
    // Recognizes a short file by the wording of the recorded message, so that wording and this
    // test must change together. Other read failures keep their own message.
    if (error.message.find("truncated input") != std::string::npos) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text = "GDSII record 0x";
        // The code is printed without a leading zero: 0x10 becomes "10" and 0x02 becomes "2".
        if (record.record_type >= 16) text.push_back(digits[record.record_type >> 4]);
        text.push_back(digits[record.record_type & 15]);
        text.append(" payload at byte ");
        text.append(std::to_string(record.position + 4));
        text.append(": truncated input");
        // A fresh handler drops the first message, so that the reworded one stands alone.
        error = ErrorHandler{};
        error.error(std::move(text));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing

GdsWriter::GdsWriter(OutputStream& output_, ErrorHandler& error_, int64_t grid_)
    : output(output_),
      error(error_),
      grid(grid_),
      buffer(std::make_unique<uint8_t[]>(buffer_size)),
      grid_divider_(grid_ > 0 ? grid_ : 1) {}

// Does not flush: bytes still buffered are discarded, so an export has to finish with
// flush_buffer.
GdsWriter::~GdsWriter() = default;

bool GdsWriter::flush_buffer(std::string_view context) {
    if (buffered == 0) return true;
    if (!output.write_all(buffer.get(), buffered, error, context)) return false;
    // Cleared only after a successful write; a failed one leaves the count as it was.
    buffered = 0;
    return true;
}

// For a size above buffer_size this flushes and still returns true, with the buffer empty but too
// small. write_bytes handles that case itself.
bool GdsWriter::reserve(uint64_t size, std::string_view context) {
    return buffer_size - buffered >= size || flush_buffer(context);
}

// Neither this nor put32 checks for room; the caller must have reserved it.
void GdsWriter::put16(uint16_t value) {
    buffer[buffered++] = static_cast<uint8_t>(value >> 8);
    buffer[buffered++] = static_cast<uint8_t>(value);
}

void GdsWriter::put32(uint32_t value) {
    buffer[buffered++] = static_cast<uint8_t>(value >> 24);
    buffer[buffered++] = static_cast<uint8_t>(value >> 16);
    buffer[buffered++] = static_cast<uint8_t>(value >> 8);
    buffer[buffered++] = static_cast<uint8_t>(value);
}

bool GdsWriter::write_header(uint8_t record_type, uint8_t data_type, uint64_t payload_length) {
    // The largest payload gives a length field of 65534, which still fits in 16 bits. An even
    // payload length is left to the caller.
    if (payload_length > max_payload) {
        error.error(payload_too_long);
        return false;
    }
    if (!reserve(4, header_context)) return false;
    put16(static_cast<uint16_t>(payload_length + 4));
    buffer[buffered++] = record_type;
    buffer[buffered++] = data_type;
    return true;
}

bool GdsWriter::write_empty_record(uint8_t record_type) { return write_header(record_type, gds::NO_DATA, 0); }

bool GdsWriter::write_int16_record(uint8_t record_type, uint16_t value, uint8_t data_type) {
    if (!write_header(record_type, data_type, 2) || !reserve(2, "GDSII 16-bit record")) return false;
    put16(value);
    return true;
}

bool GdsWriter::write_int32_record(uint8_t record_type, int32_t value) {
    if (!write_header(record_type, gds::INT32, 4) || !reserve(4, "GDSII 32-bit record")) return false;
    put32(static_cast<uint32_t>(value));
    return true;
}

bool GdsWriter::write_raw16(const uint8_t bytes[2], std::string_view context) {
    if (!reserve(2, context)) return false;
    buffer[buffered++] = bytes[0];
    buffer[buffered++] = bytes[1];
    return true;
}

bool GdsWriter::write_raw32(int32_t value, std::string_view context) {
    if (!reserve(4, context)) return false;
    put32(static_cast<uint32_t>(value));
    return true;
}

bool GdsWriter::write_bytes(const void* data, uint64_t size, std::string_view context) {
    // Returns early so that memcpy is not handed the possibly null pointer of an empty view.
    if (size == 0) return true;
    if (!reserve(size, context)) return false;
    // The reserve above has already emptied the buffer for such a size, so writing directly keeps
    // the bytes in order.
    if (size > buffer_size) return output.write_all(data, size, error, context);
    std::memcpy(buffer.get() + buffered, data, size);
    buffered += size;
    return true;
}

bool GdsWriter::write_string_record(uint8_t record_type, std::string_view bytes) {
    // Rounds up to even: 5 becomes 6, while 6 and 0 stay. The header carries the padded size, so
    // the zero byte below must follow whenever the two differ.
    const uint64_t padded = (bytes.size() + 1) & ~uint64_t{1};
    if (padded > max_payload) {
        error.error(payload_too_long);
        return false;
    }
    if (!write_header(record_type, gds::ASCII, padded)) return false;
    if (!write_bytes(bytes.data(), bytes.size(), "GDSII string")) return false;
    if (padded != bytes.size()) {
        if (!reserve(1, "GDSII string padding")) return false;
        buffer[buffered++] = 0;
    }
    return true;
}

bool GdsWriter::to_grid_checked(int64_t value, int32_t& result) {
    if (grid < 1) {
        error.error(grid_not_positive);
        return false;
    }
    // The public grid can be changed after construction, and the divider was built with 1 for a
    // non-positive grid. Its quotient is used only while both agree.
    int64_t q = grid_divider_.grid() == grid ? grid_divider_.quotient(value) : value / grid;
    const int64_t r = value - q * grid;
    // Half the grid, rounded up. With grid 10, 25 leaves r = 5 and becomes 3, and -25 becomes -3.
    // With grid 5 the half is 3, so 7 (r = 2) stays at 1 and 8 (r = 3) goes to 2.
    const int64_t half = grid / 2 + (grid & 1);
    if (r >= half) {
        ++q;
    } else if (r <= -half) {
        --q;
    }
    if (q < int32_min || q > int32_max) {
        error.error(coordinate_out_of_range);
        return false;
    }
    result = static_cast<int32_t>(q);
    return true;
}

bool GdsWriter::to_grid(const cpp_int& value, int32_t& result) {
    if (grid < 1) {
        error.error(grid_not_positive);
        return false;
    }
    // Rounding the magnitude and restoring the sign afterwards sends halves away from zero, as in
    // the 64-bit version: -25 on grid 10 gives (25 + 5) / 10 = 3, then -3.
    cpp_int q = (abs(value) + grid / 2) / grid;
    if (value < 0) q = -q;
    if (q < int32_min || q > int32_max) {
        error.error(coordinate_out_of_range);
        return false;
    }
    result = static_cast<int32_t>(q);
    return true;
}

bool GdsWriter::to_grid(double value, std::string_view name, int32_t& result) {
    if (grid < 1) {
        error.error(grid_not_positive);
        return false;
    }
    const long double quotient = static_cast<long double>(value) / static_cast<long double>(grid);
    const long double rounded = std::isfinite(quotient) ? std::round(quotient) : quotient;
    // The finiteness test catches NaN, for which both range comparisons would be false. The cast
    // below is defined only for values in range.
    if (!std::isfinite(rounded) || rounded < int32_min || rounded > int32_max) {
        error.error(std::string(name) + " exceeds the 32-bit coordinate range");
        return false;
    }
    result = static_cast<int32_t>(rounded);
    return true;
}

bool GdsWriter::write_xy(const std::vector<Point>& points, bool close) {
    if (points.empty()) return true;
    // The closing point counts towards the total, so it can fall into a record of its own: 8191
    // points with close make one record of 8191 points and one of a single point.
    const uint64_t total = points.size() + (close ? 1 : 0);
    uint64_t index = 0;
    while (index < total) {
        const uint64_t run = std::min(total - index, max_xy_points);
        if (!write_header(gds::XY, gds::INT32, 8 * run)) return false;
        for (const uint64_t end = index + run; index < end; ++index) {
            // The index one past the last point occurs only with close, and stands for the first
            // point again.
            const Point& p = index < points.size() ? points[index] : points[0];
            int32_t x, y;
            if (!to_grid(p[0], x) || !to_grid(p[1], y)) return false;
            if (!reserve(4, "GDSII x coordinate")) return false;
            put32(static_cast<uint32_t>(x));
            if (!reserve(4, "GDSII y coordinate")) return false;
            put32(static_cast<uint32_t>(y));
        }
    }
    return true;
}

bool GdsWriter::write_real_value(const Rational& value) {
    uint64_t word = 0;
    if (!ratio_to_gds_real(value, word, error)) return false;
    if (!reserve(8, "GDSII real value")) return false;
    // High half first, which makes the eight bytes big-endian as a whole.
    put32(static_cast<uint32_t>(word >> 32));
    put32(static_cast<uint32_t>(word));
    return true;
}

bool GdsWriter::write_real_record(uint8_t record_type, std::string_view name, double value) {
    if (!std::isfinite(value)) {
        error.error(std::string(name) + " is not finite");
        return false;
    }
    Rational exact;
    if (value != 0.0) {
        // |value| = M * 2^(e - 53) with the 53-bit integer significand M.
        int e = 0;
        const double fraction = std::frexp(std::fabs(value), &e);
        // frexp gives a fraction in [0.5, 1), so scaling by 2^53 yields a whole number and the
        // cast loses nothing. For 90 the fraction is 0.703125 with e = 7, and the denominator
        // below becomes 2^46.
        cpp_int numerator = static_cast<uint64_t>(std::ldexp(fraction, 53));
        cpp_int denominator = 1;
        if (e < 53) {
            denominator <<= static_cast<unsigned>(53 - e);
        } else {
            numerator <<= static_cast<unsigned>(e - 53);
        }
        if (value < 0) numerator = -numerator;
        if (!make_rational(numerator, denominator, exact, error, name)) return false;
    }
    // A finite double can still be too large or too small for a GDSII real. That is found only in
    // write_real_value, after the header has been buffered.
    return write_header(record_type, gds::REAL8, 8) && write_real_value(exact);
}

bool GdsWriter::write_transform(bool x_reflection, double rotation, double magnification) {
    const bool identity_scale = magnification == 1.0;
    if ((rotation != 0.0 || !identity_scale) && magnification <= 0.0) {
        error.error("GDSII magnification must be positive");
        return false;
    }
    if (rotation == 0.0 && identity_scale && !x_reflection) return true;
    // Written even when no bit is set, because MAG and ANGLE follow a STRANS record: a plain
    // rotation by 90 gives STRANS 0, then ANGLE 90.
    if (!write_int16_record(gds::STRANS, x_reflection ? 0x8000 : 0, gds::BIT_ARRAY)) return false;
    if (!identity_scale && !write_real_record(gds::MAG, "GDSII magnification", magnification)) return false;
    if (rotation != 0.0 && !write_real_record(gds::ANGLE, "GDSII rotation", rotation)) return false;
    return true;
}

}  // namespace zelk::layout
