#pragma once
// The image a query sends in place of the inline geometry of a flat top cell
// too large to send: the visible layers of the scene's direct field composed
// over the part of the window the field covers.
#include <cstdint>
#include <vector>

#include "viewport/ViewportDirectField.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

// Largest packet a query may send.
inline constexpr uint64_t viewport_packet_limit = 4194304;

// Fills `payload` with the composite image section: the covered box (four
// f64, user units), width, height, pixel format 1, bytes per row and the
// premultiplied RGBA8 pixels, row 0 at the minimum y. `packet_bytes` is the
// size of the packet without this section's payload; the image keeps the
// whole packet within viewport_packet_limit, within 1024 × 768 pixels and
// within the source samples it shows. Layer colours come from the scene's
// layer records; a layer whose bit is set in `hidden_layers` is left out.
// False, with `payload` empty, when no image can be made: the caller then
// sends a density proxy of the field instead.
bool direct_field_composite_image(const ViewportScene& scene, const ViewportDirectField& field,
                                  const FloatBox& window, double viewport_width, double viewport_height,
                                  const std::vector<bool>& hidden_layers, uint64_t packet_bytes,
                                  std::vector<uint8_t>& payload);

}  // namespace zelk
