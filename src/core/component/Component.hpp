#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "component/ExpansionLimit.hpp"
#include "component/InstanceNumbering.hpp"
#include "component/Model.hpp"
#include "component/QueryTypes.hpp"
#include "component/Reference.hpp"
#include "component/VirtualConnection.hpp"
#include "geometry/Layer.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class DeepCopyMap;
struct ExtractionOptions;
struct ExtractionResult;
class Label;
class ParametricData;
class Polygon;
class Port;
class Port3D;
class SMatrix;
class SvgPicture;
class Structure;
struct TaggedPolygon;
class Technology;
class Terminal;
class TimeStepper;

// Below this frequency (Hz) the electrical model of a component answers.
inline constexpr double electrical_frequency_limit = 6e12;

// A terminal of the terminal map whose layer does not conduct: the reference
// index (all bits set for the component's own), the name and the layer.
struct NonconductiveTerminal {
    uint64_t reference_index = 0;
    std::string terminal_name;
    Layer layer;
};

// Net index of every reported terminal, keyed by (reference, or null for the
// component's own, repetition index, terminal name, port name).
using TerminalNetMap = std::map<std::tuple<const Reference*, uint64_t, std::string, std::string>, int64_t>;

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
    // The properties of the layout library a component was loaded from, one
    // set shared by every component of the load (the set the load returns):
    // layout writers write the library context it holds for whichever of
    // its components they write. Copies share it.
    std::shared_ptr<Properties> source_library;

    // --- Technology replacement (ComponentTechnology.cpp).
    // Gives `new_technology` to this component and to every component it
    // places, at any depth, whose technology is `old_technology` (by
    // identity); with a null `old_technology`, to all of them.
    void replace_technology(const std::shared_ptr<Technology>& new_technology, const Technology* old_technology);

    // --- Flattening and instance expansion (ComponentFlatten.cpp).

    // Replaces every reference by copies of the structures and labels it
    // places at any depth, appended per layer after this component's own;
    // drops the declared connections and nets. Ports, terminals and models
    // stay. A component on a placement cycle gives an error, and more than
    // expansion_limit structures and labels to place give a memory error;
    // the component is then left as it was.
    void flatten(const Settings& settings, ErrorHandler& error);
    // One single-instance reference per instance, in instance order; `map`
    // receives (reference, repetition index) -> position. Throws
    // std::bad_alloc when the instances are too many to list.
    std::vector<Reference> expand_instances(InstanceMap& map) const;

    // --- Clipping to a box (ComponentClip.cpp).

    // Keeps what lies inside `box` (edges included), drops what lies
    // outside and cuts what crosses it: structures are intersected with the
    // box, single references crossing it are flattened and arrays are split
    // into single references judged in turn. Labels, planar ports and
    // terminals stay only when wholly inside. A component on a placement
    // cycle, or arrays that would leave more than clip_expansion_limit single
    // references, or crossing references whose flattening would copy more
    // structures than that, give an error and leave the component as it was.
    void set_bounds(const Bounds& box, const Settings& settings, ErrorHandler& error);
    static constexpr uint64_t clip_expansion_limit = uint64_t(1) << 24;

    // --- Layer edits (ComponentLayerEdits.cpp).

    // Moves each layer's structures (or labels) to the layer `map` gives
    // for it, once per entry (never in chains); lists meeting on one layer
    // are concatenated in ascending order of their source layers. With
    // `include_dependencies` every component of the tree is remapped once;
    // a placement cycle then gives an error and changes nothing.
    void remap_layers(const std::unordered_map<Layer, Layer>& map, bool include_dependencies, ErrorHandler& error);
    void remap_label_layers(const std::unordered_map<Layer, Layer>& map, bool include_dependencies,
                            ErrorHandler& error);
    // Drops every layer entry whose membership in `layers` differs from
    // `keep`.
    void filter_layers(const std::unordered_set<Layer>& layers, bool keep, bool include_dependencies,
                       ErrorHandler& error);
    void filter_label_layers(const std::unordered_set<Layer>& layers, bool keep, bool include_dependencies,
                             ErrorHandler& error);

    // --- Copies and equality (ComponentCopy.cpp, ComponentEquality.cpp).

    // A new component with this one's content, within the copy operation of
    // `memo`: whatever is reached twice is copied once, so sharing and
    // cycles carry over into the copy. Shallow: the references place the
    // same components; deep: copies of them. With `copy_technology` the
    // technologies of the copied components are copied too. Empty when a
    // technology, model, parametric data or update kwargs copy fails or a
    // reference has no component. Iterative: depth costs no stack.
    std::shared_ptr<Component> copy(bool deep, bool copy_technology, DeepCopyMap& memo) const;
    // The same design, compared through the whole hierarchy: properties,
    // identifiers and pda_id take no part; references, connection ends and
    // net members are matched by their position in the reference list.
    // False with an error naming a component on a reference cycle.
    bool equals(const Component& other, ErrorHandler& error) const;
    bool operator==(const Component& other) const;

    // --- Tree queries, bounds and hulls, slice profile, declared connections
    // and nets (ComponentQueries.cpp, ComponentBounds.cpp, ComponentConnections.cpp,
    // ComponentNets.cpp).

    // Copies of the items of the tree in this component's coordinates,
    // appended in order: own items (layer order, then stored order), then
    // per reference what its walk gives. `depth` counts reference levels (0:
    // own items only; negative: no limit); a component named in `skip` gives
    // none of its own items, but what it places still does. Without a depth
    // limit a cyclic hierarchy gives an error and nothing; more than
    // expansion_limit items give a memory error and nothing. Placements that
    // give no items are not walked.
    std::vector<Polygon> get_polygons(bool single_layer, const Layer& layer, int32_t depth,
                                      const ComponentNameSet& skip, const Settings& settings,
                                      ErrorHandler& error) const;
    void get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, int32_t depth,
                        const ComponentNameSet& skip, const Settings& settings, ErrorHandler& error) const;
    void get_structures_by_layer(StructureMap& out, int32_t depth, const ComponentNameSet& skip,
                                 const Settings& settings, ErrorHandler& error) const;
    void get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, int32_t depth,
                    const ComponentNameSet& skip, ErrorHandler& error) const;
    void get_labels_by_layer(LabelMap& out, int32_t depth, const ComponentNameSet& skip, ErrorHandler& error) const;

    // Box of the tree in database units; the zero box when nothing
    // contributes. Ports, 3D ports and terminals count for this component
    // only, with `include_ports`. Placed components are measured once per
    // memo; arrays through their corner instances. A cyclic hierarchy gives
    // an error and the zero box.
    Bounds grid_bounds(bool include_ports, bool include_labels, const LayerFilter* layers, BoundsMemo& memo,
                       HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const;
    Bounds bounds(bool include_ports, bool include_labels, const Settings& settings, ErrorHandler& error) const;
    // Hull of the structures' outer contours, label origins (with
    // `include_labels`) and the placed hulls.
    std::vector<Point> convex_hull(bool include_labels, const LayerFilter* layers, HullMemo& memo,
                                   const Settings& settings, ErrorHandler& error) const;

    // Crossings of the tree's structures with the segment of `length` centred
    // on `center` along the line x = center x (axis 0) or y = center y (axis
    // 1), per layer and structure, unmerged. A negative length cuts nothing.
    std::vector<ProfileEntry> slice_profile(int32_t axis, const Point& center, int64_t length, int32_t depth,
                                            const Settings& settings, ErrorHandler& error) const;

    // Nothing is checked when a connection is added; it is checked each
    // time it is used.
    void add_virtual_connection(ReferencePort first, ReferencePort second);
    // Every instance listed: std::bad_alloc for arrays too large to list.
    void get_instance_maps(InstanceMap& map, InstanceList& list) const;
    // Every connection with an end equal to `end` (same reference object).
    bool remove_virtual_connection(const ReferencePort& end);
    bool remove_virtual_connection_by_instance(uint64_t instance, const std::string& port_name);
    // False with a warning when an instance is out of range.
    bool add_virtual_connection_by_instance(uint64_t first_instance, const std::string& first_port,
                                            uint64_t second_instance, const std::string& second_port,
                                            ErrorHandler& error);
    using InstanceEnd = std::pair<uint64_t, std::string>;
    // Connections whose ends both name instances, in stored order.
    std::vector<std::pair<InstanceEnd, InstanceEnd>> virtual_connections_by_instance() const;
    // The connections a netlist would drop.
    std::vector<VirtualConnection> invalid_virtual_connections() const;

    // Every net holding the member.
    bool remove_virtual_net(const VirtualNetMember& member);
    // The member leaves every net; nets left with fewer than two go.
    bool remove_virtual_net_member(const VirtualNetMember& member);
    bool remove_virtual_net_by_instance(uint64_t instance, const std::string& terminal_name,
                                        const std::string& port_name);

    // --- Pictures (ComponentSvg.cpp).

    // This component as an SVG group placing its references, structures,
    // ports, terminals, labels and declared connections; `nested` returns
    // just the group (a definition), otherwise a document holding every
    // drawing the picture's keys name. `top_level` tells the drawn component
    // from a placed one; `depth` limits the reference levels drawn
    // (negative: none). A `partial` picture names components by pda_id and
    // leaves their drawings out. Empty after an error.
    std::string to_svg(SvgPicture& picture, bool partial, bool nested, bool top_level, bool show_labels,
                       int64_t depth, bool light_page, const Settings& settings, ErrorHandler& error) const;

    // --- Layers in use and content exchange (ComponentLayerSet.cpp, ComponentSwap.cpp).

    // Keys of the structure and/or label maps of this component and of every
    // component it places, empty lists included.
    std::unordered_set<Layer> layers(bool include_structures, bool include_labels) const;
    // Exchanges everything that makes up the design (name, placements,
    // layout, connection points, models and active names, declared
    // connections and nets, technology, parametric data, source library,
    // properties); the identifiers and the bound Python objects stay.
    // Allocates nothing.
    void swap_contents(Component& other) noexcept;

    // --- Electrical extraction (ComponentExtraction.cpp).

    // The physical nets of the hierarchy, shared read-only, without conductor
    // shapes; empty with the error on failure. With `emit_warnings` the
    // extraction's warnings are recorded in `error` (on every call).
    std::shared_ptr<const ExtractionResult> extract_connectivity(const ExtractionOptions& options,
                                                                 const Settings& settings, ErrorHandler& error,
                                                                 bool emit_warnings, bool* bypassed) const;
    // The nets as members, after the layer-declaration, non-conductive and
    // dangling-terminal warnings.
    std::vector<std::vector<VirtualNetMember>> electrical_nets(const ExtractionOptions& options,
                                                               const Settings& settings, ErrorHandler& error,
                                                               bool* bypassed) const;
    // The conductor of every net, in the order of electrical_nets, each piece
    // tagged with its layer (conductor_tag); computed afresh, only an error
    // is passed on.
    std::vector<std::vector<TaggedPolygon>> extract_net_conductors(const ExtractionOptions& options,
                                                                    const Settings& settings,
                                                                    ErrorHandler& error) const;
    // Empty without virtual nets; nets extracted with the default options.
    TerminalNetMap terminal_net_indices(const Settings& settings) const;
    // Terminals (with a structure, in name order) whose layer is not in
    // `conductive`, appended with `reference_index`.
    void collect_nonconductive_terminals(uint64_t reference_index, const std::set<Layer>& conductive,
                                         std::vector<NonconductiveTerminal>& out) const;
};

