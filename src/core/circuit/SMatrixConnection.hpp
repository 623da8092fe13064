#pragma once
#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk {

// A port mode of one circuit instance: instance index and "port@mode".
struct InstancePort {
    uint64_t instance = 0;
    std::string name;
    bool operator==(const InstancePort&) const = default;
};

// (input, output): the element is the transmission from input to output.
using InstanceElementKey = std::pair<InstancePort, InstancePort>;

struct InstanceElementHash {
    size_t operator()(const InstancePort& port) const noexcept;
    size_t operator()(const InstanceElementKey& key) const noexcept;
};

// Elements of the circuit's instances; an absent key is zero everywhere.
using InstanceElementTable =
    std::unordered_map<InstanceElementKey, std::vector<std::complex<double>>, InstanceElementHash>;

// Two instance ports joined in all their modes ("port@0" ... "port@modes-1").
struct PortConnection {
    uint64_t instance_a = 0;
    std::string port_a;
    uint64_t instance_b = 0;
    std::string port_b;
    uint64_t modes = 0;
};

// Eliminates every joined pair of port modes in order, leaving the elements
// among the ports that stay unconnected. Only the ports of the joined group
// are updated, so a join costs the square of that group's port count; the
// bookkeeping grows with the ports and instances met, never with the square
// of the instance count. Every value vector holds `frequency_count` values.
void connect_s_matrices(InstanceElementTable& table, const std::vector<PortConnection>& connections,
                        size_t frequency_count);

}  // namespace zelk
