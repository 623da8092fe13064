/*
 * Serves a byte array as stream input by pointing the get area at the whole array once. Reads and
 * seeks then only move the current pointer between fixed ends, so no refill is needed and reaching
 * the end is end of file. The stream class owns the buffer and attaches it after construction.
 */
#include "files/MemoryInput.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelk {

MemoryInputBuffer::MemoryInputBuffer(std::string_view bytes)
    : bytes_(make_large_page_array<char>(bytes.size())) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    setg(bytes_.get(), bytes_.get(), bytes_.get() + bytes.size());
}

// Takes ownership without copying; size must not exceed the array's length.
MemoryInputBuffer::MemoryInputBuffer(LargePageArray<char> bytes, size_t size) noexcept : bytes_(std::move(bytes)) {
    setg(bytes_.get(), bytes_.get(), bytes_.get() + size);
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                      std::ios_base::openmode which) {
    const pos_type refused(off_type(-1));
    // Input positions only: a request that names the output is refused.
    if (!(which & std::ios_base::in) || (which & std::ios_base::out)) return refused;
    const off_type size = egptr() - eback();
    const off_type from = direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? gptr() - eback() : size;
    off_type target = 0;
    // Exactly size is allowed, as the end position: in 10 bytes, offset -3 from the end gives 7,
    // and +1 is refused.
    if (__builtin_add_overflow(from, offset, &target) || target < 0 || target > size) return refused;
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

std::streamsize MemoryInputBuffer::xsgetn(char* data, std::streamsize count) {
    const uint64_t wanted = count > 0 ? static_cast<uint64_t>(count) : 0;
    // A short read returns fewer bytes than asked; a negative count reads none.
    const auto taken = static_cast<std::streamsize>(std::min(wanted, available()));
    if (taken > 0) std::memcpy(data, gptr(), static_cast<size_t>(taken));
    skip(static_cast<uint64_t>(taken));
    return taken;
}

MemoryInputStream::MemoryInputStream(std::string_view bytes) : std::iostream(nullptr), buffer_(bytes) {
    // The buffer exists only now; setting it clears the state the null one set.
    rdbuf(&buffer_);
}

MemoryInputStream::MemoryInputStream(LargePageArray<char> bytes, size_t size)
    : std::iostream(nullptr), buffer_(std::move(bytes), size) {
    rdbuf(&buffer_);
}

}  // namespace zelk
