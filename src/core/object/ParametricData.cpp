#include "object/ParametricData.hpp"

namespace zelk {

ParametricData::~ParametricData() = default;

std::string ParametricData::function_name() const { return {}; }

std::shared_ptr<ParametricData> ParametricData::read_qlf6(Qlf6Stream&, ErrorHandler& error) const {
    error.error("Parametric data of this kind cannot be read from older qlf files.");
    return nullptr;
}

}  // namespace zelk
