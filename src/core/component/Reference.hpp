#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/QueryTypes.hpp"
#include "component/Repetition.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "object/SharedSlot.hpp"

namespace zelk {

class Component;
class DeepCopyMap;
class Polygon;
class Port;
class Port3D;
class SvgPicture;
class Terminal;
class UpdateKwargs;

// Placement of a component inside another (type id 25): instance i of the
// placed component appears through p -> origin + offset(i) + R(rotation) ·
// M(x_reflection) · scaling · p. Lengths in database units, angles in degrees.
class Reference : public BaseType {
public:
    Reference() noexcept : BaseType(TypeId::Reference) {}
    explicit Reference(std::shared_ptr<Component> component, const Point& origin = {0, 0}, double rotation = 0,
                       double scaling = 1, bool x_reflection = false, const Repetition& repetition = {}) noexcept
        : BaseType(TypeId::Reference),
          x_reflection(x_reflection),
          component(std::move(component)),
          origin(origin),
          rotation(rotation),
          scaling(scaling),
          repetition(repetition) {}
    // Shares the component and the update kwargs; fresh identifier.
    Reference(const Reference&) = default;
    Reference(Reference&&) noexcept = default;
    Reference& operator=(const Reference&) = delete;
    // Releases deep placement chains without recursing once per level.
    ~Reference() override;

    // translate(rotate(mirror(scale(self)))). A non-finite rotation or
    // scaling, or an origin leaving the 64-bit range, is refused with an
    // error and leaves the reference as it was.
    void transform(const Point& translation, bool reflect, double angle, double magnification, ErrorHandler& error);
    void translate(const Point& translation, ErrorHandler& error);
    void rotate(double angle, const Point& center, ErrorHandler& error);
    void scale(double magnification, const Point& center, ErrorHandler& error);
    // Mirrors across the line through both points; nothing for equal points.
    void mirror(const Point& axis_end, const Point& axis_origin, ErrorHandler& error);

    // Same placement, repetition and update kwargs, rotations modulo 360;
    // placed components the same or equal by content (false on a cycle).
    bool operator==(const Reference& other) const;

    std::string str(bool repr) const override;
    // Empty without a component.
    std::string component_name() const;
    // No component, or a placed component without geometry at any depth.
    bool is_empty() const;
    uint64_t instance_count() const noexcept { return repetition.size(); }

    // A single-instance reference for instance `index`, with the update
    // kwargs specialised to it; built at offset (0, 0) after an index error.
    std::shared_ptr<Reference> get_repetition(uint64_t index, ErrorHandler& error) const;
    // Every instance in instance order. Throws std::bad_alloc when the array
    // is too large to list.
    std::vector<Reference> get_repetitions() const;
    void append_repetitions(std::vector<Reference>& out) const;

    // The placed component's terminal `name` in the parent's frame for
    // instance `index`; null when there is none.
    std::shared_ptr<Terminal> instance_terminal(const std::string& name, uint64_t index, const Settings& settings,
                                                ErrorHandler& error) const;

    // Kept to 136 bytes: with its shared control block a reference then
    // fits a 160-byte allocation, and a loaded layout holds millions. The
    // flag goes first, into the base's tail padding; the update kwargs,
    // rarely set, take one word until they are.
    bool x_reflection = false;
    std::shared_ptr<Component> component;
    Point origin{0, 0};
    double rotation = 0;
    double scaling = 1;
    Repetition repetition;
    SharedSlot<UpdateKwargs> update_kwargs;

    // --- Connect, transformed component, copies and equality
    // (ReferenceConnect.cpp, ReferenceTransformed.cpp, ComponentCopy.cpp,
    // ComponentEquality.cpp).

