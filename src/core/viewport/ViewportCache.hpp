#pragma once
// Where the sidecar of a layout file lives: the keys that name it and the
// per-user cache directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "viewport/ViewportSidecarReader.hpp"

namespace zelk {

class Technology;

// FNV-1a-64 of the technology's layer styles (names, numbers, descriptions,
// colours, patterns), or of its absence.
uint64_t viewport_style_key(const std::shared_ptr<Technology>& technology);

// FNV-1a-64 of the canonical path, the top-cell request and the style key.
uint64_t viewport_cache_key(const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t style_key);

// The cache directory: `cache_dir` itself, else XDG_CACHE_HOME or HOME's
// .cache, else a private folder in the temporary directory; empty when
// caching is off (an empty `cache_dir`, no usable folder).
std::optional<std::filesystem::path> viewport_cache_directory(const std::optional<std::string>& cache_dir);

// Creates `directory` (missing folders, its parents among them, private to
// this user) and gives its real path; empty when it cannot be made, this
// process cannot write into it, or the cache may not trust it (see
// trusted_cache_entry).
std::optional<std::filesystem::path> prepare_viewport_cache_directory(const std::filesystem::path& directory);

// The cache key in lower-case hexadecimal with ".qlvs".
std::string viewport_sidecar_name(uint64_t cache_key);

}  // namespace zelk
