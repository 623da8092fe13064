#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "object/InterruptCheck.hpp"

namespace zelk {

// A file read in blocks by a reader that runs without its caller's attention
// (a binding releases the interpreter's lock around it): opening a pipe
// waits for its writer and reading waits for input that may never come, so
// the reader asks `interrupt` after each signal, after each 100 ms spent
// waiting for input and every 100 ms while it reads. Once the caller asks to
// stop, the input ends (interrupted()). Without a check it reads as read(2)
// does, retrying after signals.
class InterruptibleInput {
public:
    InterruptibleInput(const std::filesystem::path& path, InterruptCheck* interrupt);
    ~InterruptibleInput();
    InterruptibleInput(const InterruptibleInput&) = delete;
    InterruptibleInput& operator=(const InterruptibleInput&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // A regular file, whose size is known (else a pipe or device).
    bool regular() const { return regular_; }
    uint64_t size() const { return size_; }

    // Up to `count` bytes into `buffer`, fewer only at the end of the input;
    // 0 at the end, after a failure (failed()) and once interrupted.
    size_t read(void* buffer, size_t count);
    // Up to `count` bytes of a regular file from `offset`, for looking back
    // at bytes read before; the read position stays. Fewer at the end of the
    // file or after a failure, which is not recorded; 0 for other inputs.
    size_t read_at(void* buffer, size_t count, uint64_t offset) const;

    bool failed() const { return error_code_ != 0 && !interrupted_; }
    bool interrupted() const { return interrupted_; }
    // errno of the failed open or read.
    int error_code() const { return error_code_; }
    // Records an interruption in `error` as the caller's own (see
    // InterruptCheck::report); false when there was none.
    bool report(ErrorHandler& error, const std::string& what) const {
        return interrupted_ && interrupt_->report(error, what);
    }

private:
    // Asks the caller now; true once it wants the work to stop.
    bool stop();
    // Asks the caller when 100 ms passed since it was last asked.
    bool stop_when_due();
    // Waits until `fd_` has input (or its end), asking between slices; false
    // once interrupted.
    bool wait_for_input();

    InterruptCheck* interrupt_;
    int fd_ = -1;
    int error_code_ = 0;
    bool regular_ = false;
    bool interrupted_ = false;
    bool at_end_ = false;
    uint64_t size_ = 0;
    int64_t last_asked_ns_ = 0;
};

}  // namespace zelk
