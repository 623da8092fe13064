/*
 * Prints an Int128 in decimal by collecting the magnitude's digits from the lowest up and writing
 * them out backwards.
 */
#include "geometry/Int128.hpp"

#include <ostream>

namespace zelk {

std::ostream& operator<<(std::ostream& out, const Int128& value) {
    char digits[48];
    size_t n = 0;
    Int128::Magnitude m = value.magnitude();
    // Runs at least once, so zero prints as 0.
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (value.negative()) out << '-';
    while (n > 0) out << digits[--n];
    return out;
}

}  // namespace zelk
