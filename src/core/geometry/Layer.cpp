/*
 * Formats a layer for output streams: {4, 0} prints as "(4, 0)".
 */
#include "geometry/Layer.hpp"

#include <ostream>

namespace zelk {

std::ostream& operator<<(std::ostream& out, const Layer& layer) {
    return out << '(' << layer.layer << ", " << layer.datatype << ')';
}

}  // namespace zelk
