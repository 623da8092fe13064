#pragma once
#include <cstdint>
#include <array>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "component/InstanceNumbering.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

class Component;
struct Netlist;
struct Settings;

// The instance index of a component's own (boundary) terminals.
inline constexpr uint64_t boundary_instance = ~uint64_t{0};

// Instance ports: ordered by instance, then name (byte-wise), then modes.
inline bool operator==(const InstancePort& a, const InstancePort& b) noexcept {
    return a.instance == b.instance && a.num_modes == b.num_modes && a.port_name == b.port_name;
}
inline bool operator<(const InstancePort& a, const InstancePort& b) noexcept {
    if (a.instance != b.instance) return a.instance < b.instance;
    if (const int c = a.port_name.compare(b.port_name); c != 0) return c < 0;
    return a.num_modes < b.num_modes;
}

struct InstancePortHash {
    size_t operator()(const InstancePort& port) const noexcept {
        uint64_t h = port.instance;
        h = hash_combine(h, std::hash<std::string>{}(port.port_name));
        return static_cast<size_t>(hash_combine(h, port.num_modes));
    }
};

// A terminal of one netlist instance, or of the boundary. The port name takes
// part in identity only for a terminal of a port.
struct InstanceTerminal {
    uint64_t instance = 0;
    std::string terminal;
    std::string port;
    bool from_port = false;
};

bool operator==(const InstanceTerminal& a, const InstanceTerminal& b) noexcept;
// Plain terminals first; then instance (the boundary last), terminal name and,
// between two port terminals, port name.
bool operator<(const InstanceTerminal& a, const InstanceTerminal& b) noexcept;

struct InstanceTerminalHash {
    size_t operator()(const InstanceTerminal& terminal) const noexcept {
        uint64_t h = terminal.instance;
        h = hash_combine(h, std::hash<std::string>{}(terminal.terminal));
        if (terminal.from_port) h = hash_combine(h, std::hash<std::string>{}(terminal.port));
        return static_cast<size_t>(h);
    }
};

// A terminal found on an extracted net, in the component's own terms: the
// reference's position in the component's list (boundary_instance for the
// component itself) and the repetition index within that reference. Indices,
// not pointers, so a cached result holds nothing of the component.
struct ExtractedTerminal {
    uint64_t reference_ordinal = boundary_instance;
    std::string terminal;
    uint64_t repetition = 0;
    std::string port;

    bool operator==(const ExtractedTerminal&) const = default;
};

// Hash of an exact planar or 3D port center.
struct PointKeyHash {
    size_t operator()(const Vector<int64_t, 2>& point) const noexcept {
        return static_cast<size_t>(hash_combine(hash_combine(0, static_cast<uint64_t>(point[0])),
                                                static_cast<uint64_t>(point[1])));
    }
    size_t operator()(const std::array<int64_t, 3>& point) const noexcept {
        uint64_t h = 0;
        for (int64_t coordinate : point) h = hash_combine(h, static_cast<uint64_t>(coordinate));
        return static_cast<size_t>(h);
    }
};

// Texts that name ports and terminals in warnings (user units).
void describe_instance_port(std::ostream& out, const Netlist& netlist, const InstancePort& port,
                            const Settings& settings);
void describe_instance_terminal(std::ostream& out, const Netlist& netlist, const InstanceTerminal& terminal);
void describe_extraction_terminal(std::ostream& out, const Component& component, const ExtractedTerminal& terminal);

using InstancePortNameSet = std::set<std::pair<uint64_t, std::string>>;

// Adds (instance, port) for each port terminal of the net that shares it
// with a member outside its own port's instance.
void collect_wired_port_terminals(const std::vector<InstanceTerminal>& net, InstancePortNameSet& wired);

}  // namespace zelk
