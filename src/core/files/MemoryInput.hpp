#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "object/LargePageAllocator.hpp"

namespace zelk {

// A file's bytes held whole as the input of a stream. The design-file
// decoders take fields straight from it, which a string stream's buffer does
// not allow, and a position query or a seek builds no sentry. Large files'
// bytes lie on large pages where the system offers them: reading one into
// fresh memory then costs a page fault per 2 MiB instead of per 4 KiB.
class MemoryInputBuffer final : public std::streambuf {
public:
    explicit MemoryInputBuffer(std::string_view bytes);
    MemoryInputBuffer(LargePageArray<char> bytes, size_t size) noexcept;

    const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(eback()); }
    uint64_t size() const noexcept { return static_cast<uint64_t>(egptr() - eback()); }
    const unsigned char* next() const noexcept { return reinterpret_cast<const unsigned char*>(gptr()); }
    uint64_t available() const noexcept { return static_cast<uint64_t>(egptr() - gptr()); }
    uint64_t position() const noexcept { return static_cast<uint64_t>(gptr() - eback()); }
    // Moves on by `count` bytes, at most available().
    void skip(uint64_t count) noexcept { setg(eback(), gptr() + count, egptr()); }
    // Moves to an absolute position; false, not moving, past the end.
    bool move_to(uint64_t position) noexcept {
        if (position > static_cast<uint64_t>(egptr() - eback())) return false;
        setg(eback(), eback() + position, egptr());
        return true;
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    std::streamsize xsgetn(char* data, std::streamsize count) override;

private:
    LargePageArray<char> bytes_;
};

// A read-only stream over the bytes, owning its buffer. Writes fail, as on a
// string stream opened for input only.
class MemoryInputStream final : public std::iostream {
public:
    explicit MemoryInputStream(std::string_view bytes);
    // Takes the bytes as they are: a file read into memory needs no copy
    // and no zero filling first.
    MemoryInputStream(LargePageArray<char> bytes, size_t size);
    MemoryInputStream(const MemoryInputStream&) = delete;
    MemoryInputStream& operator=(const MemoryInputStream&) = delete;

    MemoryInputBuffer& buffer() noexcept { return buffer_; }

private:
    MemoryInputBuffer buffer_;
};

}  // namespace zelk
