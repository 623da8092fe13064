#pragma once
// The assets reply of the viewer, once per scene: meshes and outlines of the
// resident cells, atlas recipes, overlay definitions with their strings, and
// the outlines of the cells without a geometry slot.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

inline constexpr uint64_t viewport_asset_section_limit = 25165824;

// Deduplicated UTF-8 strings by index. Holds views: the texts must outlive
// the table (they are the scene's).
class OverlayStringTable {
public:
    // False, with an error recorded, for text that is not UTF-8 or a table
    // beyond the packet's 32-bit limits.
    bool intern(std::string_view text, ErrorHandler& error);
    uint32_t index_of(std::string_view text) const { return index_.at(text); }

    const std::vector<std::string_view>& strings() const noexcept { return strings_; }
    uint64_t total_bytes() const noexcept { return total_bytes_; }

private:
    std::unordered_map<std::string_view, uint32_t> index_;
    std::vector<std::string_view> strings_;
    uint64_t total_bytes_ = 0;
};

bool valid_utf8(std::string_view text);

// The packet of kind 1, or empty with the reason in `error`.
std::vector<uint8_t> viewport_assets(const ViewportScene& scene, uint64_t generation, ErrorHandler& error);

}  // namespace zelk