    // Moves, turns and, where the port profiles ask for it, mirrors this
    // reference so that its port `port_name` of instance `repetition_index`
    // meets `target` facing it; the scaling stays. False with an error, and
    // the reference unchanged, for a bad index or an unknown port; an
    // electrical-to-optical connection or unfitting profiles only warn.
    bool connect(const std::string& port_name, const Port& target, uint64_t repetition_index,
                 const Settings& settings, ErrorHandler& error);
    // A new component holding the placed component's contents as instance
    // `repetition_index` shows them in the parent's frame: structures,
    // labels, ports and 3D ports copied and moved, references composed with
    // this placement, models shared, and the virtual connections between
    // instances. No terminals and no virtual nets. Empty with an error for a
    // bad index or a missing component.
    std::shared_ptr<Component> transformed_component(const std::string& name, uint64_t repetition_index,
                                                     const Settings& settings, ErrorHandler& error) const;
    // The same placement of the same component (shallow) or of its copy
    // (deep) within the copy operation of `memo`: copied once per memo.
    // Empty without a component or when a part cannot be copied.
    std::shared_ptr<Reference> copy(bool deep, bool copy_technology, DeepCopyMap& memo) const;
    // Placement, repetition and update kwargs equal; components not looked at.
    bool same_placement(const Reference& other) const;
    // operator== with the cycle error of the component comparison kept.
    bool equals(const Reference& other, ErrorHandler& error) const;

    // --- Contents per instance, bounds and hulls (ReferenceQueries.cpp,
    // ComponentBounds.cpp).

    // One copy of the placed component's own item per instance, in instance
    // order; none without a component or such an item. Every instance is
    // listed: std::bad_alloc for arrays too large to list.
    std::vector<std::shared_ptr<Port>> get_ports(const std::string& name, const Settings& settings,
                                                 ErrorHandler& error) const;
    std::vector<std::shared_ptr<Port3D>> get_ports_3d(const std::string& name, ErrorHandler& error) const;
    std::vector<std::shared_ptr<Terminal>> get_terminals(const std::string& name, const Settings& settings,
                                                         ErrorHandler& error) const;
    // Every item of that kind, by name.
    std::map<std::string, std::vector<std::shared_ptr<Port>>> get_all_ports(const Settings& settings,
                                                                            ErrorHandler& error) const;
    std::map<std::string, std::vector<std::shared_ptr<Port3D>>> get_all_ports_3d(ErrorHandler& error) const;
    std::map<std::string, std::vector<std::shared_ptr<Terminal>>> get_all_terminals(const Settings& settings,
                                                                                    ErrorHandler& error) const;
    // The placed component's tree queries (same depth and skip rules), each
    // item carried to every instance, grouped by item.
    void get_structures(std::vector<std::shared_ptr<Structure>>& out, const Layer& layer, int32_t depth,
                        const ComponentNameSet& skip, const Settings& settings, ErrorHandler& error) const;
    void get_all_structures(StructureMap& out, int32_t depth, const ComponentNameSet& skip, const Settings& settings,
                            ErrorHandler& error) const;
    void get_labels(std::vector<std::shared_ptr<Label>>& out, const Layer& layer, int32_t depth,
                    const ComponentNameSet& skip, ErrorHandler& error) const;
    void get_all_labels(LabelMap& out, int32_t depth, const ComponentNameSet& skip, ErrorHandler& error) const;
    std::vector<Polygon> get_polygons(bool single_layer, const Layer& layer, int32_t depth,
                                      const ComponentNameSet& skip, const Settings& settings,
                                      ErrorHandler& error) const;

    // Extent in the parent's frame of one instance (`repetition_index` >= 0)
    // or of all (negative), measured through the corner instances. Quarter
    // turns transform the placed box; other angles bound the hull. A placed
    // component that contributes nothing under the options gives the zero
    // box here and adds nothing to a parent's bounds.
    Bounds bounds(bool include_labels, const LayerFilter* layers, int64_t repetition_index, BoundsMemo& memo,
                  HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const;
    std::vector<Point> convex_hull(bool include_labels, const LayerFilter* layers, int64_t repetition_index,
                                   HullMemo& hull_memo, const Settings& settings, ErrorHandler& error) const;

    // --- Pictures (ReferenceSvg.cpp).

    // One use element per instance pointing at the placed component's
    // drawing one level down (`depth` > 0; negative: no limit), or at depth
    // 0 one outline box per instance. Without `fragment`, a whole document
    // holding the drawings the elements point at. Empty without a component
    // or instances; an error for a placement cycle or more instances than
    // svg_instance_limit.
    std::string write_svg(SvgPicture& picture, bool fragment, int64_t depth, const Settings& settings,
                          ErrorHandler& error) const;

private:
    Reference single_instance(uint64_t index, const Point& offset) const;
};

static_assert(sizeof(Reference) <= 136, "a reference with its control block must fit a 160-byte allocation");

}  // namespace zelk
