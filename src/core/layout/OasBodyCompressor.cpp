/*
 * Compresses one cell body after another into raw DEFLATE, on the caller's thread or on one
 * worker. The caller hands full buffers to add, which queues them for work; finish waits for the
 * queue to drain and then deflates the last bytes itself. The z_stream and output_ have no lock of
 * their own: the worker uses them while pieces are queued or busy_ is set, the caller once both
 * are clear. A taken_ of zero marks the gap between bodies, where the next add or finish calls
 * start.
 */
#include "layout/OasBodyCompressor.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "layout/OasInput.hpp"

namespace zelk::layout {

struct OasBodyCompressor::Stream {
    // Zeroed because zlib reads the allocator fields during initialization, and null there selects
    // its default allocator.
    z_stream z{};
};

OasBodyCompressor::OasBodyCompressor(int level, bool threaded) : level_(level), threaded_(threaded) {}

OasBodyCompressor::~OasBodyCompressor() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The worker empties pending_ before it obeys stop_, so this can wait for queued pieces.
    // deflateEnd must come after it, since the worker may still be inside deflate.
    thread_.join();
    if (started_) deflateEnd(&stream_->z);
}

bool OasBodyCompressor::start(ErrorHandler& error) {
    if (!stream_) stream_ = std::make_unique<Stream>();
    z_stream& z = stream_->z;
    // Negative window bits select raw DEFLATE, without zlib's header and checksum. A reset keeps
    // the stream's memory and level for the next body.
    const int status = started_ ? deflateReset(&z) : deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        error.error("Unable to initialize OASIS CBLOCK compression");
        return false;
    }
    started_ = true;
    output_.clear();
    taken_ = 0;
    failed_ = false;
    return true;
}

bool OasBodyCompressor::deflate_bytes(const uint8_t* bytes, uint64_t count, bool last) {
    z_stream& z = stream_->z;
    int status = Z_OK;
    do {
        if (z.avail_in == 0 && count > 0) {
            const auto piece = static_cast<uInt>(std::min<uint64_t>(count, oas_zlib_window_max));
            // zlib's interface is not const-correct; it never writes the input.
            z.next_in = const_cast<Bytef*>(bytes);
            z.avail_in = piece;
            bytes += piece;
            count -= piece;
        }
        const size_t old_size = output_.size();
        // Growing may move the buffer, so next_out is set anew in each round; the resize after the
        // call cuts off the unused tail.
        output_.resize(old_size + oas_cblock_output_chunk);
        z.next_out = output_.data() + old_size;
        z.avail_out = static_cast<uInt>(oas_cblock_output_chunk);
        status = deflate(&z, last && count == 0 ? Z_FINISH : Z_NO_FLUSH);
        output_.resize(old_size + oas_cblock_output_chunk - z.avail_out);
        // Without Z_FINISH the stream wants more input once all it has is
        // taken and its output had room.
        if (!last && status == Z_OK && count == 0 && z.avail_in == 0 && z.avail_out != 0) return true;
        // When the round before used up the input and exactly filled its chunk, this one may find
        // nothing to do. Z_BUF_ERROR then means no progress, not a broken stream.
        if (!last && status == Z_BUF_ERROR && count == 0 && z.avail_in == 0) return true;
    } while (status == Z_OK);
    return last && status == Z_STREAM_END;
}

void OasBodyCompressor::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;
        std::vector<uint8_t> piece = std::move(pending_.front());
        pending_.pop_front();
        // The piece has left pending_ but is not compressed yet; without this flag wait_idle would
        // take the empty queue for finished work.
        busy_ = true;
        const bool skip = failed_;
        lock.unlock();
        bool done = skip;
        if (!skip) {
            try {
                done = deflate_bytes(piece.data(), piece.size(), false);
            } catch (...) {
                lock.lock();
                if (!failure_) failure_ = std::current_exception();
                lock.unlock();
                done = false;
            }
        }
        piece.clear();
        lock.lock();
        if (!done) failed_ = true;
        spare_.push_back(std::move(piece));
        busy_ = false;
        if (pending_.empty()) idle_.notify_all();
    }
}

bool OasBodyCompressor::wait_idle(std::unique_lock<std::mutex>& lock, InterruptCheck* interrupt) {
    const auto idle = [&] { return pending_.empty() && !busy_; };
    if (!interrupt) {
        idle_.wait(lock, idle);
        return true;
    }
    while (!idle_.wait_for(lock, std::chrono::milliseconds(100), idle)) {
        lock.unlock();
        const bool stop = interrupt->check();
        lock.lock();
        if (!stop) continue;
        // Only the piece in the thread's hands is finished.
        pending_.clear();
        // taken_ stays non-zero on this path, so a later add does not call start, which is what
        // would clear this flag.
        failed_ = true;
        idle_.wait(lock, idle);
        return false;
    }
    return true;
}

bool OasBodyCompressor::add(std::vector<uint8_t>& piece, ErrorHandler& error) {
    if (piece.empty()) return true;
    if (taken_ == 0 && !start(error)) return false;
    taken_ += piece.size();
    if (threaded_ && !thread_started_) {
        thread_started_ = true;
        thread_.start(1, [this] { work(); });
    }
    if (thread_.empty()) {
        if (!failed_ && !deflate_bytes(piece.data(), piece.size(), false)) failed_ = true;
        piece.clear();
        return true;
    }
    std::vector<uint8_t> next;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(piece));
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    wake_.notify_one();
    // No emptied buffer has come back yet, so a new one gets a quarter more than a piece: 262144 +
    // 65536 = 327680 bytes.
    if (next.capacity() == 0) next.reserve(piece_size + piece_size / 4);
    piece = std::move(next);
    return true;
}

bool OasBodyCompressor::finish(const std::vector<uint8_t>& last, std::vector<uint8_t>& compressed, uint64_t& size,
                               ErrorHandler& error, InterruptCheck* interrupt) {
    if (taken_ == 0 && !start(error)) return false;
    bool failed;
    {
        std::unique_lock lock(mutex_);
        if (!wait_idle(lock, interrupt)) return false;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        failed = failed_;
    }
    size = taken_ + last.size();
    taken_ = 0;
    if (failed || !deflate_bytes(last.data(), last.size(), true)) {
        error.error("Unable to compress OASIS CBLOCK");
        return false;
    }
    // The caller's old buffer becomes output_, and start clears it while keeping its capacity.
    compressed.swap(output_);
    return true;
}

}  // namespace zelk::layout
