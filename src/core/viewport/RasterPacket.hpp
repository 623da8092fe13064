#pragma once
// The last stage of a raster request: the layer planes composited with each
// layer's colour and pattern, box-filtered to the raster size and framed as
// a packet of kind 3 with one raster section.
#include <cstdint>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/OccupancyGrid.hpp"

namespace zelk {

// Replaces whatever the handler held by the error `text`.
void set_error(ErrorHandler& error, const std::string& text);

// The 80-byte raster payload header.
void write_raster_payload_header(std::vector<uint8_t>& payload, const RasterRequest& request, uint32_t display_mode,
                                 uint32_t status, uint64_t work_count);

// The packet header, its one section entry and the payload, reserved within
// the grid's budget; false (nothing written) when the budget refuses.
bool write_raster_packet_header(OccupancyGrid& grid, const std::vector<uint8_t>& payload, uint64_t generation,
                                std::vector<uint8_t>& out);

// The raster packet of a drawn grid (its planes are sorted by layer); a
// status packet when the grid carries flags, shows nothing or runs out of
// budget; empty only when even that cannot be held.
std::vector<uint8_t> build_raster_packet(OccupancyGrid& grid, uint64_t generation, ErrorHandler& error);

// Coverage in [0, 1] of hatch pattern `kind` at raster pixel (i, j).
double raster_pattern_coverage(uint32_t kind, const RasterRequest& request, uint32_t layer, uint32_t datatype,
                               uint64_t i, uint64_t j);

}  // namespace zelk
