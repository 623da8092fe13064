/*
 * Prints double and integer pairs through the stream's own number inserters, returning the stream
 * for chaining.
 */
#include "geometry/Vector.hpp"

#include <ostream>

namespace zelk {

std::ostream& operator<<(std::ostream& out, const Vector<double, 2>& p) {
    return out << '(' << p[0] << ", " << p[1] << ')';
}

std::ostream& operator<<(std::ostream& out, const Vector<int64_t, 2>& p) {
    return out << '(' << p[0] << ", " << p[1] << ')';
}

}  // namespace zelk
