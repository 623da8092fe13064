#include "files/QlfPrimitives.hpp"

#include <bit>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <streambuf>

#include "files/MemoryInput.hpp"
#include "files/QlfStream.hpp"

namespace zelk {

namespace {

using qlf_encoding::encode_varint;
using qlf_encoding::get_le;
using qlf_encoding::put_le64;
using qlf_encoding::signed_varint_code;
using qlf_encoding::varint_extra_bytes;
using qlf_encoding::varint_value;

}  // namespace

// The writes below go straight to the stream's buffer through
// write_to_buffer, which keeps the states a sentry would set: records are
// made of many small fields.
void write_varint(std::ostream& out, uint64_t value) {
    char buffer[9];
    write_to_buffer(out, buffer, static_cast<size_t>(encode_varint(value, buffer)));
}

void write_varint32(std::ostream& out, uint32_t value) { write_varint(out, value); }

void write_to_buffer(std::ostream& out, const char* data, size_t count) {
    if (!out.good()) {
        if (out.bad()) out.setstate(std::ios::failbit);
        return;
    }
    if (count == 0) return;
    std::streambuf* buffer = out.rdbuf();
    if (!buffer || buffer->sputn(data, static_cast<std::streamsize>(count)) != static_cast<std::streamsize>(count))
        out.setstate(std::ios::badbit);
}

VarintWriter::~VarintWriter() {
    try {
        flush();
    } catch (...) {
        // A destructor cannot throw: the writer's caller sees a bad stream.
        try {
            out_.setstate(std::ios::badbit);
        } catch (...) {
        }
    }
}

void VarintWriter::flush() {
    write_to_buffer(out_, buffer_, static_cast<size_t>(size_));
    size_ = 0;
}

void write_signed_varint(std::ostream& out, int64_t value) { write_varint(out, signed_varint_code(value)); }

void write_string(std::ostream& out, std::string_view bytes) {
    size_t count = bytes.size() > 0xFFFFFFFFull ? size_t{0xFFFFFFFFull} : bytes.size();
    write_varint32(out, static_cast<uint32_t>(count));
    write_to_buffer(out, bytes.data(), count);
}

void write_f64(std::ostream& out, double value) {
    char buffer[8];
    put_le64(buffer, std::bit_cast<uint64_t>(value));
    write_to_buffer(out, buffer, 8);
}

void write_u8(std::ostream& out, uint8_t value) {
    const char byte = static_cast<char>(value);
    write_to_buffer(out, &byte, 1);
}

void write_u16(std::ostream& out, uint16_t value) {
    char buffer[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    write_to_buffer(out, buffer, 2);
}

void write_u64(std::ostream& out, uint64_t value) {
    char buffer[8];
    put_le64(buffer, value);
    write_to_buffer(out, buffer, 8);
}

uint64_t decode_u64(const char* bytes) { return get_le(reinterpret_cast<const unsigned char*>(bytes), 8); }

namespace {

// Reading through the stream's buffer: apart from the in-memory path, which
// then needs no stack frame of its own.
[[gnu::noinline]] uint64_t read_varint_buffered(AbstractQlfStream& stream) {
    unsigned char buffer[8];
    // Straight from the stream buffer while it holds the bytes: point lists
    // are mostly varints of one or two bytes, each a call of read_bytes.
    std::streambuf* source = stream.stream && !stream.stream->fail() ? stream.stream->rdbuf() : nullptr;
    if (source && source->in_avail() >= 9) {
        const auto first = static_cast<unsigned char>(source->sbumpc());
        const int extra = varint_extra_bytes(first);
        for (int i = 0; i < extra; ++i) buffer[i] = static_cast<unsigned char>(source->sbumpc());
        return varint_value(first, buffer, extra);
    }
    if (!stream.read_bytes(reinterpret_cast<char*>(buffer), 1)) return 0;
    const unsigned first = buffer[0];
    const int extra = varint_extra_bytes(first);
    if (extra > 0 && !stream.read_bytes(reinterpret_cast<char*>(buffer), static_cast<uint64_t>(extra))) return 0;
    return varint_value(first, buffer, extra);
}

}  // namespace

uint64_t read_varint(AbstractQlfStream& stream) {
    // Decoded in place from a file held in memory.
    if (MemoryInputBuffer* memory = stream.memory_input(); memory && memory->available() >= 9 && !stream.stream->fail()) {
        const unsigned char* in = memory->next();
        const uint64_t value = qlf_encoding::decode_varint(in);
        memory->skip(static_cast<uint64_t>(in - memory->next()));
        return value;
    }
    return read_varint_buffered(stream);
}

int64_t read_signed_varint(AbstractQlfStream& stream) {
    return qlf_encoding::signed_varint_value(read_varint(stream));
}

}  // namespace zelk
