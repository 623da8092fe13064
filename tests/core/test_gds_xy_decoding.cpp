/*
 * Compares decode_xy_pairs with a slow, plain walk over the same coordinates. The tests build
 * lists of pairs, random from fixed seeds or laid out by hand, and hand them to check, which
 * encodes them as big-endian bytes, decodes them in one or more pieces and then compares the
 * scaled points, the box, the doubled area and the repeats flag. A single tally runs through the
 * pieces of a list, so the result must not depend on where the list was cut.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "layout/GdsXyDecoding.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

constexpr int32_t lowest = std::numeric_limits<int32_t>::min();
constexpr int32_t highest = std::numeric_limits<int32_t>::max();

struct Pair {
    int32_t x, y;
};

// The cast to unsigned makes the shifts yield the two's complement bytes of a negative value: -2
// becomes FF FF FF FE.
std::vector<uint8_t> big_endian(const std::vector<Pair>& pairs) {
    std::vector<uint8_t> bytes;
    for (const Pair& p : pairs)
        for (const int32_t v : {p.x, p.y}) {
            const auto u = static_cast<uint32_t>(v);
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(u >> shift));
        }
    return bytes;
}

// Decodes `pairs` in the pieces `cuts` gives, as consecutive XY records
// arrive, and checks every output and the tally against a plain walk.
void check(const std::vector<Pair>& pairs, int64_t scale, const std::vector<size_t>& cuts) {
    const std::vector<uint8_t> bytes = big_endian(pairs);
    // A point the decoder leaves unwritten keeps its -7, -7 and shows up in the comparison.
    std::vector<Point> out(pairs.size(), Point{-7, -7});
    XyTally tally;
    size_t done = 0;
    std::vector<size_t> ends = cuts;
    // The total is the last end, so empty cuts mean one piece. Cuts must rise and stay within the
    // list, because end - done is unsigned.
    ends.push_back(pairs.size());
    for (const size_t end : ends) {
        decode_xy_pairs(bytes.data() + 8 * done, end - done, scale, out.data() + done, tally);
        done = end;
    }

    // One term can come within 2^31 of 2^63, so two of them may already overflow 64 bits.
    __int128 doubled = 0;
    bool repeats = false;
    int32_t low[2] = {highest, highest}, high[2] = {lowest, lowest};
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        ASSERT_EQ(out[i][0], int64_t{p.x} * scale) << "point " << i;
        ASSERT_EQ(out[i][1], int64_t{p.y} * scale) << "point " << i;
        low[0] = std::min(low[0], p.x);
        low[1] = std::min(low[1], p.y);
        high[0] = std::max(high[0], p.x);
        high[1] = std::max(high[1], p.y);
        // The walk is open: no term joins the last pair to the first. The ring {0, 0}, {5, 0}, {5,
        // 5}, {0, 0} sums 0 + 25 + 0, twice its area, only because it repeats its start.
        if (i > 0) {
            const Pair& q = pairs[i - 1];
            doubled += __int128{q.x} * p.y - __int128{p.x} * q.y;
            repeats = repeats || (q.x == p.x && q.y == p.y);
        }
    }
    EXPECT_EQ(tally.low[0], low[0]);
    EXPECT_EQ(tally.low[1], low[1]);
    EXPECT_EQ(tally.high[0], high[0]);
    EXPECT_EQ(tally.high[1], high[1]);
    EXPECT_TRUE(tally.doubled_area == doubled);
    EXPECT_EQ(tally.repeats, repeats);
}

std::vector<Pair> random_pairs(std::mt19937_64& random, size_t count, int32_t from, int32_t to) {
    std::uniform_int_distribution<int32_t> value(from, to);
    std::vector<Pair> pairs(count);
    // Braces fix the order of the two draws, x before y.
    for (Pair& p : pairs) p = Pair{value(random), value(random)};
    return pairs;
}

}  // namespace

TEST(GdsXyDecoding, ValuesBoxAreaAndRepeatsMatchAPlainWalk) {
    std::mt19937_64 random(5);
    // Lengths around the blocks the decoder works in, small and extreme
    // values (products and sums that need more than 64 bits), several scales.
    for (const size_t count : {1, 2, 3, 4, 5, 6, 8, 9, 13, 64, 257, 1000})
        for (const auto& [from, to] : {std::pair{-50, 50}, std::pair{lowest, highest}, std::pair{highest - 3, highest}})
            for (const int64_t scale : {int64_t{1}, int64_t{100}, int64_t{(1 << 20) - 1}, int64_t{highest}}) {
                SCOPED_TRACE(testing::Message() << count << " points in [" << from << ", " << to << "] times "
                                                << scale);
                // The range of only four values makes neighbours equal about once in sixteen
                // steps, so its long lists contain repeats by chance.
                check(random_pairs(random, count, from, to), scale, {});
            }
}

TEST(GdsXyDecoding, ExtremeRingsSumExactly) {
    // Every step of the ring at the corners of the 32-bit range adds the
    // largest terms there are, of both signs.
    std::vector<Pair> square;
    for (int turn = 0; turn < 300; ++turn)
        for (const Pair p : {Pair{lowest, lowest}, Pair{highest, lowest}, Pair{highest, highest}, Pair{lowest, highest}})
            square.push_back(p);
    // Closes the last turn. One turn adds twice the square of 2^32 - 1, about 2^65, and 300 of
    // them reach about 2^73.
    square.push_back(square.front());
    check(square, 1, {});
    std::reverse(square.begin(), square.end());
    check(square, 3, {});
    std::vector<Pair> zigzag;
    // Each step is the small difference of two products near 2^62. It is -(2^32 - 1) and +(2^32 -
    // 1) in turn, so the 400 steps sum to zero.
    for (int i = 0; i < 401; ++i) zigzag.push_back(i % 2 ? Pair{lowest, highest} : Pair{highest, lowest});
    check(zigzag, 1, {});
}

TEST(GdsXyDecoding, RepeatsAreFoundWhereverTheyFall) {
    std::mt19937_64 random(9);
    for (const size_t count : {2, 5, 9, 40})
        for (size_t at = 1; at < count; ++at) {
            std::vector<Pair> pairs = random_pairs(random, count, -1000000, 1000000);
            pairs[at] = pairs[at - 1];
            SCOPED_TRACE(testing::Message() << "repeat at " << at << " of " << count);
            check(pairs, 1, {});
            // Split right at the repeat, as when it starts the next record.
            check(pairs, 7, {at});
        }
    // Equal pairs that are not neighbours are no repeat.
    check({{0, 0}, {5, 0}, {5, 5}, {0, 0}, {5, 0}, {5, 5}, {0, 0}}, 1, {});
}

TEST(GdsXyDecoding, PiecesDecodeAsTheWholeList) {
    std::mt19937_64 random(13);
    const std::vector<Pair> pairs = random_pairs(random, 600, lowest, highest);
    // Some pieces hold a single pair, such as the one between 100 and 101 and the one after 599,
    // and have no neighbour inside their own piece.
    for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
             {1}, {2}, {4}, {5}, {1, 2, 3, 4, 5}, {100, 101, 355, 599}, {256, 512}, {3, 7, 11, 300}})
        check(pairs, 100, cuts);
}
