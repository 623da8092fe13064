/*
 * Serves bytes to the OASIS reader from windows filled ahead, either from the file or by inflating
 * a CBLOCK payload, and compresses cell bodies for the writer. The shared `read` hands out what
 * the window holds and calls the subclass's `refill` once it is empty. On the file side both
 * validation accumulators run over every delivered byte. On the CBLOCK side the DEFLATE state may
 * be shared, so one payload must be finished before the next one begins.
 */
#include "layout/OasInput.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "layout/OasBodyCompressor.hpp"
#include "layout/OasWriterState.hpp"

namespace zelk::layout {

// zlib's crc32 takes its length as a uInt, hence the pieces. The byte sum wraps modulo 2^32: from
// 0, the bytes 250 and 10 give 260. With any other scheme the value stays as it is.
void OasValidationAccumulator::update(const uint8_t* bytes, uint64_t length) {
    if (length == 0) return;
    if (scheme == 1) {
        uLong crc = value;
        while (length > 0) {
            const auto piece = static_cast<uInt>(std::min<uint64_t>(length, oas_zlib_window_max));
            crc = crc32(crc, bytes, piece);
            bytes += piece;
            length -= piece;
        }
        value = static_cast<uint32_t>(crc);
    } else if (scheme == 2) {
        uint32_t total = value;
        for (uint64_t i = 0; i < length; ++i) total += bytes[i];
        value = total;
    }
}

bool OasBufferedInput::read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    count = 0;
    if (size == 0) return true;
    // At most one refill per call, so a read may come back short: with 10 bytes in the window, a
    // request for 16 yields 10. True with a count of 0 for a non-zero size means end of input.
    if (next == limit && !refill(error)) return false;
    count = std::min<uint64_t>(size, static_cast<uint64_t>(limit - next));
    if (count > 0) std::memcpy(buffer, next, count);
    // read_some advances `position` for these bytes.
    next += count;
    return true;
}

bool OasPhysicalInput::read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    if (!OasBufferedInput::read(buffer, size, count, error)) return false;
    settle();
    return true;
}

void OasPhysicalInput::settle() {
    if (accounted == next) return;
    const auto length = static_cast<uint64_t>(next - accounted);
    crc.update(accounted, length);
    sum.update(accounted, length);
    accounted = next;
}

bool OasPhysicalInput::refill(ErrorHandler& error) {
    // Must come before the window is overwritten: bytes taken straight from it since the last read
    // are not in the accumulators yet.
    settle();
    if (window.empty()) window.resize(oas_window_size);
    uint64_t count = 0;
    if (!source.read_some(window.data(), window.size(), count, error)) return false;
    next = accounted = window.data();
    limit = next + count;
    return true;
}

OasInflater::~OasInflater() {
    if (made_) inflateEnd(&stream);
}

bool OasInflater::begin() {
    // Drops compressed bytes that an abandoned CBLOCK may have left behind, so that they cannot
    // run into the next stream.
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    if (made_) return inflateReset(&stream) == Z_OK;
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    // Negative window bits select raw DEFLATE, without a zlib header or checksum, with a 32 KiB
    // history.
    made_ = inflateInit2(&stream, -15) == Z_OK;
    if (made_) input.resize(oas_cblock_input_chunk);
    return made_;
}

OasCblockInput::OasCblockInput(InputStream& source, uint64_t compressed_size, uint64_t uncompressed_size,
                               std::string_view context, uint64_t cblock_position, ErrorHandler& error,
                               OasInflater* shared)
    : source(source),
      compressed_left(compressed_size),
      declared_size(uncompressed_size),
      context(context),
      cblock_position(cblock_position),
      owned_(shared == nullptr ? std::make_unique<OasInflater>() : nullptr),
      inflater_(shared == nullptr ? owned_.get() : shared) {
    initialised = inflater_->begin();
    if (!initialised) report_failure(error, "unable to initialize raw DEFLATE stream");
}

