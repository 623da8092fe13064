/*
 * Turns big-endian 32-bit pairs into scaled points and, in the same pass, gathers their box, their
 * doubled signed area and whether neighbours repeat. decode_xy_pairs picks the scaled or unscaled
 * decode, which joins the first pair to the last one of the previous call, hands blocks of four to
 * AVX2 where the processor has it, and leaves the rest to the scalar loop. XyTally carries the
 * state between calls, so the payloads of one element must come in order with the same tally, and
 * another element needs a fresh one.
 */
#include "layout/GdsXyDecoding.hpp"

#include <algorithm>
#include <cstring>

#include "geometry/CpuFeatures.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelk::layout {

namespace {

// Bytes are widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24 would
// overflow int. FF FF FF FE gives 0xFFFFFFFE, which is -2.
int32_t read_be32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                                uint32_t{p[3]});
}

// The eight bytes in native order, good for comparing pairs and for keeping one in the tally, not
// as a number. memcpy makes no demand on the alignment of the payload.
uint64_t read_pair(const uint8_t* p) {
    uint64_t raw;
    std::memcpy(&raw, p, sizeof raw);
    return raw;
}

// Points `begin` to `count`, the one before `begin` being at `before`.
template <bool scaled>
void decode_after(const uint8_t* before, const uint8_t* bytes, size_t begin, size_t count, int64_t scale,
                  Point* out, XyTally& tally) {
    int32_t low_x = tally.low[0], low_y = tally.low[1], high_x = tally.high[0], high_y = tally.high[1];
    // 64-bit on purpose: they widen the products below, which would overflow in 32 bits.
    int64_t px = read_be32(before), py = read_be32(before + 4);
    uint64_t previous = read_pair(before);
    __int128 area = 0;
    bool repeats = false;
    // The ring (0,0) (1,0) (1,1) (0,1) (0,0) adds the terms 0, 1, 1 and 0, so the doubled area is
    // 2. The same ring walked clockwise gives -2.
    for (size_t i = begin; i < count; ++i) {
        const uint8_t* p = bytes + 8 * i;
        const uint64_t raw = read_pair(p);
        const int32_t x = read_be32(p), y = read_be32(p + 4);
        repeats |= raw == previous;
        // Products of 32-bit values, and their difference, fit 64 bits.
        area += px * y - x * py;
        low_x = std::min(low_x, x);
        low_y = std::min(low_y, y);
        high_x = std::max(high_x, x);
        high_y = std::max(high_y, y);
        out[i] = scaled ? Point{x * scale, y * scale} : Point{x, y};
        px = x;
        py = y;
        previous = raw;
    }
    tally.low[0] = low_x;
    tally.low[1] = low_y;
    tally.high[0] = high_x;
    tally.high[1] = high_y;
    tally.doubled_area += area;
    tally.repeats = tally.repeats || repeats;
}

