#pragma once
// Records of the temporary files of compacting import. Each file is a plain
// run of one record type in native byte order, without header; its writer
// counts the records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace zelk::layout {

// One origin of a compaction group, as it arrived.
struct SpillRecord {
    uint64_t group;
    int64_t x;
    int64_t y;
};

// One instance position in database units.
struct OriginRecord {
    int64_t x;
    int64_t y;
};

// `count` (at least 2) instances on one line: along x, `start` is the first x,
// `line` the common y and `step` the x pitch; along y the roles swap.
struct RowRunRecord {
    int64_t start;
    int64_t line;
    int64_t step;
    uint64_t count;
};

static_assert(sizeof(SpillRecord) == 24 && sizeof(OriginRecord) == 16 && sizeof(RowRunRecord) == 32);

// Closes a spill file, then frees the stream buffer it was given.
class SpillFileCloser {
public:
    SpillFileCloser() = default;
    explicit SpillFileCloser(std::unique_ptr<char[]> buffer) noexcept : buffer_(std::move(buffer)) {}
    void operator()(std::FILE* file) noexcept {
        std::fclose(file);
        buffer_.reset();
    }

private:
    std::unique_ptr<char[]> buffer_;
};

// Owns a spill file and its buffer, on every way out of scope.
using SpillFile = std::unique_ptr<std::FILE, SpillFileCloser>;

// A new, empty temporary file for update in binary mode, or none when it
// cannot be made (errno tells why). It has no name on disk, so nothing is
// left behind however the process ends: with an empty `directory` it is
// the system's anonymous temporary file; otherwise it is made in
// `directory`, readable and writable by its owner only, unnamed from the
// start where the system can (`unnamed_open`; false takes the way of
// systems that cannot: a fresh name, removed at once). Reports nothing
// itself.
SpillFile make_spill_file(const std::string& directory, bool unnamed_open = true);

// Flush, then back to the start; false when either fails.
inline bool rewind_spill_file(std::FILE* file) { return std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0; }

// A spill file belongs to one thread, so records skip stdio's stream lock.
// Records are moved one at a time by the million: while the stream's buffer
// has room (or holds the record), it is copied there directly, as getc and
// putc do; the library call fills or empties the buffer.
template <typename Record>
bool write_record(std::FILE* file, const Record& record) {
#ifdef __GLIBC__
    if (file->_IO_write_end - file->_IO_write_ptr >= static_cast<ptrdiff_t>(sizeof(Record))) [[likely]] {
        std::memcpy(file->_IO_write_ptr, &record, sizeof(Record));
        file->_IO_write_ptr += sizeof(Record);
        return true;
    }
    return ::fwrite_unlocked(&record, sizeof(Record), 1, file) == 1;
#else
    return std::fwrite(&record, sizeof(Record), 1, file) == 1;
#endif
}

template <typename Record>
bool read_record(std::FILE* file, Record& record) {
#ifdef __GLIBC__
    if (file->_IO_read_end - file->_IO_read_ptr >= static_cast<ptrdiff_t>(sizeof(Record))) [[likely]] {
        std::memcpy(&record, file->_IO_read_ptr, sizeof(Record));
        file->_IO_read_ptr += sizeof(Record);
        return true;
    }
    return ::fread_unlocked(&record, sizeof(Record), 1, file) == 1;
#else
    return std::fread(&record, sizeof(Record), 1, file) == 1;
#endif
}

}  // namespace zelk::layout
