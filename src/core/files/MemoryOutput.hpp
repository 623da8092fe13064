#pragma once
#include <ios>
#include <istream>
#include <sstream>
#include <string>

namespace zelk {

// A string stream's buffer that remembers when it could not grow. The
// standard one lets the failed allocation go to the stream, which only turns
// bad: a writer could not tell running out of memory from a broken output.
// Writers that put bytes straight into the buffer see a short write (the
// base class's xsputn grows the buffer through overflow).
class MemoryOutputBuffer final : public std::stringbuf {
public:
    MemoryOutputBuffer() : std::stringbuf(std::ios::in | std::ios::out | std::ios::binary) {}

    bool out_of_memory() const noexcept { return out_of_memory_; }

protected:
    int_type overflow(int_type c) override;

private:
    bool out_of_memory_ = false;
};

// Bytes written into memory (readable and seekable as a string stream),
// owning its buffer.
class MemoryOutputStream final : public std::iostream {
public:
    MemoryOutputStream() : std::iostream(nullptr) { rdbuf(&buffer_); }
    MemoryOutputStream(const MemoryOutputStream&) = delete;
    MemoryOutputStream& operator=(const MemoryOutputStream&) = delete;

    bool out_of_memory() const noexcept { return buffer_.out_of_memory(); }
    // The bytes written, moved out: the stream is left empty.
    std::string take() { return std::move(buffer_).str(); }

private:
    MemoryOutputBuffer buffer_;
};

// True when `output` is an in-memory output that could not grow: its
// failure is a memory error, not a failed input or output.
bool ran_out_of_memory(const std::ios& output) noexcept;

}  // namespace zelk