#if defined(__x86_64__)
// Four points at a time from `begin` (at least 1), each beside the one
// before it in the same payload; returns where it stopped. The same sums as
// decode_after: every difference of products is split into its high and low
// 32 bits, whose lane sums cannot overflow before 2^31 steps.
__attribute__((target("avx2"))) size_t decode_quads_avx2(const uint8_t* bytes, size_t begin, size_t count,
                                                         int64_t scale, Point* out, XyTally& tally) {
    const __m256i swap_bytes = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0,
                                                7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i factor = _mm256_set1_epi64x(scale);
    const __m256i low_words = _mm256_set1_epi64x(0xFFFFFFFF);
    const bool scaled = scale != 1;
    __m256i low = _mm256_set1_epi32(tally.low[0]), high = _mm256_set1_epi32(tally.high[0]);
    // Even lanes hold x and odd lanes y, so mask 0xAA puts the y bounds into lanes 1, 3, 5 and 7.
    low = _mm256_blend_epi32(low, _mm256_set1_epi32(tally.low[1]), 0xAA);
    high = _mm256_blend_epi32(high, _mm256_set1_epi32(tally.high[1]), 0xAA);
    __m256i sum_low = _mm256_setzero_si256(), sum_high = _mm256_setzero_si256(), same = _mm256_setzero_si256();
    size_t i = begin;
    for (; i + 4 <= count; i += 4) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 8 * i));
        // Starts one pair before point i, so i = 0 would read in front of the payload.
        const __m256i raw_before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 8 * i - 8));
        same = _mm256_or_si256(same, _mm256_cmpeq_epi64(raw, raw_before));
        // x y pairs as 32-bit lanes, and the points before them.
        const __m256i now = _mm256_shuffle_epi8(raw, swap_bytes);
        const __m256i before = _mm256_shuffle_epi8(raw_before, swap_bytes);
        low = _mm256_min_epi32(low, now);
        high = _mm256_max_epi32(high, now);
        // x_before * y - y_before * x, from the low 32 bits of each 64-bit lane.
        const __m256i term = _mm256_sub_epi64(_mm256_mul_epi32(before, _mm256_shuffle_epi32(now, 0xB1)),
                                              _mm256_mul_epi32(_mm256_shuffle_epi32(before, 0xB1), now));
        // A term of -1 adds 4294967295 here and -1 to sum_high; -1 * 2^32 + 4294967295 is -1
        // again.
        sum_low = _mm256_add_epi64(sum_low, _mm256_and_si256(term, low_words));
        // AVX2 has no arithmetic right shift of 64-bit lanes, so term >> 32 is put together from
        // the high word and a word filled with its sign.
        sum_high = _mm256_add_epi64(
            sum_high, _mm256_blend_epi32(_mm256_shuffle_epi32(term, 0xF5), _mm256_srai_epi32(term, 31), 0xAA));
        __m256i first = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(now));
        __m256i second = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(now, 1));
        if (scaled) {
            // Multiplies the signed low 32 bits of each lane, which is why scale may not exceed
            // 2^31 - 1.
            first = _mm256_mul_epi32(first, factor);
            second = _mm256_mul_epi32(second, factor);
        }
        // Each store writes two points, which relies on a Point being two adjacent 64-bit
        // integers.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 2), second);
    }
    alignas(32) int32_t lows[8], highs[8];
    alignas(32) int64_t lows64[4], highs64[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows64), sum_low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs64), sum_high);
    __int128 area = 0;
    for (int k = 0; k < 4; ++k) {
        tally.low[0] = std::min(tally.low[0], lows[2 * k]);
        tally.low[1] = std::min(tally.low[1], lows[2 * k + 1]);
        tally.high[0] = std::max(tally.high[0], highs[2 * k]);
        tally.high[1] = std::max(tally.high[1], highs[2 * k + 1]);
        area += static_cast<__int128>(highs64[k]) * (int64_t{1} << 32) + lows64[k];
    }
    tally.doubled_area += area;
    if (!_mm256_testz_si256(same, same)) tally.repeats = true;
    return i;
}

#endif

template <bool scaled>
void decode(const uint8_t* bytes, size_t count, int64_t scale, Point* out, XyTally& tally) {
    size_t begin = 0;
    uint8_t last[8];
    // read_pair stored this value in native order, so copying it out restores the bytes as the
    // file holds them, ready for read_be32.
    std::memcpy(last, &tally.last, sizeof last);
    if (tally.started) {
        // Handles point 0 alone, paired with the last point of the previous call, so that area and
        // repeats carry on across the payload boundary.
        decode_after<scaled>(last, bytes, 0, 1, scale, out, tally);
    } else {
        // The first point has none before it to pair with.
        const int32_t x = read_be32(bytes), y = read_be32(bytes + 4);
        tally.low[0] = tally.high[0] = x;
        tally.low[1] = tally.high[1] = y;
        out[0] = scaled ? Point{x * scale, y * scale} : Point{x, y};
        tally.started = true;
    }
    begin = 1;
#if defined(__x86_64__)
    // Point 0 is done, so five points are the fewest that fill a block. With count 10 the blocks
    // cover points 1 to 4 and 5 to 8, and the scalar loop below finishes point 9.
    if (count >= 5 && cpu_has_avx2()) begin = decode_quads_avx2(bytes, begin, count, scale, out, tally);
#endif
    if (begin < count) decode_after<scaled>(bytes + 8 * (begin - 1), bytes, begin, count, scale, out, tally);
    tally.last = read_pair(bytes + 8 * (count - 1));
}

}  // namespace

void decode_xy_pairs(const uint8_t* bytes, size_t count, int64_t scale, Point* out, XyTally& tally) {
    // An empty payload must leave the tally as it is: decode reads point 0 and point count - 1
    // without checking.
    if (count == 0) return;
    if (scale == 1)
        decode<false>(bytes, count, scale, out, tally);
    else
        decode<true>(bytes, count, scale, out, tally);
}

}  // namespace zelk::layout
