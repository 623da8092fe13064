#pragma once
#include "matching/SpliceContext.hpp"

namespace zelk {

// Matches the lengths of routes built as components, editing them in place
// through the context's callables: meanders on straights, clustered where
// straights run side by side, for the bend contracts "free" and
// "equal_added". All or nothing: a report that is not handled leaves every
// route as it was. Errors (an interruption among them) go to `error` with
// every change reverted and an empty report.
MatchReport match_geometry(const SpliceContext& context, ErrorHandler& error);

}  // namespace zelk
