#pragma once
// Streams for exercising the layout codec without files.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "layout/LayoutStream.hpp"

namespace zelk::layout {

// An input over fixed bytes that hands out at most `chunk` bytes per read and
// can be made to fail once `fail_after` bytes have been delivered.
class ByteSource : public InputStream {
public:
    explicit ByteSource(std::vector<uint8_t> data_, uint64_t chunk_ = UINT64_MAX)
        : data(std::move(data_)), chunk(chunk_) {}

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override {
        ++reads;
        largest_request = std::max(largest_request, size);
        count = 0;
        if (offset >= fail_after) {
            error.error("source failed");
            return false;
        }
        count = std::min({size, chunk, static_cast<uint64_t>(data.size()) - offset});
        if (count > 0) std::memcpy(buffer, data.data() + offset, count);
        offset += count;
        return true;
    }

    std::vector<uint8_t> data;
    uint64_t chunk;
    uint64_t offset = 0;
    uint64_t fail_after = UINT64_MAX;
    uint64_t reads = 0;
    uint64_t largest_request = 0;
};

// An output that remembers the size of every write and can fail, with or
// without recording a message of its own.
class RecordingOutput : public OutputStream {
public:
    bool write(const void* data, uint64_t size, ErrorHandler& error) override {
        if (fail) {
            if (report) error.error("sink refused");
            return false;
        }
        write_sizes.push_back(size);
        const auto* in = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), in, in + size);
        return true;
    }
    bool flush(ErrorHandler&) override { return true; }

    std::vector<uint8_t> bytes;
    std::vector<uint64_t> write_sizes;
    bool fail = false;
    bool report = false;
};

// A directory of its own for one test, removed afterwards.
struct ScratchDirectory {
    explicit ScratchDirectory(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Files in `dir` that this process holds open, with a name or without (the
// targets of /proc/self/fd: an unnamed one reads "<dir>/#<inode> (deleted)").
inline size_t files_held_in(const std::filesystem::path& dir) {
    const std::string prefix = std::filesystem::canonical(dir).string() + "/";
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (!gone && target.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

}  // namespace zelk::layout
