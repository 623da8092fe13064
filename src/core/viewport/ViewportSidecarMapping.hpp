#pragma once
// A read-only shared mapping of a whole file, kept alive by every scene or
// cache that reads from it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace zelk {

// The cache's trust rule, for its folders and files alike: owned by this
// user; a folder besides is a real directory nobody else may write, a file a
// regular file with mode 0600. Anyone else able to write there could plant a
// scene under the name the next open looks for.
bool trusted_cache_entry(const struct stat& info) noexcept;

// Whether the cache may use the file at `path`: missing (to be written) or
// trusted; anything else under the name turns the cache off for it.
bool usable_cache_file(const std::string& path) noexcept;

class ViewportSidecarMapping {
public:
    // Maps the whole file read-only; empty for a missing, unreadable or
    // empty file, and for one the cache may not trust (a link included).
    static std::shared_ptr<ViewportSidecarMapping> open(const std::string& path);

    ViewportSidecarMapping(const ViewportSidecarMapping&) = delete;
    ViewportSidecarMapping& operator=(const ViewportSidecarMapping&) = delete;
    ~ViewportSidecarMapping();

    const uint8_t* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return size_; }

    // Tells the kernel the pages may be dropped; they are read again on use.
    void advise_unused() const noexcept;

    // Whether the file still has the size it was mapped with. Pages past a
    // shrunk file's end cannot be read (the access ends the process), so
    // readers ask before they first read a part of it.
    bool unchanged() const noexcept;

    // Only `open` makes mappings.
    struct Key {
        explicit Key() = default;
    };
    ViewportSidecarMapping(Key, const uint8_t* data, uint64_t size, void* base, int fd)
        : data_(data), size_(size), base_(base), fd_(fd) {}

private:

    const uint8_t* data_;
    uint64_t size_;
    void* base_;
    int fd_;  // kept to ask the file's size: the name may be another file's by then
};

// FNV-1a over `size` bytes, continuing from `hash`.
inline uint64_t viewport_fnv1a(const void* bytes, size_t size, uint64_t hash = 0xcbf29ce484222325ull) noexcept {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace zelk
