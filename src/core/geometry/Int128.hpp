#pragma once
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <limits>

namespace zelk {

// Exact signed 128-bit integer kept as a sign and a 128-bit magnitude, so that
// products of any two 64-bit coordinate differences are representable. Zero
// always carries the positive sign. Sums saturate at the largest magnitude
// instead of wrapping.
class Int128 {
public:
    using Magnitude = unsigned __int128;
    static constexpr Magnitude max_magnitude = ~Magnitude(0);

    constexpr Int128() noexcept = default;
    constexpr Int128(int64_t value) noexcept
        : magnitude_(value < 0 ? Magnitude(0) - Magnitude(__int128(value)) : Magnitude(value)),
          negative_(value < 0) {}
    constexpr Int128(Magnitude magnitude, bool negative) noexcept
        : magnitude_(magnitude), negative_(negative && magnitude != 0) {}

    // Exact product of two factors of magnitude below 2^64.
    static constexpr Int128 product(__int128 a, __int128 b) noexcept {
        Magnitude ma = a < 0 ? Magnitude(0) - Magnitude(a) : Magnitude(a);
        Magnitude mb = b < 0 ? Magnitude(0) - Magnitude(b) : Magnitude(b);
        return Int128(ma * mb, (a < 0) != (b < 0));
    }

    constexpr Magnitude magnitude() const noexcept { return magnitude_; }
    constexpr bool negative() const noexcept { return negative_; }
    constexpr bool is_zero() const noexcept { return magnitude_ == 0; }
    constexpr int sign() const noexcept { return magnitude_ == 0 ? 0 : (negative_ ? -1 : 1); }
    constexpr Int128 abs() const noexcept { return Int128(magnitude_, false); }
    double to_double() const noexcept {
        double m = static_cast<double>(magnitude_);
        return negative_ ? -m : m;
    }

    constexpr Int128 operator-() const noexcept { return Int128(magnitude_, !negative_); }

    constexpr Int128& operator+=(const Int128& o) noexcept {
        if (negative_ == o.negative_) {
            Magnitude sum = magnitude_ + o.magnitude_;
            magnitude_ = sum < magnitude_ ? max_magnitude : sum;
        } else if (magnitude_ >= o.magnitude_) {
            magnitude_ -= o.magnitude_;
        } else {
            magnitude_ = o.magnitude_ - magnitude_;
            negative_ = o.negative_;
        }
        if (magnitude_ == 0) negative_ = false;
        return *this;
    }
    constexpr Int128& operator-=(const Int128& o) noexcept { return *this += -o; }
    friend constexpr Int128 operator+(Int128 a, const Int128& b) noexcept { return a += b; }
    friend constexpr Int128 operator-(Int128 a, const Int128& b) noexcept { return a -= b; }

    friend constexpr bool operator==(const Int128&, const Int128&) = default;
    friend constexpr std::strong_ordering operator<=>(const Int128& a, const Int128& b) noexcept {
        if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.negative_ ? b.magnitude_ <=> a.magnitude_ : a.magnitude_ <=> b.magnitude_;
    }

private:
    Magnitude magnitude_ = 0;
    bool negative_ = false;
};

// Decimal text, with a leading minus for negative values.
std::ostream& operator<<(std::ostream& out, const Int128& value);

}  // namespace zelk
