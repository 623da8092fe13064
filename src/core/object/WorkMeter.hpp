#pragma once
// Work counted against a budget inside loops whose cost their input size does
// not bound, with the caller's interrupt check asked after every stretch of
// that work: the loop stops at the budget or when the caller asks, and tells
// which.
#include <cstdint>

#include "object/InterruptCheck.hpp"

namespace zelk {

class WorkMeter {
public:
    enum class State { running, over_budget, interrupted };
    // Units between two questions to the interrupt check: a unit is about a
    // step of an inner loop (a few nanoseconds), so a few milliseconds.
    static constexpr uint64_t check_interval = uint64_t(1) << 20;

    explicit WorkMeter(uint64_t budget, InterruptCheck* interrupt = nullptr)
        : budget_(budget), interrupt_(interrupt) {}

    // Counts `units` more; false once the budget is passed or the caller has
    // asked to stop, and on every call after that.
    bool add(uint64_t units) {
        if (state_ != State::running) return false;
        used_ += units;
        if (used_ > budget_) {
            state_ = State::over_budget;
            return false;
        }
        if (used_ >= next_check_) return ask();
        return true;
    }
    bool running() const noexcept { return state_ == State::running; }
    State state() const noexcept { return state_; }
    uint64_t used() const noexcept { return used_; }

private:
    bool ask() {
        next_check_ = used_ + check_interval;
        if (interrupt_ && interrupt_->check()) state_ = State::interrupted;
        return state_ == State::running;
    }

    uint64_t budget_;
    InterruptCheck* interrupt_;
    uint64_t used_ = 0;
    uint64_t next_check_ = check_interval;
    State state_ = State::running;
};

}  // namespace zelk
