/*
 * Latches a yes from the caller's query for good and restarts the stride at each query, so a
 * check() also postpones poll()'s next one.
 */
#include "object/InterruptCheck.hpp"

namespace zelk {

bool InterruptCheck::ask() {
    countdown_ = stride_;
    if (query_ && query_()) stopped_ = true;
    return stopped_;
}

bool InterruptCheck::report(ErrorHandler& error, const std::string& what) const {
    if (!stopped_) return false;
    error.raised_error(what + " was interrupted.");
    return true;
}

void InterruptCheck::run_released(const Wait& wait) {
    if (!release_) {
        wait(*this);
        return;
    }
    release_([&](InterruptCheck& released) {
        wait(released);
        // The release may hand over another check; its stop is copied here, where report() looks.
        if (released.stopped()) stopped_ = true;
    });
}

}  // namespace zelk
