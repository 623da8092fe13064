#include "viewport/ViewportCache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "object/SymbolicLinks.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/Technology.hpp"
#include "viewport/ViewportSidecarMapping.hpp"

namespace zelk {

namespace {

// Values fed to a key: strings end in 0xff, numbers and flags are eight
// little-endian bytes.
struct KeyHash {
    uint64_t hash = 0xcbf29ce484222325ull;

    void text(const std::string& value) {
        hash = viewport_fnv1a(value.data(), value.size(), hash);
        const uint8_t end = 0xff;
        hash = viewport_fnv1a(&end, 1, hash);
    }
    void number(uint64_t value) {
        uint8_t bytes[8];
        for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
        hash = viewport_fnv1a(bytes, 8, hash);
    }
};

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The folder exists as a real directory of ours that nobody else may write.
bool private_folder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && trusted_cache_entry(info);
}

// Makes the missing folders of `directory`, outermost first, private to this
// user; false when one cannot be made, or when the way to it passes a link
// that may not be followed (nothing is made through such a link).
bool make_private_directories(const std::filesystem::path& directory) {
    if (directory.empty()) return true;
    std::filesystem::path refused;
    return make_directories(directory, 0700, refused) == 0;
}

}  // namespace

uint64_t viewport_style_key(const std::shared_ptr<Technology>& technology) {
    KeyHash key;
    key.number(technology ? 1 : 0);
    if (!technology) return key.hash;
    for (const auto& [name, style] : technology->layers) {
        key.text(name);
        key.number(style ? 1 : 0);
        if (!style) continue;
        key.number(style->layer.layer);
        key.number(style->layer.datatype);
        key.text(style->description);
        for (uint8_t component : style->color) key.number(component);
        key.number(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(style->pattern))));
    }
    return key.hash;
}

uint64_t viewport_cache_key(const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t style_key) {
    KeyHash key;
    key.text(identity.canonical_path);
    key.number(top_cell ? 1 : 0);
    if (top_cell) key.text(*top_cell);
    key.number(style_key);
    return key.hash;
}

std::optional<std::filesystem::path> viewport_cache_directory(const std::optional<std::string>& cache_dir) {
    if (cache_dir) {
        if (cache_dir->empty()) return std::nullopt;
        return std::filesystem::path(*cache_dir);
    }
    if (const char* xdg = environment("XDG_CACHE_HOME"))
        return std::filesystem::path(xdg) / "zelphane" / "live-viewer";
    if (const char* home = environment("HOME"))
        return std::filesystem::path(home) / ".cache" / "zelphane" / "live-viewer";
    std::error_code code;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(code);
    if (code) return std::nullopt;
    // A shared folder: ours only when we made it private or find it so.
    const std::filesystem::path folder = temporary / ("zelphane-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_folder(folder)) return std::nullopt;
    const std::filesystem::path directory = folder / "live-viewer";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_folder(directory)) return std::nullopt;
    return directory;
}

std::optional<std::filesystem::path> prepare_viewport_cache_directory(const std::filesystem::path& directory) {
    if (!make_private_directories(directory)) return std::nullopt;
    // The folder the links lead to is the one checked and used; a link
    // another user planted in a shared folder leads nowhere.
    int code = 0;
    std::filesystem::path refused;
    std::filesystem::path real = resolve_links(directory, code, refused);
    if (code || !private_folder(real) || ::access(real.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    return real;
}

std::string viewport_sidecar_name(uint64_t cache_key) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(cache_key));
    return std::string(text) + ".qlvs";
}

}  // namespace zelk
