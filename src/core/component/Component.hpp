#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/Model.hpp"
#include "component/Reference.hpp"
#include "component/VirtualConnection.hpp"
#include "geometry/Layer.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Label;
class ParametricData;
class Port;
class Port3D;
class SMatrix;
class Structure;
class Technology;
class Terminal;
class TimeStepper;

// Below this frequency (Hz) the electrical model of a component answers.
inline constexpr double electrical_frequency_limit = 6e12;

// Components reachable from one, by identity.
using DependencyMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;
// Objects to remove, by address.
using AddressSet = std::unordered_set<const void*>;

// The design cell (type id 26): structures and labels by layer, placements of
// other components, connection points, circuit models, declared connections
// and nets, under one name and technology. Nothing prevents a cycle of
// placements; every walk over the hierarchy is iterative and visits each
// component once, so deep or cyclic hierarchies never exhaust the stack.
class Component : public BaseType {
public:
    Component(std::string name, std::shared_ptr<Technology> technology) noexcept
        : BaseType(TypeId::Component), name(std::move(name)), technology(std::move(technology)) {}
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    // Releases deep placement chains without recursing once per level.
    ~Component() override;

    // The external identifier when set, else the UUID text.
    std::string id_text() const override;
    std::string str(bool repr) const override;

    uint64_t structure_count() const noexcept;
    uint64_t label_count() const noexcept;
    // No structures or labels here or in any placed component; with
    // `include_ports`, also none of this component's own connection points.
    bool is_empty(bool include_ports) const;

    // Removal by identity; layers whose lists end up empty are dropped.
    void remove_structures(const AddressSet& items);
    void remove_structures_on_layer(const AddressSet& items, const Layer& layer);
    void remove_labels(const AddressSet& items);
    void remove_labels_on_layer(const AddressSet& items, const Layer& layer);
    // Also drops the connections and net members that name a removed
    // reference, whether or not it was in `references`.
    void remove_references(const AddressSet& items);
    void drop_reference_connections(const AddressSet& items);

    // A name is in at most one of `ports` and `ports3d`.
    void set_port(std::shared_ptr<Port> port, const std::string& port_name);
    void set_port3d(std::shared_ptr<Port3D> port, const std::string& port_name);
    // Automatic names: "E<n>" for electrical ports, "P<n>" otherwise, n from
    // the count of that class upwards to the first name free in both maps.
    std::string add_port(std::shared_ptr<Port> port);
    std::string add_port3d(std::shared_ptr<Port3D> port);
    uint64_t count_ports(bool electrical) const noexcept;
    // Renaming onto a taken name exchanges the names.
    void rename_port(const std::string& old_name, const std::string& new_name);

    // With `add_structure`, the terminal's structure object joins the layout
    // on `layer` (replacing the structure of a terminal of the same name).
    void add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name, bool add_structure,
                      const Layer& layer);
    std::string add_terminal_auto(std::shared_ptr<Terminal> terminal, bool add_structure, const Layer& layer);
    void remove_terminal(const std::string& terminal_name, bool remove_structure);
    // Onto a taken name: an exchange; onto a free one: nets follow the name.
    void rename_terminal(const std::string& old_name, const std::string& new_name);

    void set_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical,
                   bool set_electrical);
    std::string add_model(std::shared_ptr<Model> model, bool set_optical, bool set_electrical);
    void rename_model(const std::string& old_name, const std::string& new_name);
    void remove_model(const std::string& model_name);
    // Null when the active name of that class names no stored model.
    std::shared_ptr<Model> active_model(bool electrical) const;
    // Handed to the active model of the frequencies' class.
    std::shared_ptr<SMatrix> s_matrix(const std::vector<double>& frequencies, bool show_progress, ModelKwargs kwargs,
                                      ErrorHandler& error) const;
    std::shared_ptr<TimeStepper> setup_time_stepper(bool show_progress, ModelKwargs kwargs, ErrorHandler& error,
                                                    double time_step, double carrier_frequency) const;

    // Every component placed below this one at any depth; this one only when
    // it places itself somewhere below.
    DependencyMap dependencies() const;
    // The same components in name order (ties in the order first reached).
    std::vector<std::shared_ptr<Component>> sorted_dependencies() const;
    // The first component, depth-first over the references, that can reach
    // itself; null for an acyclic hierarchy.
    std::shared_ptr<Component> detect_dependency_cycle() const;
    // For walks that need an acyclic hierarchy: false with an error naming
    // the component found on a cycle.
    bool require_acyclic(ErrorHandler& error) const;

    std::string pda_id;
    std::string name;
    std::vector<std::shared_ptr<Reference>> references;
    std::map<Layer, std::vector<std::shared_ptr<Structure>>> structures;
    std::map<Layer, std::vector<std::shared_ptr<Label>>> labels;
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::map<std::string, std::shared_ptr<Model>> models;
    std::vector<VirtualConnection> virtual_connections;
    std::vector<std::vector<VirtualNetMember>> virtual_nets;
    std::string active_optical_model_name;
    std::string active_electrical_model_name;
    std::shared_ptr<Technology> technology;
    std::shared_ptr<ParametricData> parametric_data;

    // --- Technology replacement (ComponentTechnology.cpp).
    // Gives `new_technology` to this component and to every component it
    // places, at any depth, whose technology is `old_technology` (by
    // identity); with a null `old_technology`, to all of them.
    void replace_technology(const std::shared_ptr<Technology>& new_technology, const Technology* old_technology);
};

// Depth-first pre-order of `component` and everything it places, each
// component once, appended to `list`. The pointers do not own: the list must
// not outlive the hierarchy.
void collect_export_components(const Component* component, std::vector<std::shared_ptr<Component>>& list,
                               std::unordered_map<const Component*, std::shared_ptr<Component>>& seen);

// Drops placements level by level: a reference or component found to have no
// other owner gives up its own placements to the loop before it is released.
void release_placements(std::vector<std::shared_ptr<Reference>>& placements) noexcept;

}  // namespace zelk
