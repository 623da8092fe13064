#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace zelk {

// Fixed-size coordinate vector; index 0 is x, index 1 is y.
template <typename T, size_t N>
struct Vector {
    T v[N];

    constexpr T& operator[](size_t i) noexcept { return v[i]; }
    constexpr const T& operator[](size_t i) const noexcept { return v[i]; }

    friend constexpr bool operator==(const Vector&, const Vector&) = default;

    constexpr Vector& operator+=(const Vector& o) noexcept {
        for (size_t i = 0; i < N; ++i) v[i] += o.v[i];
        return *this;
    }
    constexpr Vector& operator-=(const Vector& o) noexcept {
        for (size_t i = 0; i < N; ++i) v[i] -= o.v[i];
        return *this;
    }
    constexpr Vector& operator*=(T s) noexcept {
        for (size_t i = 0; i < N; ++i) v[i] *= s;
        return *this;
    }
    friend constexpr Vector operator+(Vector a, const Vector& b) noexcept { return a += b; }
    friend constexpr Vector operator-(Vector a, const Vector& b) noexcept { return a -= b; }
    friend constexpr Vector operator*(Vector a, T s) noexcept { return a *= s; }
    friend constexpr Vector operator*(T s, Vector a) noexcept { return a *= s; }
    constexpr Vector operator-() const noexcept {
        Vector r = *this;
        for (size_t i = 0; i < N; ++i) r.v[i] = -r.v[i];
        return r;
    }
};

// A point or displacement in database units.
using Point = Vector<int64_t, 2>;
// A point in user units, or a direction.
using Vec2 = Vector<double, 2>;

// Writes "(x, y)" with the stream's current number format.
std::ostream& operator<<(std::ostream& out, const Vector<double, 2>& p);
// Writes "(x, y)" with both coordinates as integers.
std::ostream& operator<<(std::ostream& out, const Vector<int64_t, 2>& p);

}  // namespace zelk
