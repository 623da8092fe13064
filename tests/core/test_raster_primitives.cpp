// The budgeted building blocks of the viewport packets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewport/RasterPrimitives.hpp"

using namespace zelk;

namespace {

// One call of pixel_span and its outcome; first and last count only when ok is true.
struct SpanCase {
    uint64_t n;
    double lo, hi;
    bool ok;
    uint64_t first, last;
};

TEST(RasterPrimitives, PixelSpanTakesCellsWithCentresInside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With four cells the centres lie at 0.5, 1.5, 2.5 and 3.5. The range 0.6 to 1.4 falls between
    // two of them and selects nothing, while 0.5 to 0.5 still takes cell 0.
    const SpanCase cases[] = {
        {4, 0.5, 0.5, true, 0, 0},     {4, 0.6, 1.4, false, 0, 0},  {4, -5, 100, true, 0, 3},
        {4, 1.5, 2.5, true, 1, 2},     {4, 3.6, 9, false, 0, 0},    {4, -3, 0.4, false, 0, 0},
        {4, 2, 1, false, 0, 0},        {4, nan, 1, false, 0, 0},    {1, -1e300, 1e300, true, 0, 0},
    };
    for (const SpanCase& c : cases) {
        // No case has a cell 99, so a result left unwritten cannot pass for a right one.
        uint64_t first = 99, last = 99;
        const bool ok = pixel_span(c.n, first, last, c.lo, c.hi);
        EXPECT_EQ(ok, c.ok) << c.lo << " " << c.hi;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.lo;
            EXPECT_EQ(last, c.last) << c.hi;
        }
    }
}

TEST(RasterPrimitives, GridBinClampsToTheEnds) {
    EXPECT_EQ(grid_bin(4, 10, 0, 10), 3u);
    EXPECT_EQ(grid_bin(4, -1, 0, 10), 0u);
    // 2.5 is a quarter of the range, exactly the edge between bins 0 and 1, and goes to the upper
    // one. The value 10 would by the same rule land in bin 4 and is clamped to 3.
    EXPECT_EQ(grid_bin(4, 2.5, 0, 10), 1u);
    EXPECT_EQ(grid_bin(4, 9.999, 0, 10), 3u);
    EXPECT_EQ(grid_bin(1, 5, 0, 10), 0u);
}

}  // namespace
