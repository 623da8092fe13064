/*
 * Carries bytes for the layout readers and writers: input arrives from a file through a lookahead
 * and a block buffer, output goes to a file or a growing byte vector. Input bytes leave in stream
 * order, first the lookahead that peek filled, then the window over the block, then the file. The
 * stream position advances only as bytes are delivered, so peeking leaves it alone. On the output
 * side write_all does the counting, and a file reaches its target path only through commit.
 * Failures go to the handler through report_error, and the caller gets false.
 */
#include "layout/LayoutStream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "object/Utilities.hpp"

namespace zelk::layout {

void report_error(ErrorHandler& error, uint64_t position, std::string_view context, const std::string& detail,
                  int code) {
    if (error.level >= ErrorHandler::error_level) return;
    std::string text;
    // The fixed text and number need at most 9 + 20 + 2 = 31 characters, as a 64-bit position has
    // up to 20 digits, so 32 spare characters avoid a second allocation.
    text.reserve(context.size() + detail.size() + 32);
    text.append(context);
    text.append(" at byte ");
    text.append(std::to_string(position));
    text.append(": ");
    text.append(detail);
    error.system_error(code, std::move(text));
}

namespace {

std::string file_context(const std::string& path) { return "layout file " + path; }

// Copied into a string at once, since a later strerror call may overwrite the buffer it returns.
std::string system_error_text(int code) { return std::strerror(code); }

}  // namespace

// ---------------------------------------------------------------------------
// InputStream

InputStream::~InputStream() = default;

// With 3 bytes of lookahead and 10 wanted, copies the 3 and asks the source once for 7; if that
// yields 4, the count is 7. When the source fails, the lookahead bytes already copied stay
// consumed and counted.
bool InputStream::read_some(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    count = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t available = lookahead.size() - lookahead_used;
    if (available > 0 && size > 0) {
        uint64_t taken = std::min(size, available);
        std::memcpy(out, lookahead.data() + lookahead_used, taken);
        lookahead_used += taken;
        count += taken;
        position += taken;
        if (lookahead_used == lookahead.size()) {
            lookahead.clear();
            lookahead_used = 0;
        }
    }
    if (count < size) {
        uint64_t delivered = 0;
        bool ok = read(out + count, size - count, delivered, error);
        if (!ok) return false;
        count += delivered;
        position += delivered;
    }
    return true;
}

bool InputStream::peek(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    count = 0;
    while (lookahead.size() - lookahead_used < size) {
        // Grows in steps of at most 4096 bytes, so a huge `size` on a short input does not
        // allocate it all up front.
        uint64_t wanted = std::min<uint64_t>(size - (lookahead.size() - lookahead_used), 4096);
        uint64_t old_size = lookahead.size();
        lookahead.resize(old_size + wanted);
        uint64_t delivered = 0;
        bool ok = read(lookahead.data() + old_size, wanted, delivered, error);
        // Cuts off the part the source did not fill; bytes from earlier steps stay for later
        // reads, even on failure.
        lookahead.resize(old_size + (ok ? delivered : 0));
        if (!ok) return false;
        if (delivered == 0) break;
    }
    count = std::min(size, static_cast<uint64_t>(lookahead.size() - lookahead_used));
    if (count > 0) std::memcpy(buffer, lookahead.data() + lookahead_used, count);
    return true;
}

bool InputStream::read_exact_from_source(void* buffer, uint64_t size, ErrorHandler& error,
                                         std::string_view context) {
    // Kept because read_some moves `position`, while the error must name where the item began.
    uint64_t start = position;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < size) {
        uint64_t count = 0;
        if (!read_some(out + done, size - done, count, error)) return false;
        // At least one byte was asked for, so zero means end of input and not merely a short read.
        if (count == 0) {
            report_error(error, start, context, "truncated input");
            return false;
        }
        done += count;
    }
    return true;
}

// ---------------------------------------------------------------------------
// OutputStream

OutputStream::~OutputStream() = default;

bool OutputStream::write_all(const void* data, uint64_t size, ErrorHandler& error, std::string_view context) {
    uint64_t start = bytes_written;
    bool ok = write(data, size, error);
    if (ok) {
        bytes_written += size;
    } else if (error.level != ErrorHandler::error_level) {
        report_error(error, start, context, "write failed");
    }
    return ok;
}

// ---------------------------------------------------------------------------
// File streams

