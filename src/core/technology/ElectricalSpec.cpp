/*
 * Copies, mirrors, prints and compares a port's integration paths together with its impedance. The
 * paths are plain values, while the impedance is a shared object that may be absent. Both ways of
 * copying clone it through the same helper and differ only in the map they hand over: the caller's
 * or a local one.
 */
#include "technology/ElectricalSpec.hpp"


#include "object/DeepCopyMap.hpp"
#include "object/TextStream.hpp"

namespace zelk {

namespace {

std::shared_ptr<Interpolator> copy_impedance(const std::shared_ptr<Interpolator>& impedance, DeepCopyMap& memo) {
    return memo.copy(impedance, [](const Interpolator& source) { return source.copy(); });
}

}  // namespace

std::shared_ptr<ElectricalSpec> ElectricalSpec::copy(DeepCopyMap& memo) const {
    auto result = std::make_shared<ElectricalSpec>();
    result->voltage_path = voltage_path;
    result->current_path = current_path;
    result->impedance = copy_impedance(impedance, memo);
    return result;
}

std::shared_ptr<ElectricalSpec> ElectricalSpec::inverted() const {
    auto result = std::make_shared<ElectricalSpec>();
    result->voltage_path = voltage_path;
    result->current_path = current_path;
    // Only x changes sign and the vertex order stays, so (1, 2), (3, 4) becomes (-1, 2), (-3, 4).
    for (Point& p : result->voltage_path) p[0] = -p[0];
    for (Point& p : result->current_path) p[0] = -p[0];
    // A fresh map knows no earlier copy, so the result cannot share an impedance copy made
    // elsewhere.
    DeepCopyMap own;
    result->impedance = copy_impedance(impedance, own);
    return result;
}

std::string ElectricalSpec::str(bool repr) const {
    TextStream out;
    out << "voltage_path=";
    write_user_points(out, voltage_path);
    out << ", current_path=";
    write_user_points(out, current_path);
    out << ", impedance=";
    if (impedance)
        out << impedance->str(repr);
    else
        out << "None";
    return out.str();
}

bool ElectricalSpec::operator==(const ElectricalSpec& other) const {
    if (this == &other) return true;
    if (voltage_path != other.voltage_path || current_path != other.current_path) return false;
    // Two missing impedances are equal, one missing is not; past this line both pointers can be
    // dereferenced.
    if (!impedance || !other.impedance) return !impedance && !other.impedance;
    if (impedance == other.impedance) return true;
    // The core comparison leaves the scalar flag out; here it counts.
    return impedance->scalar_value == other.impedance->scalar_value && *impedance == *other.impedance;
}

}  // namespace zelk
