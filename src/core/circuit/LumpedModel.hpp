#pragma once
#include <memory>
#include <string>
#include <vector>

#include "component/LumpedPort.hpp"
#include "circuit/TerminalMatrix.hpp"
#include "component/Model.hpp"

namespace zelk {

// A model whose scattering parameters come from a nodal (MNA) stamp: the
// port map ties each port of the component to terminals of the stamp and
// gives its reference impedance. Derived classes supply the stamp.
class LumpedModel : public Model {
public:
    LumpedModel() = default;
    LumpedModel(const LumpedModel&) = default;

    std::string class_name() const override;
    // Extraction keeps the component's own terminals conductive.
    bool uses_port_map() const override;
    const LumpedPortMap* lumped_port_map() const override;
    // The stamp converted through the port map, with the component's ports of
    // the same names attached. Null on failure, the reason in `error` (or
    // pending on the Python side).
    std::shared_ptr<SMatrix> s_matrix(const Component& component, const std::vector<double>& frequencies,
                                      bool show_progress, ModelKwargs kwargs, ErrorHandler& error) const override;

    // The stamp of the subcircuit at `frequencies`; computed anew every call.
    virtual std::shared_ptr<TerminalMatrix<MNAMatrixTag>> mna_matrix(const Component& component,
                                                                     const std::vector<double>& frequencies,
                                                                     bool show_progress, ModelKwargs kwargs,
                                                                     ErrorHandler& error) const = 0;

    // Empty when built without one: such a model cannot give S parameters but
    // its stamp can still be assembled.
    LumpedPortMap port_map;
};

}  // namespace zelk
