/*
 * Finds the ports of placed components that nothing in the parent connects to, and can turn them
 * into ports of the parent. collect compares the ports of the netlist's instances with those the
 * netlist names as used and gathers copies of the rest; disconnected_reference_ports hands these
 * out, while add_reference_ports adds them to the component in an order fixed by position. With
 * dependencies included, components deeper in the hierarchy come first, since their new ports
 * change what their parents find.
 */
#include "component/ReferencePorts.hpp"

#include <algorithm>
#include <tuple>

#include "component/Component.hpp"
#include "component/NetlistBuild.hpp"
#include "object/DeepCopyMap.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/PortMode.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

// A disconnected port with what breaks ties between equal centers.
template <typename P>
struct Found {
    std::shared_ptr<P> port;
    std::string name;
    uint64_t instance;
};

void collect(const Component& component, std::vector<Found<Port>>& planar, std::vector<Found<Port3D>>& spatial,
             const Settings& settings, ErrorHandler& error) {
    if (component.references.empty()) return;
    const Netlist netlist = get_netlist(component, error, false, true, {}, nullptr, settings);
    if (error.has_error()) return;
    std::set<InstancePort> connected;
    for (const auto* list : {&netlist.connections, &netlist.butt_couplings, &netlist.virtual_connections})
        for (const auto& [first, second] : *list) {
            connected.insert(first);
            connected.insert(second);
        }
    // A port listed here counts as taken as well, even if no connection joins it.
    for (const auto& [port, name] : netlist.ports) connected.insert(port);
    for (uint64_t i = 0; i < netlist.instances.size(); ++i) {
        const Reference& instance = netlist.instances[i];
        for (const auto& [name, ports] : instance.get_all_ports(settings, error)) {
            // Each netlist instance is taken as a single placement, so only the first copy of a
            // port is looked at.
            if (ports.empty() || !ports.front()) continue;
            // The mode count is part of the key and must equal the netlist's, or a connected port
            // would pass for a free one; without a spec it is 0.
            const uint32_t modes = ports.front()->spec ? ports.front()->spec->num_modes : 0;
            if (!connected.contains(InstancePort{i, name, modes}))
                planar.push_back({std::make_shared<Port>(*ports.front()), name, i});
        }
        for (const auto& [name, ports] : instance.get_all_ports_3d(error)) {
            if (ports.empty() || !ports.front() || !ports.front()->mode()) continue;
            if (!connected.contains(InstancePort{i, name, ports.front()->mode()->num_modes()}))
                spatial.push_back({ports.front()->copy(), name, i});
        }
    }
}

}  // namespace

void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& planar,
                                  std::vector<std::shared_ptr<Port3D>>& spatial, const Settings& settings,
                                  ErrorHandler& error) {
    std::vector<Found<Port>> found_planar;
    std::vector<Found<Port3D>> found_spatial;
    collect(component, found_planar, found_spatial, settings, error);
    for (auto& found : found_planar) planar.push_back(std::move(found.port));
    for (auto& found : found_spatial) spatial.push_back(std::move(found.port));
}

// Returns the names given to the ports added to `component`; those added to its dependencies are
// not reported. `visited` belongs to the caller and keeps a dependency from being done twice
// across calls that share it.
std::vector<std::string> add_reference_ports(Component& component, bool include_dependencies,
                                             const std::shared_ptr<Model>& model,
                                             std::set<const Component*>& visited, const Settings& settings,
                                             ErrorHandler& error) {
    if (include_dependencies) {
        // Iterative over the hierarchy: every placed component is done before
        // the components that place it.
        struct Frame {
            Component* component;
            size_t next;
        };
        std::vector<Frame> stack{{&component, 0}};
        while (!stack.empty()) {
            // Refers into the vector and is invalid after pop_back or push_back, so the component
            // is copied to `done` and the push comes last.
            Frame& frame = stack.back();
            if (frame.next == frame.component->references.size()) {
                Component* done = frame.component;
                stack.pop_back();
                // Passing false keeps the recursion one level deep. The starting component is left
                // to the code below, even when a placement cycle puts it on the stack a second
                // time.
                if (done != &component) add_reference_ports(*done, false, model, visited, settings, error);
                if (error.has_error()) return {};
                continue;
            }
            const auto& reference = frame.component->references[frame.next++];
            if (!reference || !reference->component) continue;
            if (!visited.insert(reference->component.get()).second) continue;
            stack.push_back({reference->component.get(), 0});
        }
    }

    // A component with an active model of either kind keeps it. Otherwise it gets a copy of its
    // own, made with a new memo.
    if (model && !component.active_model(true) && !component.active_model(false)) {
        DeepCopyMap memo;
        std::shared_ptr<Model> copy = model->copy(true, memo);
        if (!copy) {
            if (!error.has_error()) error.error("Error copying model.");
            return {};
        }
        component.add_model(std::move(copy), true, true);
    }

    std::vector<Found<Port>> planar;
    std::vector<Found<Port3D>> spatial;
    collect(component, planar, spatial, settings, error);
    if (error.has_error()) return {};
    // std::sort is not stable, so name and instance settle equal centers; the order in which ports
    // are added then does not vary.
    std::sort(planar.begin(), planar.end(), [](const Found<Port>& a, const Found<Port>& b) {
        return std::tie(a.port->center[0], a.port->center[1], a.name, a.instance) <
               std::tie(b.port->center[0], b.port->center[1], b.name, b.instance);
    });
    std::sort(spatial.begin(), spatial.end(), [](const Found<Port3D>& a, const Found<Port3D>& b) {
        return std::tie(a.port->center[0], a.port->center[1], a.port->center[2], a.name, a.instance) <
               std::tie(b.port->center[0], b.port->center[1], b.port->center[2], b.name, b.instance);
    });

    std::vector<std::string> names;
    size_t p = 0, s = 0;
    while (p < planar.size() || s < spatial.size()) {
        bool take_spatial = s < spatial.size();
        if (take_spatial && p < planar.size()) {
            const auto& a = spatial[s].port->center;
            const auto& b = planar[p].port->center;
            // A planar port counts as z = 0 and goes first on a tie. Against a planar port at (0,
            // 0), a 3D port at (0, 0, -5) is added before it and one at (0, 0, 0) after it.
            take_spatial = std::tie(a[0], a[1], a[2]) < std::make_tuple(b[0], b[1], int64_t{0});
        }
        if (take_spatial)
            names.push_back(component.add_port3d(std::move(spatial[s++].port)));
        else
            names.push_back(component.add_port(std::move(planar[p++].port)));
    }
    return names;
}

}  // namespace zelk
