#include "layout/SpillFiles.hpp"

#include <atomic>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::layout {

namespace {

// Distinct names between the threads of one process.
std::atomic<uint64_t> spill_file_counter{0};

// Spill files move tens of megabytes in small records; the default
// page-sized stdio buffer costs a system call every 4 KiB.
constexpr size_t spill_buffer_bytes = 256 * 1024;

constexpr int spill_open_flags = O_RDWR | O_CLOEXEC;
constexpr mode_t owner_only = S_IRUSR | S_IWUSR;

// A descriptor of a new file in `directory` that has no name, or -1 with
// errno set. The open flags rather than a library call, so that the
// permissions do not depend on the umask.
int create_unnamed(const std::string& directory, bool unnamed_open) {
#ifdef O_TMPFILE
    if (unnamed_open) {
        const int fd = ::open(directory.c_str(), O_TMPFILE | spill_open_flags, owner_only);
        // Kernels and file systems without it refuse it in one of these ways.
        if (fd >= 0 || (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)) return fd;
    }
#else
    (void)unnamed_open;
#endif
    std::random_device device;
    std::mt19937_64 engine(device());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = directory + "/zelphane_" + std::to_string(spill_file_counter.fetch_add(1)) + "_" +
                                 std::to_string(engine()) + ".tmp";
        const int fd = ::open(path.c_str(), spill_open_flags | O_CREAT | O_EXCL, owner_only);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::unlink(path.c_str()) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        return fd;
    }
    return -1;
}

}  // namespace

SpillFile make_spill_file(const std::string& directory, bool unnamed_open) {
    auto buffer = std::make_unique_for_overwrite<char[]>(spill_buffer_bytes);
    std::FILE* file = nullptr;
    if (directory.empty()) {
        file = std::tmpfile();
    } else {
        const int fd = create_unnamed(directory, unnamed_open);
        if (fd < 0) return nullptr;
        file = ::fdopen(fd, "w+b");
        if (file == nullptr) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
    if (file == nullptr) return nullptr;
    std::setvbuf(file, buffer.get(), _IOFBF, spill_buffer_bytes);
    return SpillFile(file, SpillFileCloser(std::move(buffer)));
}

}  // namespace zelk::layout
