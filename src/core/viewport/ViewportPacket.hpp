#pragma once
// The container of every viewport reply: a 32-byte header, one 24-byte entry
// per section and the section payloads back to back, all little-endian.
#include <cstdint>
#include <functional>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// Packet kinds.
enum class ViewportPacketKind : uint8_t { assets = 1, query = 2, raster = 3 };

// Section types.
enum class ViewportSectionType : uint32_t {
    resident_assets = 1,
    query_result = 2,
    inline_geometry = 3,
    atlas_recipes = 4,
    overlay_query = 5,
    overlay_definitions = 6,
    atlas_proxies = 7,
    density_image = 8,
    direct_field_image = 9,
    nonresident_edges = 10,
    raster_image = 11,
};

inline constexpr uint64_t viewport_packet_header_size = 32;
inline constexpr uint64_t viewport_packet_entry_size = 24;

struct PacketSection {
    uint32_t type = 0;
    // Owned by the caller; must outlive the writer's call.
    const std::vector<uint8_t>& payload;
};

// The whole packet, or empty with the message in `error` when the section
// count or the total size exceeds the packet limits.
std::vector<uint8_t> write_viewport_packet(uint8_t kind, uint8_t flags, uint64_t generation,
                                           const std::vector<PacketSection>& sections, ErrorHandler& error);

// Size of a raster packet around a payload of `payload_length` bytes.
inline constexpr uint64_t viewport_raster_packet_size(uint64_t payload_length) {
    return viewport_packet_header_size + viewport_packet_entry_size + payload_length;
}

// Appends the raster packet (kind 3, one section of type 11) to `out` after
// `reserve(total size)` agreed; false, with nothing written, when it refused.
// The raster request passes its budget's reservation here.
bool write_raster_packet(const std::vector<uint8_t>& payload, uint64_t generation, std::vector<uint8_t>& out,
                         const std::function<bool(std::vector<uint8_t>&, uint64_t)>& reserve);

}  // namespace zelk
