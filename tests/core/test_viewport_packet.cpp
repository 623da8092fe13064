// The packet container byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "viewport/ViewportPacket.hpp"
#include "viewport_support.hpp"

using namespace zelk;

namespace {

// Checks the bytes of a packet laid out as a 32-byte header, one 24-byte entry per section, then
// the payloads end to end without padding. The first test sends several section lists through the
// generic writer and reads everything back at offsets worked out by hand. The second sends one
// payload through the raster writer, which gets its storage through a callback, and expects the
// same bytes from the generic writer. Payload bytes count up from a seed and wrap at 256, so a
// shifted payload shows.
std::vector<uint8_t> filled(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

}  // namespace

TEST(ViewportPacket, HeaderEntriesAndPayloads) {
    struct Case {
        std::vector<size_t> lengths;
        std::vector<uint32_t> types;
        std::vector<uint64_t> offsets;
        uint64_t total;
    };
    // With three sections the payloads start at 32 + 3 × 24 = 104. Ten bytes move the next one to
    // 114, the empty one adds nothing, so the third also starts at 114 and ends at 121.
    const Case cases[] = {
        {{}, {}, {}, 32},
        {{0, 0, 0, 0, 0, 0}, {2, 3, 5, 7, 8, 9}, {176, 176, 176, 176, 176, 176}, 176},
        {{10, 0, 7}, {1, 4, 6}, {104, 114, 114}, 121},
        // Types are not validated: a repeated type gives two entries.
        {{3, 5}, {6, 6}, {80, 83}, 88},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> payloads;
        for (size_t i = 0; i < c.lengths.size(); ++i) payloads.push_back(filled(c.lengths[i], uint8_t(17 * i + 1)));
        std::vector<PacketSection> sections;
        for (size_t i = 0; i < payloads.size(); ++i) sections.push_back({c.types[i], payloads[i]});
        ErrorHandler error;
        const std::vector<uint8_t> packet = write_viewport_packet(2, 0x13, 258, sections, error);
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(packet.size(), c.total);
        EXPECT_EQ(packet.capacity(), c.total);
        EXPECT_EQ(std::memcmp(packet.data(), "QLLV", 4), 0);
        const std::vector<uint8_t> fixed(packet.begin() + 4, packet.begin() + 24);
        // Fields are little-endian: 258 is 0x0102, so its eight bytes begin 2, 1.
        EXPECT_EQ(fixed, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0x13, 0, uint8_t(c.lengths.size()), 0, 0, 0, 2, 1,
                                               0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(read_le(packet, 24, 8), c.total);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const size_t entry = 32 + 24 * i;
            EXPECT_EQ(read_le(packet, entry, 4), c.types[i]);
            EXPECT_EQ(read_le(packet, entry + 4, 4), 0u);
            EXPECT_EQ(read_le(packet, entry + 8, 8), c.offsets[i]);
            EXPECT_EQ(read_le(packet, entry + 16, 8), c.lengths[i]);
            EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), packet.begin() + c.offsets[i]));
        }
    }
}

TEST(ViewportPacket, RasterPacketMatchesTheGenericWriter) {
    const std::vector<uint8_t> payload = filled(1000, 5);
    std::vector<uint8_t> out;
    uint64_t asked = 0;
    // The callback is asked for the whole packet, 32 + 24 + 1000 = 1056 bytes, before anything is
    // written.
    ASSERT_TRUE(write_raster_packet(payload, 258, out, [&](std::vector<uint8_t>& v, uint64_t n) {
        asked = n;
        v.reserve(n);
        return true;
    }));
    EXPECT_EQ(asked, 1056u);
    ASSERT_EQ(out.size(), 1056u);
    EXPECT_EQ(read_le(out, 32, 4), 11u);
    EXPECT_EQ(read_le(out, 40, 8), 56u);
    EXPECT_EQ(read_le(out, 48, 8), 1000u);
    ErrorHandler error;
    EXPECT_EQ(out, write_viewport_packet(3, 0, 258, {{11, payload}}, error));

    std::vector<uint8_t> refused;
    // A callback returning false makes the writer fail and leave the output empty.
    EXPECT_FALSE(write_raster_packet(payload, 1, refused, [](std::vector<uint8_t>&, uint64_t) { return false; }));
    EXPECT_TRUE(refused.empty());
}
