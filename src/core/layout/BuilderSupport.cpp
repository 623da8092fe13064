#include "layout/BuilderSupport.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::layout {

namespace {

constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();

constexpr bool fits(__int128 v) noexcept { return v >= lowest && v <= highest; }

// Distinct names between the threads of one process.
std::atomic<uint64_t> spill_file_counter{0};

// Spill files move tens of megabytes in small records; the default
// page-sized stdio buffer costs a system call every 4 KiB.
constexpr size_t spill_buffer_bytes = 256 * 1024;

struct SpillFileEntry {
    std::string path;  // empty for anonymous files
    std::unique_ptr<char[]> buffer;
};

// Spill files this thread has open, with their buffers, so that closing one
// frees its buffer and removes a named file. Files still open when the thread
// ends are closed before their buffers go (named ones stay on disk).
struct SpillFileRegistry {
    std::unordered_map<std::FILE*, SpillFileEntry> files;
    SpillFileRegistry() = default;
    SpillFileRegistry(const SpillFileRegistry&) = delete;
    SpillFileRegistry& operator=(const SpillFileRegistry&) = delete;
    ~SpillFileRegistry() {
        for (auto& entry : files) std::fclose(entry.first);
    }
};

std::unordered_map<std::FILE*, SpillFileEntry>& spill_file_registry() {
    thread_local SpillFileRegistry registry;
    return registry.files;
}

std::FILE* register_spill_file(std::FILE* file, std::string path) {
    auto buffer = std::make_unique_for_overwrite<char[]>(spill_buffer_bytes);
    std::setvbuf(file, buffer.get(), _IOFBF, spill_buffer_bytes);
    spill_file_registry().insert_or_assign(file, SpillFileEntry{std::move(path), std::move(buffer)});
    return file;
}

// Exclusive creation with owner-only access; the open flags rather than
// fopen's "x" mode, so the permissions do not depend on the umask.
std::FILE* create_exclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        errno = saved;
    }
    return file;
}

}  // namespace

bool checked_range_fits(int64_t x, int64_t y, int64_t radius, ErrorHandler& errors) {
    const __int128 r = radius;
    if (fits(x - r) && fits(x + r) && fits(y - r) && fits(y + r)) return true;
    errors.error("layout circle bounds exceed the coordinate range");
    return false;
}

bool checked_positive_difference(int64_t a, int64_t b, int64_t& out) {
    const __int128 d = __int128{a} - b;
    if (d < 1 || d > highest) return false;
    out = static_cast<int64_t>(d);
    return true;
}

std::FILE* open_spill_file(const std::string& directory) {
    if (directory.empty()) {
        std::FILE* file = std::tmpfile();
        return file == nullptr ? nullptr : register_spill_file(file, {});
    }
    std::random_device device;
    std::mt19937_64 engine(device());
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = directory + "/zelphane_" + std::to_string(spill_file_counter.fetch_add(1)) + "_" +
                           std::to_string(engine()) + ".tmp";
        std::FILE* file = create_exclusive(path);
        if (file == nullptr) continue;
        return register_spill_file(file, std::move(path));
    }
    return nullptr;
}

void close_spill_file(std::FILE* file) {
    if (file != nullptr) std::fclose(file);
    auto& registry = spill_file_registry();
    auto it = registry.find(file);
    if (it == registry.end()) return;
    if (!it->second.path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(it->second.path, ignored);
    }
    registry.erase(it);
}

bool copy_spill_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& errors,
                        const std::string& context) {
    constexpr size_t block = 4096;
    std::array<std::array<int64_t, 2>, block> buffer{};
    while (count > 0) {
        const size_t c = count < block ? static_cast<size_t>(count) : block;
        if (std::fread(buffer.data(), 16, c, source) != c || std::fwrite(buffer.data(), 16, c, destination) != c) {
            errors.error(context + ": unable to copy temporary origins");
            return false;
        }
        count -= c;
    }
    return true;
}

}  // namespace zelk::layout
