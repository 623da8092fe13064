#pragma once
// How a long core loop learns that its caller wants it to stop (Ctrl-C in
// Python): the caller supplies a query, the loop polls at a bounded
// interval. The core stays free of the calling language; the binding's query
// leaves its own exception pending when it answers true.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "object/ErrorHandler.hpp"

namespace zelk {

class InterruptCheck {
public:
    // poll() calls between two queries: a search expansion or a routed net
    // takes microseconds, so the caller is asked every few milliseconds.
    static constexpr uint32_t default_stride = 4096;

    InterruptCheck() = default;
    // `query` answers true when the work is to stop.
    explicit InterruptCheck(std::function<bool()> query, uint32_t stride = default_stride)
        : query_(std::move(query)), stride_(stride == 0 ? 1 : stride), countdown_(stride_) {}

    // Cheap enough for every step of a tight loop: the query runs on every
    // stride-th call only. True once the caller has asked to stop, and on
    // every call after that.
    bool poll() {
        if (stopped_) return true;
        if (--countdown_ != 0) return false;
        return ask();
    }
    // Asks the caller now, for loops whose steps are long.
    bool check() { return stopped_ || ask(); }
    bool stopped() const noexcept { return stopped_; }

    // Records the interruption in `error` as an error the caller raised (its
    // exception stays as it is); `what` names the interrupted work. False
    // when there was none.
    bool report(ErrorHandler& error, const std::string& what) const;

    // How work that waits for something outside the process (the reader of
    // a FIFO) lets its caller go meanwhile. The caller's release runs the
    // wait without holding the caller up (a binding lets go of the
    // interpreter's lock, so that its other threads, the reader among them,
    // go on) and hands it the check to ask there; without a release the wait
    // runs in place and asks this one. Either way this check has stopped
    // once the one asked has.
    using Wait = std::function<void(InterruptCheck&)>;
    using Release = std::function<void(const Wait&)>;
    void set_release(Release release) { release_ = std::move(release); }
    void run_released(const Wait& wait);

private:
    bool ask();

    std::function<bool()> query_;
    Release release_;
    uint32_t stride_ = default_stride;
    uint32_t countdown_ = default_stride;
    bool stopped_ = false;
};

}  // namespace zelk