void OasCblockInput::report_failure(ErrorHandler& error, std::string_view detail) {
    failed = true;
    // Empties the window, so direct users of it run into `refill` and its failure too. An error
    // already recorded is kept.
    next = limit;
    if (error.level >= ErrorHandler::error_level) return;
    std::string text(context);
    text += ": CBLOCK record 34 at byte ";
    text += std::to_string(cblock_position);
    text += ": ";
    text += detail;
    error.level = ErrorHandler::error_level;
    error.message = std::move(text);
}

bool OasCblockInput::read(void* buffer, uint64_t size, uint64_t& count, ErrorHandler& error) {
    count = 0;
    if (!initialised || failed) return false;
    return OasBufferedInput::read(buffer, size, count, error);
}

bool OasCblockInput::refill(ErrorHandler& error) {
    if (!initialised || failed) return false;
    // Checked before anything else is inflated: the good bytes ahead of this failure have now been
    // delivered.
    if (!pending_failure.empty()) {
        report_failure(error, pending_failure);
        return false;
    }
    if (ended) return true;
    if (interrupt && interrupt->poll()) {
        failed = true;
        interrupt->report(error, "Reading '" + std::string(context) + "'");
        return false;
    }
    // Room for one byte beyond the declared count, so that a longer stream
    // shows itself without inflating more of it.
    const uint64_t room = std::min<uint64_t>(declared_size - delivered, oas_window_size - 1) + 1;
    // A declared count of 100 gives a first room of 101. With all 100 inflated but the end marker
    // not yet seen, room is still 1, so inflate can go on to find it.
    std::vector<uint8_t>& window = inflater_->window;
    if (window.size() < room) window.resize(room);
    uint8_t* const out = window.data();
    z_stream& inflater = inflater_->stream;
    std::vector<uint8_t>& input_buffer = inflater_->input;
    uint64_t produced = 0;
    std::string_view failure;
    // A call to inflate may consume input and yield nothing, and an empty window would read as end
    // of input. So the loop runs until there is a byte, a failure or the stream's end.
    while (produced == 0 && failure.empty() && !ended) {
        if (inflater.avail_in == 0 && compressed_left > 0) {
            const uint64_t piece = std::min<uint64_t>(compressed_left, input_buffer.size());
            if (!source.read_exact(input_buffer.data(), piece, error, "OASIS CBLOCK compressed payload")) {
                failed = true;
                return false;
            }
            compressed_left -= piece;
            inflater.next_in = input_buffer.data();
            inflater.avail_in = static_cast<uInt>(piece);
        }
        inflater.next_out = out + produced;
        inflater.avail_out = static_cast<uInt>(room - produced);
        const int status = inflate(&inflater, Z_NO_FLUSH);
        const uint64_t step = room - produced - inflater.avail_out;
        produced += step;
        delivered += step;
        if (delivered > declared_size) {
            // With 100 declared and 101 inflated, the surplus byte is cut off and the good ones
            // before it stay in the window.
            produced -= delivered - declared_size;
            failure = "decompressed byte count exceeds the declared count";
        } else if (status == Z_STREAM_END) {
            if (compressed_left > 0 || inflater.avail_in > 0)
                failure = "raw DEFLATE stream has extra compressed payload";
            else if (delivered != declared_size)
                failure = "decompressed byte count does not match the declared count";
            else
                ended = true;
        } else if (status != Z_OK) {
            failure = "invalid raw DEFLATE stream";
        } else if (step == 0 && inflater.avail_in == 0 && compressed_left == 0) {
            failure = "truncated raw DEFLATE stream";
        }
    }
    next = out;
    limit = out + produced;
    if (!failure.empty()) {
        if (produced == 0) {
            report_failure(error, failure);
            return false;
        }
        // Keeping a view is enough, as every failure text here is a string literal.
        pending_failure = failure;
    }
    return true;
}

bool compress_cblock(OasWriter& writer, const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
    OasBodyCompressor compressor(writer.compression_level, false);
    uint64_t size = 0;
    return compressor.finish(input, output, size, *writer.error);
}

}  // namespace zelk::layout
