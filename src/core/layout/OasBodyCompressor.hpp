#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/InterruptCheck.hpp"
#include "object/ParallelWork.hpp"

namespace zelk::layout {

// The raw DEFLATE stream of one cell body, taken in pieces as the body is
// assembled. DEFLATE's output does not depend on how its input is divided,
// so the pieces give the bytes one call over the whole body gives. With
// `threaded`, full pieces are compressed on a thread of their own while the
// writer assembles the next ones: a large cell then costs about the larger
// of the two instead of their sum. Without it every piece is compressed as
// it comes, while its bytes are still cached.
class OasBodyCompressor {
public:
    // Pieces smaller than this stay with the writer: a cell of a few
    // records is compressed at its end, without the thread.
    static constexpr uint64_t piece_size = uint64_t{1} << 18;

    OasBodyCompressor(int level, bool threaded);
    OasBodyCompressor(const OasBodyCompressor&) = delete;
    OasBodyCompressor& operator=(const OasBodyCompressor&) = delete;
    ~OasBodyCompressor();

    // Takes the bytes of `piece`, leaving it empty with room for the next
    // piece. False after a failure to start the stream (reported to
    // `error`); later failures are reported by finish.
    bool add(std::vector<uint8_t>& piece, ErrorHandler& error);
    // Compresses `last` (may be empty) as the end of the body into
    // `compressed`; `size` is the count of bytes taken since the last
    // finish. The next add begins another body. While the thread still
    // compresses earlier pieces, `interrupt` is asked every 100 ms: once the
    // caller asks to stop, the pieces not yet begun are dropped and false
    // comes back without a report of its own (the caller reports the
    // interruption); the compressor then takes no further body.
    bool finish(const std::vector<uint8_t>& last, std::vector<uint8_t>& compressed, uint64_t& size,
                ErrorHandler& error, InterruptCheck* interrupt = nullptr);

private:
    struct Stream;

    bool start(ErrorHandler& error);
    // Feeds `bytes` to the stream, appending its output to `output_`.
    bool deflate_bytes(const uint8_t* bytes, uint64_t count, bool last);
    void work();
    // False when `interrupt` asked to stop first; the lock is held again on
    // return either way.
    bool wait_idle(std::unique_lock<std::mutex>& lock, InterruptCheck* interrupt);

    const int level_;
    const bool threaded_;
    std::unique_ptr<Stream> stream_;
    bool started_ = false;
    uint64_t taken_ = 0;
    std::vector<uint8_t> output_;

    // Hand-over to the thread: pieces in order, and emptied buffers back.
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::vector<uint8_t>> pending_;
    std::vector<std::vector<uint8_t>> spare_;
    bool busy_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::exception_ptr failure_;
    bool thread_started_ = false;
    WorkerThreads thread_;  // last: joined before the rest goes
};

}  // namespace zelk::layout
