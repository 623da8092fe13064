/*
 * Measures routes by the spines of their paths and picks the port profile and layer that stand for
 * a route. The length of a component is built from path lists, for one layer or for each layer in
 * turn, and each list is reduced to one number by grouping paths on their end points. Errors
 * travel through the shared handler, which is tested after the calls that can set it, and an error
 * turns the result into 0. The two port profile functions don't depend on the measuring; the layer
 * found by the second fits the layer argument of the first.
 */
#include "routing/RouteLength.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "component/Component.hpp"
#include "geometry/Transform.hpp"
#include "object/Units.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

// Compensated (Neumaier) sum.
class NeumaierSum {
public:
    // The rounding error of each addition is recovered by subtracting from the larger operand
    // first. With s_ at 1e16 and t at 1 the sum stays 1e16 and c_ gains 1; adding -1e16 next
    // leaves s_ at 0, and value() still gives 1.
    void add(double t) {
        const double u = s_ + t;
        c_ += std::fabs(s_) >= std::fabs(t) ? (s_ - u) + t : (t - u) + s_;
        s_ = u;
    }
    double value() const { return s_ + c_; }

private:
    double s_ = 0;
    double c_ = 0;
};

// The negation is done in unsigned arithmetic, so INT64_MIN gives 2^63 instead of overflowing.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

double path_group_length(const std::vector<std::shared_ptr<Structure>>& structures, const Settings& settings,
                         ErrorHandler& error) {
    using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;
    // Holds an index into groups for each pair of end points. The groups themselves stay in order
    // of first appearance, so the summing order follows the input list and not the key order.
    std::map<Key, size_t> group_of;
    std::vector<std::vector<const Path*>> groups;
    for (const auto& structure : structures) {
        // The kind test is what makes the static_cast below valid. A list without paths ends with
        // a total of 0.
        if (!structure || structure->kind() != Structure::Kind::Path) continue;
        const auto& path = static_cast<const Path&>(*structure);
        Point start{};
        Vec2 gradient{};
        int64_t width = 0, offset = 0;
        path.at(0, start, gradient, width, offset, settings, error);
        if (error.has_error()) return 0;
        Point end = path.end_position();
        for (Point* p : {&start, &end})
            for (int i = 0; i < 2; ++i) (*p)[i] = snap_to_grid((*p)[i], settings.grid);
        // The lexicographically smaller end goes first, so a path from (10, 0) to (0, 0) and one
        // from (0, 0) to (10, 0) share the key (0, 0, 10, 0).
        const bool ordered = start[0] < end[0] || (start[0] == end[0] && start[1] <= end[1]);
        const Key key = ordered ? Key{start[0], start[1], end[0], end[1]} : Key{end[0], end[1], start[0], start[1]};
        auto [entry, added] = group_of.try_emplace(key, groups.size());
        if (added) groups.emplace_back();
        groups[entry->second].push_back(&path);
    }
    NeumaierSum total;
    for (const auto& group : groups) {
        NeumaierSum sum;
        for (const Path* path : group) {
            const double length = path->length(false, settings, error);
            if (error.has_error()) return 0;
            sum.add(to_user_units(length));
        }
        // A group is created together with its first path, so the divisor is at least 1. Lengths
        // 100 and 102 in one group and 50 in another give 101 + 50 = 151.
        total.add(sum.value() / static_cast<double>(group.size()));
    }
    return total.value();
}

double route_length(const Component& component, bool has_layer, const Layer& layer, const Settings& settings,
                    ErrorHandler& error) {
    if (has_layer) {
        std::vector<std::shared_ptr<Structure>> structures;
        component.get_structures(structures, layer, -1, ComponentNameSet{}, settings, error);
        if (error.has_error()) return 0;
        const double length = path_group_length(structures, settings, error);
        return error.has_error() ? 0 : length;
    }
    StructureMap by_layer;
    component.get_structures_by_layer(by_layer, -1, ComponentNameSet{}, settings, error);
    if (error.has_error()) return 0;
    double longest = 0;
    for (const auto& [key, structures] : by_layer) {
        const double length = path_group_length(structures, settings, error);
        if (error.has_error()) return 0;
        // Layers are compared and not added: a waveguide drawn with length 100 on two layers
        // counts as 100.
        longest = std::max(longest, length);
    }
    return longest;
}

std::shared_ptr<PortSpec> route_spec_from_ports(const Component& component) {
    std::vector<const Port*> optical, electrical;
    for (const auto& [name, port] : component.ports) {
        // A port without a port profile counts as optical, so the result can be null even when
        // there are exactly two optical ports.
        if (!port) continue;
        (port->spec && port->spec->is_electrical() ? electrical : optical).push_back(port.get());
    }
    if (optical.size() == 2) return optical.front()->spec;
    if (electrical.size() == 2) return electrical.front()->spec;
    return nullptr;
}

std::pair<bool, Layer> route_spec_layer(const std::shared_ptr<PortSpec>& spec) {
    if (!spec || spec->path_profiles.empty()) return {false, Layer{}};
    const PathProfile* best = nullptr;
    // The tuple compares field by field: offsets -2 and 2 tie on magnitude, and then the narrower
    // profile wins.
    const auto rank = [](const PathProfile& p) {
        return std::make_tuple(magnitude(p.offset), p.width, p.layer.layer, p.layer.datatype);
    };
    // The strict comparison keeps the earlier profile on a full tie. The map is not empty here, so
    // best is set by the first pass.
    for (const auto& [name, profile] : spec->path_profiles)
        if (!best || rank(profile) < rank(*best)) best = &profile;
    return {true, best->layer};
}

}  // namespace zelk
