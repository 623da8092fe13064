// Component extrusion: per extrusion specification either the mask's
// polygons handed to ExtrusionSpec::extrude (flat), or one solid per
// structure and one constructive solid per mask operation (direct).
#include "component/ComponentExtrusion.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "component/Component.hpp"
#include "geometry/Boolean.hpp"
#include "geometry/Offset.hpp"
#include "path/Path.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry/Transform.hpp"
#include "port/Port.hpp"
#include "solid/ConstructiveSolid.hpp"
#include "solid/Extruded.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/Technology.hpp"

namespace zelk {

namespace {

using Solids = std::vector<std::shared_ptr<Structure3D>>;
using LayerLists = std::map<Layer, std::vector<std::shared_ptr<Structure>>>;

// Puts back the layer lists that port extensions changed, also when the call
// ends by an exception.
class LayerRestore {
public:
    explicit LayerRestore(LayerLists& layers) : layers_(layers) {}
    // A copy would hold the same layer lists and put them back a second time from its own
    // destructor.
    LayerRestore(const LayerRestore&) = delete;
    LayerRestore& operator=(const LayerRestore&) = delete;
    ~LayerRestore() {
        // A layer that did not exist before is erased instead of being left with an empty list, so
        // the map ends with the same keys it began with.
        for (auto& [layer, saved] : backup_) {
            if (!saved.existed)
                layers_.erase(layer);
            else
                layers_[layer] = std::move(saved.list);
        }
    }

