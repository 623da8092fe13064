#include "object/ParametricData.hpp"

namespace zelk {

ParametricData::~ParametricData() = default;

std::string ParametricData::function_name() const { return {}; }

}  // namespace zelk
