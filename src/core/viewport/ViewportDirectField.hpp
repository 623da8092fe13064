#pragma once
// The direct field of a heavy flat top cell: per layer, a grid over the
// geometry bounds counting the records whose box covers each grid cell. It
// is built in memory, or kept in a ".qlvl" file beside the scene's sidecar
// and read in place from a mapping.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

class ViewportScene;

struct ViewportDirectField {
    uint64_t top_cell = 0;
    std::array<int64_t, 4> bounds{};  // min x, min y, max x, max y
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> plane_layers;  // ascending layer record indices
    std::vector<float> samples;          // empty for a mapped field
    const uint8_t* mapped_samples = nullptr;
    std::shared_ptr<ViewportSidecarMapping> mapping;

    uint64_t sample_count() const noexcept { return uint64_t{width} * height * plane_layers.size(); }
    // Sample (plane p, row r, column c) is at p·width·height + r·width + c.
    float sample(uint64_t index) const noexcept {
        if (!mapped_samples) return samples[index];
        float value;
        std::memcpy(&value, mapped_samples + 4 * index, 4);
        return value;
    }
    // The samples' bytes: read in place from the mapping, or held in memory.
    uint64_t mapped_bytes() const noexcept { return mapped_samples ? 4 * sample_count() : 0; }
    uint64_t retained_bytes() const noexcept { return static_cast<uint64_t>(samples.capacity()) * sizeof(float); }
};

// The shape a direct field of a scene's top cell takes.
struct ViewportDirectFieldLayout {
    std::array<int64_t, 4> bounds{};
    std::vector<uint32_t> plane_layers;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline constexpr uint32_t direct_field_max_side = 2560;
inline constexpr uint64_t direct_field_max_samples = 24000000;
inline constexpr uint64_t direct_field_header_size = 112;

// Grid cells [first, end) that [lo, hi] covers when [min, max] is cut into n
// equal cells; exact in integers (min <= lo <= hi <= max, min < max).
void direct_field_cell_range(int64_t lo, int64_t hi, int64_t min, int64_t max, uint32_t n, uint32_t& first,
                             uint32_t& end);

// Writes `field` to a new file beside `target` and renames it onto `target`;
// true when the complete file is in place. The target itself is never
// opened, so a symbolic link there is replaced, not followed.
bool write_direct_field(const std::string& target, uint64_t scene_key, const ViewportDirectField& field);

// The field stored in `mapping`, or empty unless the file is whole and made
// for this scene and key.
std::shared_ptr<ViewportDirectField> read_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t scene_key, const ViewportScene& scene);

// The cache file of a sidecar: the same path with the extension ".qlvl".
std::string direct_field_path_for(const std::string& sidecar_path);

}  // namespace zelk
