#pragma once
// Writing a scene built from a layout file as a sidecar file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportSceneBuilder.hpp"
#include "viewport/ViewportSidecarReader.hpp"

namespace zelk {

// Writes `scene` to a new private file beside `output` and renames it over
// `output`; true when the whole file is in place. False leaves `output` as
// it was and no temporary file behind.
bool write_viewport_sidecar(const ViewportScene& scene, const std::filesystem::path& output,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t layer_digest);

// The same for a scene that `builder` built without its geometry (which
// stays staged): the records are read back from the staging files, one pass
// per section, and never held in memory as a whole. `interrupt`, when
// given, is polled per record written; once it stops the writer, nothing is
// written and the result is false.
bool write_viewport_sidecar(ViewportSceneBuilder& builder, const ViewportScene& scene,
                            const std::filesystem::path& output, const ViewportSourceIdentity& identity,
                            const std::optional<std::string>& top_cell, uint64_t layer_digest,
                            InterruptCheck* interrupt = nullptr);

}  // namespace zelk
