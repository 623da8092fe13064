#pragma once
// The viewer's raster request: a small RGBA image of the part of the
// viewport that a content rectangle covers, drawn from every visible layer of
// the hierarchy within fixed budgets.
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

// The raster packet (kind 3); empty with the reason in `error` when the
// request is refused. Budgets met while drawing are no error: they travel in
// the packet's status.
std::vector<uint8_t> viewport_raster(const std::shared_ptr<const ViewportScene>& scene, uint64_t generation,
                                     uint64_t content_width, uint64_t content_height, uint64_t viewport_width,
                                     double x0, double y0, double x1, double y1, double effective_dpr,
                                     uint64_t viewport_height, uint64_t viewport_pixel_x, uint64_t viewport_pixel_y,
                                     uint32_t display_mode, uint64_t max_depth, const std::vector<Layer>& hidden_layers,
                                     const ViewportVisibilityRequest& hidden, ErrorHandler& error);

}  // namespace zelk