    // Every change to a layer list has to go through here, before the change is made. Only the
    // first touch saves the list: if two ports extend the same layer, the second must not store
    // the list already altered by the first. The returned reference stays valid when other layers
    // are added, as std::map does not move its nodes.
    std::vector<std::shared_ptr<Structure>>& touch(const Layer& layer) {
        auto [it, created] = layers_.try_emplace(layer);
        if (!backup_.contains(layer)) backup_.emplace(layer, Saved{!created, it->second});
        return it->second;
    }

private:
    struct Saved {
        bool existed = false;
        // Holds pointers, not copies of the structures. Restoring works only as long as the
        // extension code replaces entries and does not alter the structures they point to.
        std::vector<std::shared_ptr<Structure>> list;
    };
    LayerLists& layers_;
    std::unordered_map<Layer, Saved> backup_;
};

// The comparisons are inclusive, so boxes that share just an edge or a corner count as
// overlapping. Structures that merely abut a port are found this way.
bool overlaps(const Bounds& a, const Bounds& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

// Lengthens the waveguide at a port by joining an extension path to the structures that reach the
// port's face. The box around the face picks the candidates, and the boolean union then decides
// whether they really connect.
void extend_port(const Port& port, int64_t port_extension, LayerRestore& layers, const Settings& settings,
                 ErrorHandler& error) {
    const double radians = port.input_direction / 180.0 * std::numbers::pi;
    const double half = static_cast<double>(port.spec->width) / 2.0;
    // Half the port width, laid across the input direction. For direction 0 and width 500 it is
    // (0, 250), so the face runs from 250 below the centre to 250 above it.
    const Point cross{round_to_int64(-std::sin(radians) * half), round_to_int64(std::cos(radians) * half)};
    Bounds box{{std::min(port.center[0] - cross[0], port.center[0] + cross[0]),
                std::min(port.center[1] - cross[1], port.center[1] + cross[1])},
               {std::max(port.center[0] - cross[0], port.center[0] + cross[0]),
                std::max(port.center[1] - cross[1], port.center[1] + cross[1])}};
    for (int axis = 0; axis < 2; ++axis) {
        // A face parallel to an axis gives a box without thickness. It is widened by one grid step
        // on both sides, so that structures ending within a grid step of the face are still found.
        if (box.min[axis] != box.max[axis]) continue;
        box.min[axis] -= settings.grid;
        box.max[axis] += settings.grid;
    }
    for (auto& [layer, path] : port.extension_paths(-port_extension, settings.grid, error)) {
        const Polygon extension = path->to_polygon(settings, error);
        auto& list = layers.touch(layer);
        bool merged = false;
        for (auto& entry : list) {
            if (!entry || !overlaps(entry->bounds(settings, error), box)) continue;
            std::vector<Polygon> united =
                boolean_structures(extension, entry->to_polygon(settings, error), boolean_union, settings.grid);
            // More than one polygon means that the shapes do not join, although their boxes
            // overlap; the entry then stays as it was. The loop also goes on after a merge, so the
            // extension can be united with several entries.
            if (united.size() != 1) continue;
            entry = std::make_shared<Polygon>(std::move(united.front()));
            merged = true;
        }
        // With nothing to merge into, the path itself becomes a new entry. It can be moved here
        // because the polygon made from it is a separate object.
        if (!merged) list.push_back(std::move(path));
    }
}

// Works on a copy because the structure may belong to the component or to the layer cache, where a
// translation would carry over into later masks.
std::shared_ptr<Structure> face_copy(const Structure& structure, const Point& translation,
                                     const Settings& settings, ErrorHandler& error) {
    std::shared_ptr<Structure> face = structure.copy(settings);
    if (translation != Point{0, 0}) face->translate(translation, settings, error);
    return face;
}

// Compares the sideways shift of the wall at both limits after rounding, so a slope too small to
// show counts as vertical. With reference 0 and limits 0 and 220, 45 degrees gives 0 and -220 and
// is sloped; 0.1 degrees gives 0 and 0 and is not.
bool sloped(const ExtrusionSpec& spec) {
    const double slope = std::tan(spec.sidewall_angle / 180.0 * std::numbers::pi);
    return round_to_int64(slope * static_cast<double>(spec.reference - spec.limits[0])) !=
           round_to_int64(slope * static_cast<double>(spec.reference - spec.limits[1]));
}

// The flat road: the mask's polygons through ExtrusionSpec::extrude.
bool extrude_flat(const Component& component, const MaskSpec& mask, const ExtrusionSpec& spec, int64_t heal,
                  int64_t tolerance, int classification, MaskMemo& memo, Solids& solids, const Settings& settings,
                  ErrorHandler& error) {
    const std::vector<Polygon> polygons = build_mask(component, mask, heal, memo, settings, error);
    if (polygons.empty()) return false;
    Solids made = spec.extrude(polygons, tolerance, classification, settings, error);
    const bool used = !made.empty();
    for (auto& solid : made) solids.push_back(std::move(solid));
    return used;
}

}  // namespace

// Turns a mask into solids by recursion: a layer gives solids for its structures, and an operation
// gives a constructive solid over the solids of its operands. Translations are added up on the way
// down and applied to the faces at the layers.
bool extrude_mask_direct(const MaskSpec& mask, DirectExtrusionContext& context, Solids& solids,
                         const Settings& settings, ErrorHandler& error) {
    const ExtrusionSpec& spec = *context.extrusion_spec;
    const std::shared_ptr<Medium> medium = spec.media.get(static_cast<unsigned>(context.classification));
    if (mask.is_layer()) {
        // The structures of a layer are gathered once and reused by later masks and specifications
        // of the same run. The cache must not be filled before the port extensions are in place,
        // or they would be absent from the solids.
        auto [entry, fresh] = context.layer_structures->try_emplace(mask.layer);
        if (fresh) context.component->get_structures(entry->second, mask.layer, -1, {}, settings, error);
        const size_t before = solids.size();
        // For shrinking, all polygons of the layer go to offset_polygons in one call. Shrinking
        // structures one by one would part those that abut: two shapes sharing an edge would end
        // up 20 apart at a dilation of -10.
        if (mask.dilation < 0) {
            std::vector<Polygon> polygons;
            for (const auto& structure : entry->second)
                if (!structure->is_empty(settings, error)) polygons.push_back(structure->to_polygon(settings, error));
            for (const Polygon& polygon : offset_polygons(polygons, mask.dilation, false, settings))
                solids.push_back(std::make_shared<Extruded>(medium, face_copy(polygon, mask.translation, settings, error),
                                                            spec.limits, std::array<int64_t, 2>{0, 0}, 2));
        } else {
            // Here each structure keeps its own shape type, since the dilation is handed to
            // Extruded instead of being worked into a polygon.
            for (const auto& structure : entry->second) {
                if (structure->is_empty(settings, error)) continue;
                solids.push_back(std::make_shared<Extruded>(
                    medium, face_copy(*structure, mask.translation, settings, error), spec.limits,
                    std::array<int64_t, 2>{mask.dilation, mask.dilation}, 2));
            }
        }
        return solids.size() > before;
    }
    if (mask.mask_type != MaskType::Boolean) return false;

    const size_t count = mask.operand1.size() + mask.operand2.size();
    // A Boolean mask without operands stands for the whole extended bounds. The flat road agrees,
    // because extrude_component seeds the memo with the same rectangle under a default MaskSpec.
    // The face is copied as later masks use it too.
    if (count == 0) {
        solids.push_back(std::make_shared<Extruded>(medium, context.bounds_face->copy(settings), spec.limits,
                                                    std::array<int64_t, 2>{0, 0}, 2));
        return true;
    }
    if (count == 1) {
        // One operand needs no constructive solid. It is copied, as the mask is const, and takes
        // over the outer translation: (100, 0) outside and (0, 50) inside give (100, 50).
        MaskSpec operand = mask.operand1.empty() ? mask.operand2.front() : mask.operand1.front();
        operand.translation[0] += mask.translation[0];
        operand.translation[1] += mask.translation[1];
        return extrude_mask_direct(operand, context, solids, settings, error);
    }

    const bool single_side =
        mask.operation == MaskOperation::Union || mask.operand1.empty() || mask.operand2.empty();
    ConstructiveSolid::OperandSet first;
    ConstructiveSolid::OperandSet second;
    Solids part;
    for (const auto* list : {&mask.operand1, &mask.operand2}) {
        ConstructiveSolid::OperandSet& target = (single_side || list == &mask.operand1) ? first : second;
        for (const MaskSpec& operand : *list) {
            // The constructive solid is given no translation of its own, so the offset of the mask
            // has to be added to each operand before the recursion.
            MaskSpec moved = operand;
            moved.translation[0] += mask.translation[0];
            moved.translation[1] += mask.translation[1];
            part.clear();
            extrude_mask_direct(moved, context, part, settings, error);
            for (auto& solid : part) target.insert(std::move(solid));
        }
    }
    // The cast relies on both operation enums using the same values; a change to one has to be
    // made in the other.
    auto solid = std::make_shared<ConstructiveSolid>(std::move(first), std::move(second),
                                                     static_cast<ConstructiveSolid::Operation>(mask.operation), medium);
    if (solid->is_trivially_empty(settings, error)) return false;
    // Except for unions, solids with 100 or more operands are given up in favour of polygons: the
    // same mask is evaluated in two dimensions and extruded. The solid is released first, so its
    // operands need not stay in memory during that work.
    if (mask.operation != MaskOperation::Union && solid->operand_count(true) >= 100) {
        solid.reset();
        const std::vector<Polygon> polygons = build_mask(*context.component, mask, context.heal, *context.memo,
                                                         settings, error);
        if (polygons.empty()) return true;
        Solids made = spec.extrude(polygons, context.extrusion_tolerance, context.classification, settings, error);
        const bool used = !made.empty();
        for (auto& item : made) solids.push_back(std::move(item));
        return used;
    }
    solids.push_back(std::move(solid));
    return true;
}

// The component is not const because port extensions are written into its structures for the
// length of the call. Solids are returned in the order of the technology's specifications.
Solids extrude_component(Component& component, int64_t port_extension, int64_t heal, int64_t extrusion_tolerance,
                         int classification, std::vector<std::shared_ptr<ExtrusionSpec>>& used_extrusions,
                         const Settings& settings, ErrorHandler& error) {
    Solids result;
    const std::shared_ptr<Technology> technology = component.technology;
    if (!technology) return result;

    for (const auto& dependency : component.sorted_dependencies()) {
        const auto& other = dependency->technology;
        // Dependencies without a technology are accepted. Comparing pointers first spares the full
        // comparison in the usual case of a shared technology.
        if (other && (other == technology || *other == *technology)) continue;
        if (!error.has_error())
            error.warning("Technology for component " + dependency->name +
                          " differs from this component's. Extrusion might lead to unexpected results.");
        // One warning is enough, so the search ends at the first dependency that differs.
        break;
    }

    // Measured before the ports are extended; the rectangle below adds the extension itself. Taken
    // afterwards, the bounds could include the extension twice.
    const Bounds bounds = component.bounds(true, false, settings, error);
    if (bounds.min[0] == 0 && bounds.min[1] == 0 && bounds.max[0] == 0 && bounds.max[1] == 0) return result;

    // Its destructor puts the lists back when the function is left, so it has to outlive the loop
    // over the specifications, which reads the extended structures.
    LayerRestore restore(component.structures);
    if (port_extension != 0) {
        for (const auto& [name, port] : component.ports)
            if (port && port->spec && port->extended) extend_port(*port, port_extension, restore, settings, error);
    }

    // Grown on all four sides: bounds from -1000 to 1000 with a port extension of 500 become -1500
    // to 1500, which gives background masks room for the extended ports.
    const auto bounds_face = std::make_shared<Rectangle>(
        Bounds{{bounds.min[0] - port_extension, bounds.min[1] - port_extension},
               {bounds.max[0] + port_extension, bounds.max[1] + port_extension}},
        0.0);
    MaskMemo memo;
    memo.emplace(MaskSpec(), std::vector<Polygon>{bounds_face->to_polygon(settings, error)});
    LayerStructureCache layer_structures;

    for (const auto& spec : technology->extrusion_specs) {
        // Without a medium for the classification nothing can be made of it.
        if (!spec || !spec->mask_spec || !spec->media.get(static_cast<unsigned>(classification))) continue;
        const MaskSpec& mask = *spec->mask_spec;
        bool used = false;
        // The direct road builds straight walls and has no healing step, so a heal value, a wall
        // that shifts between the limits or a dilation on an operation needs the polygons of the
        // flat road.
        if (heal != 0 || sloped(*spec) || mask.has_operation_dilation()) {
            used = extrude_flat(component, mask, *spec, heal, extrusion_tolerance, classification, memo, result,
                                settings, error);
        } else {
            // The heal value can be fixed at 0 because any other value has already taken the flat
            // road.
            DirectExtrusionContext context{&component, bounds_face, spec.get(), classification, 0,
                                           extrusion_tolerance, &layer_structures, &memo};
            used = extrude_mask_direct(mask, context, result, settings, error);
        }
        // Specifications are appended to the caller's list, which is not cleared here, so one list
        // can gather them over several calls.
        if (used) used_extrusions.push_back(spec);
    }
    layer_structures.clear();
    return result;
}

}  // namespace zelk
