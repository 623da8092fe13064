#pragma once
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "layout/LayoutStream.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

class OasWriter;

inline constexpr uint64_t oas_cblock_input_chunk = 16384;
inline constexpr uint64_t oas_zlib_window_max = 4294967295u;
inline constexpr uint64_t oas_cblock_output_chunk = 65536;

// Running value of one validation scheme: 1 CRC-32, 2 byte sum.
struct OasValidationAccumulator {
    uint32_t scheme = 0;
    uint32_t value = 0;

    void update(const uint8_t* bytes, uint64_t length);
};

inline constexpr uint64_t oas_window_size = 65536;

// A reader stream that keeps the bytes it fetched ahead in a window, so that
// the field decoders can take them without a call per byte. Bytes in
// [next, limit) are fetched and not yet delivered; `position` counts only
// delivered bytes.
class OasBufferedInput : public InputStream {
public:
    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;

    // Makes the window non-empty unless the input has ended; false after a
    // recorded failure.
    bool fill(ErrorHandler& error) { return next != limit || refill(error); }
    // Direct access is valid only while nothing waits in the lookahead.
    bool direct() const noexcept { return lookahead_used == lookahead.size(); }
    void take(uint64_t count) noexcept {
        next += count;
        position += count;
    }

    const uint8_t* next = nullptr;
    const uint8_t* limit = nullptr;

protected:
    // Called with an empty window only; an empty window on success is end of
    // input.
    virtual bool refill(ErrorHandler& error) = 0;
};

// The file as the OASIS reader sees it: every byte delivered is accumulated
// once for the END record's validation signature. Bytes taken straight from
// the window are accumulated at the next read, refill or `settle`.
class OasPhysicalInput final : public OasBufferedInput {
public:
    explicit OasPhysicalInput(InputStream& source) : source(source) {}

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;
    // Brings the accumulators up to the last delivered byte.
    void settle();

    InputStream& source;
    OasValidationAccumulator crc{1, 0};
    OasValidationAccumulator sum{2, 0};

protected:
    bool refill(ErrorHandler& error) override;

private:
    std::vector<uint8_t> window;
    const uint8_t* accounted = nullptr;
};

// Raw DEFLATE state and buffers that the CBLOCKs of one read share: a file
// of many small cells has as many CBLOCKs, and a fresh stream would cost
// each of them zlib's allocations and a cleared input buffer.
class OasInflater {
public:
    OasInflater() = default;
    OasInflater(const OasInflater&) = delete;
    OasInflater& operator=(const OasInflater&) = delete;
    ~OasInflater();

    // Ready for a new raw stream: made on first use, reset after. False when
    // zlib cannot make it.
    bool begin();

    z_stream stream{};
    // Inflated bytes ahead of the reads.
    std::vector<uint8_t> window;
    // Compressed bytes read from the file, oas_cblock_input_chunk at a time.
    std::vector<uint8_t> input;

private:
    bool made_ = false;
};

// The payload of one CBLOCK, inflated into a window ahead of the reads; the
// declared byte counts are checked as the stream is inflated. A failure is
// reported once every byte inflated before it has been delivered, and
// nothing beyond the declared count is ever delivered.
class OasCblockInput final : public OasBufferedInput {
public:
    // `context` (the source name) must outlive the input; with `shared` the
    // payload is inflated with that state, otherwise with a state of its own.
    OasCblockInput(InputStream& source, uint64_t compressed_size, uint64_t uncompressed_size,
                   std::string_view context, uint64_t cblock_position, ErrorHandler& error,
                   OasInflater* shared = nullptr);

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;
    // Records "<context>: CBLOCK record 34 at byte <position>: <detail>" and
    // marks the stream dead.
    void report_failure(ErrorHandler& error, std::string_view detail);

    InputStream& source;
    uint64_t compressed_left = 0;
    uint64_t declared_size = 0;
    // Bytes inflated so far, delivered or still in the window.
    uint64_t delivered = 0;
    std::string_view context;
    uint64_t cblock_position = 0;
    // Polled as the payload is inflated: a small CBLOCK can inflate to far
    // more records than the file holds bytes. Null: never stops.
    InterruptCheck* interrupt = nullptr;
    bool initialised = false;
    bool ended = false;
    bool failed = false;

protected:
    bool refill(ErrorHandler& error) override;

private:
    std::unique_ptr<OasInflater> owned_;
    OasInflater* inflater_;
    // The failure found while inflating the bytes now in the window.
    std::string_view pending_failure;
};

// The reader's own buffered stream behind `stream`, or null for any other
// (test doubles, for instance). Both buffered types are final, so an exact
// type test suffices, and it costs far less than a cast through the
// hierarchy on every field.
inline OasBufferedInput* oas_buffered(InputStream& stream) noexcept {
    const std::type_info& type = typeid(stream);
    if (type == typeid(OasCblockInput) || type == typeid(OasPhysicalInput))
        return static_cast<OasBufferedInput*>(&stream);
    return nullptr;
}

// One cell body as a raw DEFLATE stream at the writer's compression level.
bool compress_cblock(OasWriter& writer, const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

}  // namespace zelk::layout
