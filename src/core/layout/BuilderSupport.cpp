#include "layout/BuilderSupport.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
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

// Named spill files this thread has open, so that closing one removes it.
// Files still open when the thread ends stay on disk.
std::unordered_map<std::FILE*, std::string>& spill_file_registry() {
    thread_local std::unordered_map<std::FILE*, std::string> registry;
    return registry;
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
    if (directory.empty()) return std::tmpfile();
    std::random_device device;
    std::mt19937_64 engine(device());
    auto& registry = spill_file_registry();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = directory + "/zelphane_" + std::to_string(spill_file_counter.fetch_add(1)) + "_" +
                           std::to_string(engine()) + ".tmp";
        std::FILE* file = create_exclusive(path);
        if (file == nullptr) continue;
        registry.try_emplace(file, std::move(path));
        return file;
    }
    return nullptr;
}

void close_spill_file(std::FILE* file) {
    if (file != nullptr) std::fclose(file);
    auto& registry = spill_file_registry();
    auto it = registry.find(file);
    if (it == registry.end()) return;
    std::error_code ignored;
    std::filesystem::remove(it->second, ignored);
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
