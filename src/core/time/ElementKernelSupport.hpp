#pragma once
// What the built-in element kernels share: the counter-based noise source,
// table lookups, count reading and the layout messages of their bindings.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>

#include "time/NativeStepKernels.hpp"

namespace zelk::element {

using Complex = std::complex<double>;

// Failure code of a kernel whose parameters would make it run away
// (a non-positive period, a count below 1, a position outside its ring).
constexpr int64_t invalid_parameters = 3;

inline uint64_t splitmix_finalise(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// One standard normal draw from the generator held in words[0] (seed) and
// words[1] (counter), as raw bit patterns; advances the counter by 2.
inline double gaussian_sample(double* words) {
    constexpr uint64_t golden = 0x9e3779b97f4a7c15ULL;
    uint64_t seed, counter;
    std::memcpy(&seed, words, sizeof seed);
    std::memcpy(&counter, words + 1, sizeof counter);
    const uint64_t x1 = splitmix_finalise(seed + (counter + 1) * golden);
    const uint64_t x2 = splitmix_finalise(seed + (counter + 2) * golden);
    counter += 2;
    std::memcpy(words + 1, &counter, sizeof counter);
    const double u1 = static_cast<double>(x1 >> 11) * 0x1.0p-53;
    const double u2 = static_cast<double>(x2 >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * M_PI * u2);
}

struct TablePosition {
    size_t k = 0;
    double f = 0.0;
};

// Segment and fraction of x among n >= 2 ascending abscissae.
inline TablePosition table_position(const double* t, size_t n, bool extrapolate, double x) {
    if (!extrapolate) x = std::fmin(std::fmax(x, t[0]), t[n - 1]);
    size_t first = 0;
    while (first < n && !(t[first] > x)) ++first;
    size_t k = first == 0 ? 0 : first - 1;
    if (k > n - 2) k = n - 2;
    return {k, (x - t[k]) / (t[k + 1] - t[k])};
}

// The tabulated value at x: n abscissae t followed by n values.
inline double table_value(const double* t, size_t n, bool extrapolate, double x) {
    if (n == 1) return t[1];
    const TablePosition p = table_position(t, n, extrapolate, x);
    const double* v = t + n;
    return v[p.k] + (v[p.k + 1] - v[p.k]) * p.f;
}

// llround, inline: kernels round their counts and modes on every call. Below
// 2^63 the truncation and the remainder are exact.
inline int64_t rounded(double value) {
    if (!(std::fabs(value) < 9.2e18)) return static_cast<int64_t>(std::llround(value));
    const int64_t truncated = static_cast<int64_t>(value);
    const double rest = value - static_cast<double>(truncated);
    return rest >= 0.5 ? truncated + 1 : rest <= -0.5 ? truncated - 1 : truncated;
}
inline bool flag(double value) { return value != 0.0; }
inline Complex phasor(double angle) { return {std::cos(angle), std::sin(angle)}; }

// A count held in the state: finite, at least `least` and small enough to
// size arrays. False when the value is none of these.
inline bool read_count(double value, size_t least, size_t& count) {
    if (!std::isfinite(value) || value > 1e15) return false;
    const int64_t n = rounded(value);
    if (n < static_cast<int64_t>(least)) return false;
    count = static_cast<size_t>(n);
    return true;
}

// Checks shared by the layouts: exact key count, least array lengths.
std::string key_count_problem(const char* kernel, size_t keys, size_t expected);
std::string length_problem(const char* kernel, const NativeStepLayout& layout, size_t state_least,
                           size_t cstate_least);
std::string count_problem(const char* kernel, size_t index, size_t least);
std::string context_problem(const char* kernel, const char* kind);

}  // namespace zelk::element

namespace zelk::element {

// An optical delay ring of N slots of two values with its position in the
// state; false when the position is not a slot of the ring.
struct DelayRing {
    size_t length = 0;
    size_t position = 0;
};

inline bool read_ring(double length_value, double position_value, DelayRing& ring) {
    ring = {};
    if (!(length_value > 0)) return true;
    if (!read_count(length_value, 1, ring.length) || !read_count(position_value, 0, ring.position)) return false;
    return ring.position < ring.length;
}

inline void ring_store(Complex* c, const DelayRing& ring, Complex first, Complex second, double& position) {
    c[2 * ring.position] = first;
    c[2 * ring.position + 1] = second;
    position = std::fmod(position + 1, static_cast<double>(ring.length));
}

// The slot count of a ring held at state[index] with its position at
// state[position], for the layout checks.
inline bool ring_length(const NativeStepLayout& layout, size_t index, size_t position, size_t& length) {
    length = 0;
    if (!(layout.state[index] > 0)) return true;
    return read_count(layout.state[index], 1, length) &&
           std::isfinite(layout.state[position]) && layout.state[position] >= 0 &&
           rounded(layout.state[position]) < static_cast<int64_t>(length);
}

}  // namespace zelk::element