// Told of every placement of each component a walk lists, once per
// component, so that a writer's pass over placements can share the walk.
struct ExportPlacementVisitor {
    void (*visit)(void* context, const Component& placing, const Reference& reference) = nullptr;
    void* context = nullptr;
};

// Depth-first pre-order of `component` and everything it places, each
// component once, appended to `list`. The pointers do not own: the list must
// not outlive the hierarchy. `visitor` sees each listed component's
// placements, last first.
void collect_export_components(const Component* component, std::vector<std::shared_ptr<Component>>& list,
                               std::unordered_map<const Component*, std::shared_ptr<Component>>& seen,
                               ExportPlacementVisitor visitor = {});

// Drops placements level by level: a reference or component found to have no
// other owner gives up its own placements to the loop before it is released.
void release_placements(std::vector<std::shared_ptr<Reference>>& placements) noexcept;

// --- Export copies (ComponentCopy.cpp).

// Called with each copy before the walk descends; false stops the walk.
using PreExportFunction = std::function<bool(const std::shared_ptr<Component>&)>;

// As collect_export_components, but each component is listed as a shallow
// copy (technology not copied) made through `memo` and handed to `pre_export`
// first; the walk then follows the copy's references as left by it. The
// seen-map pairs each source with its copy. False when a copy fails or
// `pre_export` returns false.
bool collect_export_copies(const Component* component, std::vector<std::shared_ptr<Component>>& list,
                           std::unordered_map<const Component*, std::shared_ptr<Component>>& seen,
                           DeepCopyMap& memo, const PreExportFunction& pre_export);

// The terminal a net member with a reference names, in the parent's frame:
// the placed component's terminal, or with `port_name` the terminal of that
// port's profile. Null when there is none.
std::shared_ptr<Terminal> net_member_terminal(const Reference& reference, const std::string& port_name,
                                              const std::string& terminal_name, uint64_t repetition_index,
                                              const Settings& settings, ErrorHandler& error);

}  // namespace zelk
