#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/InterruptibleInput.hpp"
#include "object/ReplacingFile.hpp"

namespace zelk::layout {

// Records "<context> at byte <position>: <detail>" as the handler's error,
// unless an error is already recorded (the first failure is the one shown);
// `code` is the failure's errno value, when it has one (see
// ErrorHandler::system_error).
void report_error(ErrorHandler& error, uint64_t position, std::string_view context, const std::string& detail,
                  int code = 0);

// Byte source of the layout readers. Every operation that can fail returns
// false after recording the failure; none throws for bad input.
class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream();

    // Up to `size` bytes from the source; count 0 with true is end of input,
    // a short count with true is not an error.
    virtual bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) = 0;

    // Serves the lookahead first, then at most one source read; may return
    // fewer bytes than asked.
    bool read_some(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error);
    // The next bytes without consuming them (fewer at end of input);
    // `position` is unchanged.
    bool peek(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error);
    // All `size` bytes, or "truncated input" at the position where the item
    // began. Small reads from a buffering source take the buffered bytes
    // without a call to the source.
    bool read_exact(void* buffer, uint64_t size, ErrorHandler& error, std::string_view context) {
        if (lookahead_used == lookahead.size() && static_cast<uint64_t>(window_end - window_next) >= size) {
            if (size > 0) std::memcpy(buffer, window_next, size);
            window_next += size;
            position += size;
            return true;
        }
        return read_exact_from_source(buffer, size, error, context);
    }

    // The next `size` bytes in place when a buffering source holds them all
    // (null otherwise), without consuming them; consume_buffered(size) then
    // moves past them.
    const uint8_t* buffered_bytes(uint64_t size) const {
        return lookahead_used == lookahead.size() && static_cast<uint64_t>(window_end - window_next) >= size
                   ? window_next
                   : nullptr;
    }
    void consume_buffered(uint64_t size) {
        window_next += size;
        position += size;
    }

    // Bytes taken from the source by peek; those from lookahead_used on are
    // still to be delivered.
    std::vector<uint8_t> lookahead;
    uint64_t lookahead_used = 0;
    // Offset of the next byte read_some delivers.
    uint64_t position = 0;

protected:
    // Bytes a buffering source has taken in but not yet delivered; its read
    // serves them first. Always after any lookahead in stream order.
    const uint8_t* window_next = nullptr;
    const uint8_t* window_end = nullptr;

private:
    bool read_exact_from_source(void* buffer, uint64_t size, ErrorHandler& error, std::string_view context);
};

// Byte sink of the layout writers.
class OutputStream {
public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    virtual ~OutputStream();

    // Writes all bytes or records an error and returns false.
    virtual bool write(const void* data, uint64_t size, ErrorHandler& error) = 0;
    virtual bool flush(ErrorHandler& error) = 0;

    // write, counting the bytes; a failure the stream did not report itself
    // becomes "<context> at byte <n>: write failed".
    bool write_all(const void* data, uint64_t size, ErrorHandler& error, std::string_view context);

    uint64_t bytes_written = 0;
};

// A file opened for binary reading. Opening failures are reported by the
// constructor; test is_open before use. The file is read in large blocks: a
// reader takes its many small items from memory, not one library call each.
// A block small enough to stay in the core's own cache between the copy
// into it and the decoding of it reads long polygons faster than a larger one.
// With `interrupt`, opening and reading ask it as InterruptibleInput does (a
// pipe that waits for its writer or its data included): once it stops the
// work, reads fail with the interruption recorded.
class FileInputStream : public InputStream {
public:
    static constexpr uint64_t block_size = uint64_t{1} << 18;

    FileInputStream(const std::filesystem::path& path, ErrorHandler& error, InterruptCheck* interrupt = nullptr);
    ~FileInputStream() override;

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;
    bool is_open() const noexcept { return file.is_open(); }

    InterruptibleInput file;
    std::string path;

private:
    // Allocated by the first read that needs it.
    std::unique_ptr<uint8_t[]> block;
};

// A file written for the target path (see ReplacingFile): it takes the
// target's place with commit; until then, and when anything fails, the
// target stays as it was.
class FileOutputStream : public OutputStream {
public:
    FileOutputStream(const std::filesystem::path& path, ErrorHandler& error);
    ~FileOutputStream() override;

    bool write(const void* data, uint64_t size, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override;
    // Flushes, closes and puts the file in place; reports any failure, and
    // an interruption as InterruptCheck::report does (`interrupt` as
    // ReplacingFile::commit takes it).
    bool commit(ErrorHandler& error, InterruptCheck* interrupt = nullptr);
    bool is_open() const noexcept { return file.is_open(); }

    ReplacingFile file;
    std::string path;
};

// Everything written, kept in memory; the owner reads `bytes` afterwards.
class MemoryOutputStream : public OutputStream {
public:
    bool write(const void* data, uint64_t size, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override;

    std::vector<uint8_t> bytes;
};

}  // namespace zelk::layout
