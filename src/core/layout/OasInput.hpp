#pragma once
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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

// The file as the OASIS reader sees it: every byte taken from the source is
// accumulated once for the END record's validation signature.
class OasPhysicalInput : public InputStream {
public:
    explicit OasPhysicalInput(InputStream& source) : source(source) {}

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;

    InputStream& source;
    OasValidationAccumulator crc{1, 0};
    OasValidationAccumulator sum{2, 0};
};

// The payload of one CBLOCK, inflated on demand straight into the caller's
// buffer; the declared byte counts are checked as the stream is consumed.
class OasCblockInput : public InputStream {
public:
    OasCblockInput(InputStream& source, uint64_t compressed_size, uint64_t uncompressed_size, std::string context,
                   uint64_t cblock_position, ErrorHandler& error);
    ~OasCblockInput() override;

    bool read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) override;
    // Records "<context>: CBLOCK record 34 at byte <position>: <detail>" and
    // marks the stream dead.
    void report_failure(ErrorHandler& error, std::string_view detail);

    InputStream& source;
    z_stream inflater{};
    std::array<uint8_t, oas_cblock_input_chunk> input_buffer{};
    uint64_t compressed_left = 0;
    uint64_t declared_size = 0;
    uint64_t delivered = 0;
    std::string context;
    uint64_t cblock_position = 0;
    bool initialised = false;
    bool ended = false;
    bool failed = false;
};

// One cell body as a raw DEFLATE stream at the writer's compression level.
bool compress_cblock(OasWriter& writer, const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

}  // namespace zelk::layout
