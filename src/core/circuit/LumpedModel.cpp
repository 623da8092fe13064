/*
 * Turns the nodal stamp that a derived class supplies into scattering parameters: the port map is
 * checked first, then the stamp is computed, converted and given the component's own port objects.
 */
#include "circuit/LumpedModel.hpp"

#include "circuit/MnaConversion.hpp"
#include "circuit/SMatrix.hpp"
#include "component/Component.hpp"

namespace zelk {

std::string LumpedModel::class_name() const { return "LumpedModel"; }

bool LumpedModel::uses_port_map() const { return true; }

const LumpedPortMap* LumpedModel::lumped_port_map() const { return &port_map; }

std::shared_ptr<SMatrix> LumpedModel::s_matrix(const Component& component, const std::vector<double>& frequencies,
                                               bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const {
    if (port_map.empty()) {
        error.error("LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    auto stamp = mna_matrix(component, frequencies, show_progress, kwargs, error);
    if (error.has_error()) return nullptr;
    // A null stamp without a reported error would otherwise leave the caller with no reason for
    // the failure.
    if (!stamp) {
        error.error("LumpedModel::mna_matrix returned a null MNA matrix.");
        return nullptr;
    }
    auto result = mna_to_s_matrix(stamp, port_map, error);
    if (error.has_error() || !result) return nullptr;
    // The conversion leaves the port objects null; a mapped name that the component lacks stays
    // that way.
    for (const auto& [name, entry] : port_map) {
        auto port = component.ports.find(name);
        auto slot = result->ports.find(name);
        if (port != component.ports.end() && slot != result->ports.end()) slot->second = port->second;
    }
    return result;
}

}  // namespace zelk
