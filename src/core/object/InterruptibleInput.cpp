/*
 * Turns blocking opens and reads into waits the caller can end. The constructor opens the path and
 * notes whether it is a regular file; read() then loops until the buffer is full, and given a
 * check it polls pipes in slices before each read(2). The end of input and errors stay set, so
 * later reads return 0 at once.
 */
#include "object/InterruptibleInput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zelk {

namespace {

constexpr int wait_slice_ms = 100;
constexpr int64_t ask_interval_ns = 100'000'000;

int64_t now_ns() {
    timespec now{};
    // The coarse clock is cheap to read and ticks every few milliseconds, fine enough for a 100 ms
    // interval; being monotonic, it ignores wall clock changes.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

InterruptibleInput::InterruptibleInput(const std::filesystem::path& path, InterruptCheck* interrupt)
    : interrupt_(interrupt), last_asked_ns_(now_ns()) {
    // Opening a pipe blocks until a writer opens it; only a signal ends the
    // wait early.
    for (;;) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) break;
        if (errno != EINTR) {
            error_code_ = errno;
            return;
        }
        if (stop()) {
            error_code_ = EINTR;
            return;
        }
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
        regular_ = true;
        size_ = static_cast<uint64_t>(info.st_size);
    }
}

InterruptibleInput::~InterruptibleInput() {
    if (fd_ >= 0) ::close(fd_);
}

bool InterruptibleInput::stop() {
    last_asked_ns_ = now_ns();
    if (!interrupt_ || !interrupt_->check()) return false;
    interrupted_ = true;
    return true;
}

bool InterruptibleInput::stop_when_due() { return now_ns() - last_asked_ns_ >= ask_interval_ns && stop(); }

bool InterruptibleInput::wait_for_input() {
    pollfd entry{fd_, POLLIN, 0};
    for (;;) {
        // Input, its end or a failure: the read tells which.
        const int ready = ::poll(&entry, 1, wait_slice_ms);
        // A timeout (0) or a signal goes on to ask the caller; any other poll failure counts as
        // ready, so that read(2) meets it and sets the errno.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
        if (stop()) return false;
    }
}

size_t InterruptibleInput::read(void* buffer, size_t count) {
    auto* out = static_cast<char*>(buffer);
    size_t filled = 0;
    while (filled < count && fd_ >= 0 && !at_end_ && error_code_ == 0) {
        // A pipe is polled first because read(2) could block on it with no chance to ask; a
        // regular file needs only the timed question.
        if (interrupt_ && (stop_when_due() || (!regular_ && !wait_for_input()))) break;
        const ssize_t got = ::read(fd_, out + filled, count - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got == 0) {
            at_end_ = true;
        } else if (errno != EINTR) {
            error_code_ = errno;
        } else if (stop()) {
            break;
        }
    }
    // An interruption drops what this call had read: 300 of 1000 bytes filled, then a stop,
    // returns 0.
    return interrupted_ ? 0 : filled;
}

size_t InterruptibleInput::read_at(void* buffer, size_t count, uint64_t offset) const {
    if (!regular_ || fd_ < 0) return 0;
    auto* out = static_cast<char*>(buffer);
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::pread(fd_, out + filled, count - filled, static_cast<off_t>(offset + filled));
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    return filled;
}

}  // namespace zelk
