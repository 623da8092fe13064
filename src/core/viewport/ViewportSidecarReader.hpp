#pragma once
// Opening a sidecar file as a scene whose large tables stay in the mapping,
// and the identity of the layout file a sidecar was made from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "viewport/ViewportScene.hpp"

namespace zelk {

class ViewportSidecarMapping;

// What a sidecar remembers of its layout file: canonical path, size and
// last-write time (nanoseconds of the library's file clock).
struct ViewportSourceIdentity {
    std::string canonical_path;
    uint64_t file_size = 0;
    int64_t last_write_time = 0;

    bool operator==(const ViewportSourceIdentity&) const = default;
};

// False (identity unchanged) for a missing path or one that is not a
// regular file.
bool viewport_source_identity(const std::string& path, ViewportSourceIdentity& identity);

// The scene of a mapped sidecar, or empty when the file is damaged, foreign
// or made for another layout, top-cell request or layer table. Its header,
// directory, small sections and manifest are checked here; its record
// chunks on first use.
std::shared_ptr<ViewportScene> read_viewport_sidecar(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                     const ViewportSourceIdentity& identity,
                                                     const std::optional<std::string>& top_cell,
                                                     uint64_t layer_digest);

}  // namespace zelk
