/*
 * Lays out a packet in one forward pass: header, section table, then payloads in the order of the
 * sections. write_viewport_packet proves that the total fits in 64 bits before it builds anything,
 * while write_raster_packet lets a caller's callback approve the size first. Both share the two
 * append helpers, whose byte counts must match the size constants in the header.
 */
#include "viewport/ViewportPacket.hpp"

#include "viewport/ViewportBytes.hpp"

namespace zelk {

namespace {

// Four tag bytes, four 16-bit fields, one 32-bit and two 64-bit fields make 4 + 8 + 4 + 16 = 32
// bytes, the size that the offsets assume.
void append_header(std::vector<uint8_t>& out, uint8_t kind, uint8_t flags, uint32_t count, uint64_t generation,
                   uint64_t total) {
    ViewportBytes w(out);
    w.bytes("QLLV");
    w.u16(1);
    w.u16(0);
    w.u16(kind);
    w.u16(flags);
    w.u32(count);
    w.u64(generation);
    w.u64(total);
}

void append_entry(std::vector<uint8_t>& out, uint32_t type, uint64_t offset, uint64_t length) {
    ViewportBytes w(out);
    w.u32(type);
    w.u32(0);
    w.u64(offset);
    w.u64(length);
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
    // Offsets count from the start of the packet. Payloads of 10 and 5 bytes give a table end of
    // 32 + 2 * 24 = 80, offsets 80 and 90, and a total of 95.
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
    // The callback must agree before the first byte is appended, so a refusal leaves no partial
    // packet.
    if (!reserve(out, total)) return false;
    append_header(out, static_cast<uint8_t>(ViewportPacketKind::raster), 0, 1, generation, total);
    append_entry(out, static_cast<uint32_t>(ViewportSectionType::raster_image),
                 viewport_packet_header_size + viewport_packet_entry_size, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

}  // namespace zelk
