#include "viewport/ViewportPacket.hpp"

#include <cstring>

namespace zelk {

namespace {

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

void append_header(std::vector<uint8_t>& out, uint8_t kind, uint8_t flags, uint32_t count, uint64_t generation,
                   uint64_t total) {
    out.insert(out.end(), {'Q', 'L', 'L', 'V'});
    append_le<uint16_t>(out, 1);
    append_le<uint16_t>(out, 0);
    append_le<uint16_t>(out, kind);
    append_le<uint16_t>(out, flags);
    append_le<uint32_t>(out, count);
    append_le<uint64_t>(out, generation);
    append_le<uint64_t>(out, total);
}

void append_entry(std::vector<uint8_t>& out, uint32_t type, uint64_t offset, uint64_t length) {
    append_le<uint32_t>(out, type);
    append_le<uint32_t>(out, 0);
    append_le<uint64_t>(out, offset);
    append_le<uint64_t>(out, length);
}

}  // namespace

std::vector<uint8_t> write_viewport_packet(uint8_t kind, uint8_t flags, uint64_t generation,
                                           const std::vector<PacketSection>& sections, ErrorHandler& error) {
    const uint64_t n = sections.size();
    if (n > 0xFFFFFFFFull) {
        error.error("Viewport packet section count exceeds the packet limit.");
        return {};
    }
    // n is below 2^32, so the table size cannot wrap.
    const uint64_t table_end = viewport_packet_header_size + viewport_packet_entry_size * n;
    uint64_t total = table_end;
    for (const PacketSection& section : sections)
        if (__builtin_add_overflow(total, uint64_t{section.payload.size()}, &total)) {
            error.error("Viewport packet size exceeds the packet limit.");
            return {};
        }
    std::vector<uint8_t> out;
    out.reserve(total);
    append_header(out, kind, flags, static_cast<uint32_t>(n), generation, total);
    uint64_t offset = table_end;
    for (const PacketSection& section : sections) {
        append_entry(out, section.type, offset, section.payload.size());
        offset += section.payload.size();
    }
    for (const PacketSection& section : sections) out.insert(out.end(), section.payload.begin(), section.payload.end());
    return out;
}

bool write_raster_packet(const std::vector<uint8_t>& payload, uint64_t generation, std::vector<uint8_t>& out,
                         const std::function<bool(std::vector<uint8_t>&, uint64_t)>& reserve) {
    const uint64_t total = viewport_raster_packet_size(payload.size());
    if (!reserve(out, total)) return false;
    append_header(out, static_cast<uint8_t>(ViewportPacketKind::raster), 0, 1, generation, total);
    append_entry(out, static_cast<uint32_t>(ViewportSectionType::raster_image),
                 viewport_packet_header_size + viewport_packet_entry_size, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

}  // namespace zelk
