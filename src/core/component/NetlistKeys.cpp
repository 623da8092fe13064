/*
 * Gives instance terminals the equality and order that let them key a map, words ports and
 * terminals for warnings, and sifts nets for terminals that are wired or left alone. The
 * comparisons ignore the port name of a plain terminal, so the dangling report can merge what
 * nets, virtual nets and boundary terminals say about one terminal into a single entry. That
 * report then passes its finds to the text helper for instance terminals, which writes straight to
 * the stream.
 */
#include "component/NetlistKeys.hpp"

#include <map>
#include <ostream>

#include "component/Component.hpp"
#include "component/Netlist.hpp"
#include "object/Settings.hpp"
#include "object/TextStream.hpp"
#include "object/Units.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"

namespace zelk {

bool operator==(const InstanceTerminal& a, const InstanceTerminal& b) noexcept {
    return a.instance == b.instance && a.from_port == b.from_port && a.terminal == b.terminal &&
           (!a.from_port || a.port == b.port);
}

bool operator<(const InstanceTerminal& a, const InstanceTerminal& b) noexcept {
    if (a.from_port != b.from_port) return !a.from_port;
    if (a.instance != b.instance) return a.instance < b.instance;
    if (const int c = a.terminal.compare(b.terminal); c != 0) return c < 0;
    // Two plain terminals that differ just in port name are equivalent here, in step with
    // operator==, so a map holds one entry for both.
    return a.from_port && a.port < b.port;
}

namespace {

std::string instance_component_name(const Netlist& netlist, uint64_t instance) {
    return instance < netlist.instances.size() ? netlist.instances[instance].component_name() : std::string();
}

}  // namespace

void describe_instance_port(std::ostream& out, const Netlist& netlist, const InstancePort& port,
                            const Settings& settings) {
    // The index is used unchecked, so the port must belong to an instance of this netlist and not
    // to the boundary.
    const Reference& instance = netlist.instances[port.instance];
    // Lookup errors stay in this handler: a port that is not found is still named, just without a
    // position.
    ErrorHandler ignored;
    out << '\'' << port.port_name << '\'';
    if (auto planar = instance.get_ports(port.port_name, settings, ignored); !planar.empty()) {
        const Point& c = planar.front()->center;
        out << " at (" << to_user_units(c[0]) << ", " << to_user_units(c[1]) << ')';
    } else if (auto spatial = instance.get_ports_3d(port.port_name, ignored); !spatial.empty()) {
        const auto& c = spatial.front()->center;
        out << " at (" << to_user_units(c[0]) << ", " << to_user_units(c[1]) << ", "
            << to_user_units(c[2]) << ')';
    }
    out << " from reference to '" << instance.component_name() << '\'';
}

void describe_instance_terminal(std::ostream& out, const Netlist& netlist, const InstanceTerminal& terminal) {
    out << '\'' << terminal.terminal << '\'';
    if (terminal.from_port) out << " of port '" << terminal.port << '\'';
    // An index that is neither the boundary nor in range adds no origin to the text.
    if (terminal.instance == boundary_instance)
        out << " from the component boundary";
    else if (terminal.instance < netlist.instances.size())
        out << " from reference to '" << instance_component_name(netlist, terminal.instance) << '\'';
}

void describe_extraction_terminal(std::ostream& out, const Component& component, const ExtractedTerminal& terminal) {
    out << '\'' << terminal.terminal << '\'';
    if (!terminal.port.empty()) out << " of port '" << terminal.port << '\'';
    if (terminal.reference_ordinal == boundary_instance) {
        out << " from component '" << component.name << '\'';
    } else if (terminal.reference_ordinal < component.references.size()) {
        const auto& reference = component.references[terminal.reference_ordinal];
        out << " from reference to '" << (reference ? reference->component_name() : std::string()) << '\'';
    }
}

void collect_wired_port_terminals(const std::vector<InstanceTerminal>& net, InstancePortNameSet& wired) {
    for (const InstanceTerminal& member : net) {
        if (!member.from_port || member.instance == boundary_instance) continue;
        // Another port terminal of the same instance does not count as a partner, but a plain
        // terminal of that instance does. With ports p and q of instance 3 alone on a net, neither
        // is added; a plain terminal of instance 3 on the same net adds both.
        for (const InstanceTerminal& other : net) {
            if (!other.from_port || other.instance != member.instance) {
                wired.emplace(member.instance, member.port);
                break;
            }
        }
    }
}

void Netlist::report_dangling_terminals(ErrorHandler& error) const {
    std::map<InstanceTerminal, size_t> joined;
    // Keeps the size of the largest net a terminal is on; a new key starts at 0. A terminal on
    // nets of size 1 and 3 ends with 3 and is not dangling.
    auto raise = [&](const InstanceTerminal& key, size_t count) {
        size_t& value = joined[key];
        if (value < count) value = count;
    };
    for (const auto* list : {&nets, &virtual_nets})
        for (const InstanceNet& net : *list)
            for (const InstanceTerminal& member : net) raise(member, net.size());
    for (const auto& [key, name] : terminals) {
        // A terminal exposed at the boundary counts as joined even when its net has one member, so
        // both sides are raised to 2, the smallest count that is not dangling.
        raise(key, 2);
        raise(InstanceTerminal{boundary_instance, name, {}, false}, 2);
    }
    std::vector<const InstanceTerminal*> dangling;
    // Port terminals are left out of the report. The pointers refer to map keys and stay valid
    // because the map is not changed after this point.
    for (const auto& [key, count] : joined)
        if (!key.from_port && count < 2) dangling.push_back(&key);
    if (dangling.empty() || error.has_error()) return;
    TextStream out;
    if (dangling.size() == 1) {
        out << "Terminal ";
        describe_instance_terminal(out, *this, *dangling.front());
        out << " is dangling: it forms a net with no other terminal.";
    } else {
        out << "These terminals are dangling, each forming a net with no other terminal: ";
        for (size_t i = 0; i < dangling.size(); ++i) {
            if (i > 0) out << ", ";
            describe_instance_terminal(out, *this, *dangling[i]);
        }
        out << '.';
    }
    error.warning(out.str());
}

}  // namespace zelk
