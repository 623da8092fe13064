/*
 * Maintains a component's ports and terminals by name and finds free names for new ones. Planar
 * and 3D ports live in two maps but share one set of names, so setting, adding and renaming look
 * at both. Terminals have their own names and may bring a structure into the layout, which has to
 * be added and removed along with them. Renaming a terminal to a free name also updates the
 * virtual nets that mention it.
 */
#include <string>

#include "component/Component.hpp"
#include "geometry/Structure.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

// Without a reference and a port name, a member means a terminal of the component itself.
bool is_boundary_terminal(const VirtualNetMember& member) { return !member.reference && member.port_name.empty(); }

}  // namespace

// Erasing the name from the other map keeps it in one map at a time.
void Component::set_port(std::shared_ptr<Port> port, const std::string& port_name) {
    ports.insert_or_assign(port_name, std::move(port));
    ports3d.erase(port_name);
}

void Component::set_port3d(std::shared_ptr<Port3D> port, const std::string& port_name) {
    ports3d.insert_or_assign(port_name, std::move(port));
    ports.erase(port_name);
}

// 3D ports and null entries count as not electrical. One electrical, one optical and one null port
// plus one 3D port give 1 for electrical and 3 otherwise.
uint64_t Component::count_ports(bool electrical) const noexcept {
    uint64_t count = electrical ? 0 : ports3d.size();
    for (const auto& [port_name, port] : ports)
        if ((port && port->is_electrical()) == electrical) ++count;
    return count;
}

std::string Component::add_port(std::shared_ptr<Port> port) {
    bool electrical = port && port->is_electrical();
    const char* prefix = electrical ? "E" : "P";
    // The search starts at the count and goes up, so gaps below it are not filled: with E0 and E2
    // present it tries E2, then returns E3.
    for (uint64_t n = count_ports(electrical);; ++n) {
        std::string candidate = prefix + std::to_string(n);
        if (ports.count(candidate) || ports3d.count(candidate)) continue;
        ports.emplace(candidate, std::move(port));
        return candidate;
    }
}

std::string Component::add_port3d(std::shared_ptr<Port3D> port) {
    // Shares the "P" names with add_port, hence the test against both maps.
    for (uint64_t n = count_ports(false);; ++n) {
        std::string candidate = "P" + std::to_string(n);
        if (ports.count(candidate) || ports3d.count(candidate)) continue;
        ports3d.emplace(candidate, std::move(port));
        return candidate;
    }
}

void Component::rename_port(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) return;
    // Moves the entry `from` of `source` to `to` in `target`, exchanging with
    // what `target` holds there.
    auto rename = [&](auto& source, auto& other) {
        // `from` is valid because the lambda is called only for the map found to hold `old_name`.
        auto from = source.find(old_name);
        auto same = source.find(new_name);
        if (same != source.end()) {
            std::swap(from->second, same->second);
            return;
        }
        // The maps hold different pointer types, so a swap is impossible and both entries are made
        // again under exchanged names. With P0 in 3D and P1 planar, renaming P0 to P1 leaves the
        // 3D port as P1 and the planar one as P0.
        auto across = other.find(new_name);
        if (across != other.end()) {
            auto moved = std::move(from->second);
            auto returned = std::move(across->second);
            source.erase(from);
            other.erase(across);
            source.emplace(new_name, std::move(moved));
            other.emplace(old_name, std::move(returned));
            return;
        }
        auto moved = std::move(from->second);
        source.erase(from);
        source.emplace(new_name, std::move(moved));
    };
    if (ports3d.count(old_name))
        rename(ports3d, ports);
    else if (ports.count(old_name))
        rename(ports, ports3d);
}

void Component::add_terminal(std::shared_ptr<Terminal> terminal, const std::string& terminal_name, bool add_structure,
                             const Layer& layer) {
    auto found = terminals.find(terminal_name);
    if (found == terminals.end()) {
        // The null placeholder lets new and replaced terminals share the assignment below.
        found = terminals.emplace(terminal_name, nullptr).first;
    } else if (add_structure && found->second && found->second->structure) {
        // Must come before the assignment, which may release the old terminal and its structure.
        // It also precedes the append, so a structure shared by old and new terminal is not taken
        // out again. Without `add_structure` the old structure stays in the layout.
        remove_structures({static_cast<const void*>(found->second->structure.get())});
    }
    found->second = std::move(terminal);
    // A terminal without a structure adds nothing to the layout.
    if (add_structure && found->second && found->second->structure)
        structures[layer].push_back(found->second->structure);
}

std::string Component::add_terminal_auto(std::shared_ptr<Terminal> terminal, bool add_structure, const Layer& layer) {
    for (uint64_t n = terminals.size();; ++n) {
        std::string candidate = "T" + std::to_string(n);
        if (terminals.count(candidate)) continue;
        // The structure is read here because the next statement moves the pointer away.
        if (add_structure && terminal && terminal->structure) structures[layer].push_back(terminal->structure);
        terminals.emplace(candidate, std::move(terminal));
        return candidate;
    }
}

void Component::remove_terminal(const std::string& terminal_name, bool remove_structure) {
    auto found = terminals.find(terminal_name);
    if (found == terminals.end()) return;
    // The structure is removed while the entry still holds it; erasing the terminal first could
    // free it.
    if (remove_structure && found->second && found->second->structure)
        remove_structures({static_cast<const void*>(found->second->structure.get())});
    terminals.erase(found);
}

void Component::rename_terminal(const std::string& old_name, const std::string& new_name) {
    auto from = terminals.find(old_name);
    if (from == terminals.end() || old_name == new_name) return;
    auto same = terminals.find(new_name);
    if (same != terminals.end()) {
        std::swap(from->second, same->second);
        return;
    }
    auto moved = std::move(from->second);
    terminals.erase(from);
    terminals.emplace(new_name, std::move(moved));

    for (auto& net : virtual_nets) {
        // Tells whether the net already lists the new name, so that renaming does not enter the
        // same terminal twice.
        bool has_new = std::any_of(net.begin(), net.end(), [&](const VirtualNetMember& member) {
            return is_boundary_terminal(member) && member.terminal_name == new_name;
        });
        // Erasing yields the next position, so only the other branches advance. The first match is
        // renamed and later ones go: {old, old, x} becomes {new, x}.
        for (auto it = net.begin(); it != net.end();) {
            if (!is_boundary_terminal(*it) || it->terminal_name != old_name) {
                ++it;
            } else if (has_new) {
                it = net.erase(it);
            } else {
                it->terminal_name = new_name;
                has_new = true;
                ++it;
            }
        }
    }
    // Dropping duplicates can leave a net too short: {old, new} shrinks to {new} and is removed.
    std::erase_if(virtual_nets, [](const std::vector<VirtualNetMember>& net) { return net.size() < 2; });
}

}  // namespace zelk
