/*
 * Appends values to a caller's vector byte by byte, without padding, so the layout does not depend
 * on the host's byte order.
 */
#pragma once
// Little-endian appends of the fixed-width fields the viewport payloads are
// made of.
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelk {

class ViewportBytes {
public:
    // Holds a reference: the vector must outlive the writer.
    explicit ViewportBytes(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { le(v); }
    void u32(uint32_t v) { le(v); }
    void i32(int32_t v) { le(static_cast<uint32_t>(v)); }
    void u64(uint64_t v) { le(v); }
    void f32(float v) { le(std::bit_cast<uint32_t>(v)); }
    void f64(double v) { le(std::bit_cast<uint64_t>(v)); }
    void bytes(std::string_view v) { out_.insert(out_.end(), v.begin(), v.end()); }

private:
    template <typename T>
    void le(T v) {
        // Lowest byte first: the 32-bit value 0x01020304 is appended as 04 03 02 01.
        for (unsigned i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

}  // namespace zelk
