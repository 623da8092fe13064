#include "object/UpdateKwargs.hpp"

namespace zelk {

UpdateKwargs::~UpdateKwargs() = default;

}  // namespace zelk