FileInputStream::FileInputStream(const std::filesystem::path& path_, ErrorHandler& error, InterruptCheck* interrupt)
    : file(path_, interrupt), path(path_.string()) {
    if (file.report(error, "Reading '" + path + "'")) return;
    if (!file.is_open()) report_error(error, 0, file_context(path), system_error_text(file.error_code()));
}

FileInputStream::~FileInputStream() = default;

// A buffered remainder is returned alone, even when short: with 4 bytes left, a request for 10
// gets 4, and the next call goes to the file.
bool FileInputStream::read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    count = 0;
    if (!file.is_open()) {
        report_error(error, position, file_context(path), "file is not open");
        return false;
    }
    if (size == 0) return true;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t buffered = static_cast<uint64_t>(window_end - window_next);
    if (buffered > 0) {
        count = std::min(size, buffered);
        std::memcpy(out, window_next, count);
        window_next += count;
        return true;
    }
    // Reached only with the window empty, so reading past the block cannot skip undelivered bytes.
    if (size >= block_size) {
        // Large requests go straight to the caller's buffer.
        count = file.read(out, size);
    } else {
        if (!block) block = std::make_unique_for_overwrite<uint8_t[]>(block_size);
        const uint64_t filled = file.read(block.get(), block_size);
        count = std::min(size, filled);
        std::memcpy(out, block.get(), count);
        // A full block of 262144 bytes and a request for 4 leave 262140 in the window. At end of
        // input both pointers meet, leaving it empty.
        window_next = block.get() + count;
        window_end = block.get() + filled;
    }
    if (file.report(error, "Reading '" + path + "'")) {
        count = 0;
        return false;
    }
    // Bytes that arrived before a failure are still delivered; only a call that got none reports
    // it. None without a failure is end of input.
    if (count > 0 || !file.failed()) return true;
    report_error(error, position, file_context(path), system_error_text(file.error_code()));
    return false;
}

FileOutputStream::FileOutputStream(const std::filesystem::path& path_, ErrorHandler& error)
    : file(path_), path(path_.string()) {
    if (!file.is_open()) report_error(error, 0, file_context(path), file.error_text(), file.error_code);
}

FileOutputStream::~FileOutputStream() = default;

// Leaves `bytes_written` to write_all, so an error here names the offset at which this write
// began.
bool FileOutputStream::write(const void* data, uint64_t size, ErrorHandler& error) {
    if (!file.is_open()) {
        report_error(error, bytes_written, file_context(path), "file is not open");
        return false;
    }
    if (file.write(data, size)) return true;
    report_error(error, bytes_written, file_context(path), file.error_text(), file.error_code);
    return false;
}

bool FileOutputStream::flush(ErrorHandler& error) {
    if (!file.is_open()) {
        report_error(error, bytes_written, file_context(path), "file is not open");
        return false;
    }
    // Cleared so that a stale value is not taken for the cause; a failure that sets none is
    // reported as EIO.
    errno = 0;
    if (std::fflush(file.file()) == 0) return true;
    report_error(error, bytes_written, file_context(path), system_error_text(errno ? errno : EIO));
    return false;
}

bool FileOutputStream::commit(ErrorHandler& error, InterruptCheck* interrupt) {
    if (!file.is_open()) {
        report_error(error, bytes_written, file_context(path), "file is not open");
        return false;
    }
    if (file.commit(interrupt)) return true;
    // `interrupt` may be null, so it is used only once the file says it was interrupted. If its
    // report returns false, the file's own error is recorded instead.
    if (file.interrupted() && interrupt->report(error, "Writing '" + path + "'")) return false;
    report_error(error, bytes_written, file_context(path), file.error_text(), file.error_code);
    return false;
}

// ---------------------------------------------------------------------------
// MemoryOutputStream

bool MemoryOutputStream::write(const void* data, uint64_t size, ErrorHandler&) {
    if (size == 0) return true;
    // At least doubles the size when room runs out, so many small writes do not reallocate each
    // time: a full 100 bytes plus 30 reserves 200, plus 300 reserves 400. `data` must not point
    // into `bytes`, which may move here.
    if (bytes.capacity() - bytes.size() < size) bytes.reserve(bytes.size() + std::max<uint64_t>(bytes.size(), size));
    auto* in = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), in, in + size);
    return true;
}

bool MemoryOutputStream::flush(ErrorHandler&) { return true; }

}  // namespace zelk::layout
