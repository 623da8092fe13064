// Joining the S matrices of circuit instances port pair by port pair.
#include "circuit/SMatrixConnection.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_set>

namespace zelk {

namespace {

constexpr uint64_t hash_salt = 0x517cc1b727220a95ULL;

uint64_t combine(uint64_t first, uint64_t second) {
    return first ^ (second + hash_salt + (first << 6) + (first >> 2));
}

using ComplexVector = std::vector<std::complex<double>>;

// The textbook product. The operator's recovery of infinities from NaN
// results is a library call per product that keeps the loops from
// vectorising; for finite values both give the same bits.
inline std::complex<double> multiply(std::complex<double> p, std::complex<double> q) {
    return {p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real()};
}
using PortSet = std::unordered_set<InstancePort, InstanceElementHash>;

// Instances joined so far, as disjoint sets, each with the ports of the
// table that belong to it.
class InstanceGroups {
public:
    uint64_t root(uint64_t instance) {
        auto it = parent_.find(instance);
        if (it == parent_.end()) return instance;
        uint64_t top = it->second;
        while (true) {
            auto next = parent_.find(top);
            if (next == parent_.end()) break;
            top = next->second;
        }
        // Path compression.
        while (instance != top) {
            auto step = parent_.find(instance);
            if (step == parent_.end()) break;
            instance = std::exchange(step->second, top);
        }
        return top;
    }

    void merge(uint64_t a, uint64_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return;
        if (ports_[a].size() < ports_[b].size()) std::swap(a, b);
        PortSet& into = ports_[a];
        PortSet& from = ports_[b];
        into.insert(from.begin(), from.end());
        ports_.erase(b);
        parent_[b] = a;
    }

    void add(const InstancePort& port) { ports_[root(port.instance)].insert(port); }
    PortSet& ports(uint64_t instance) { return ports_[root(instance)]; }

private:
    std::unordered_map<uint64_t, uint64_t> parent_;
    std::unordered_map<uint64_t, PortSet> ports_;
};

// The mode index k of "<port>@k" (decimal, no leading zeros) below `modes`.
std::optional<uint64_t> mode_of(const std::string& label, const std::string& port, uint64_t modes) {
    if (label.size() <= port.size() + 1 || label.compare(0, port.size(), port) != 0 || label[port.size()] != '@')
        return std::nullopt;
    const char* first = label.data() + port.size() + 1;
    const char* last = label.data() + label.size();
    if (*first == '0' && last - first > 1) return std::nullopt;
    uint64_t mode = 0;
    auto [end, code] = std::from_chars(first, last, mode);
    if (code != std::errc() || end != last || mode >= modes) return std::nullopt;
    return mode;
}

// The modes of a connection worth eliminating, in increasing order: those
// whose ports occur in the table. Eliminating a pair that occurs nowhere
// changes no value and only gives the group an entry for every pair of its
// ports, which any elimination does; so one such mode stands for all of them
// when no other is left, and a huge mode count costs nothing.
std::vector<uint64_t> modes_to_join(const PortSet& members, const PortConnection& connection) {
    std::set<uint64_t> present;
    for (const InstancePort& port : members) {
        std::optional<uint64_t> mode;
        if (port.instance == connection.instance_a) mode = mode_of(port.name, connection.port_a, connection.modes);
        if (!mode && port.instance == connection.instance_b)
            mode = mode_of(port.name, connection.port_b, connection.modes);
        if (mode) present.insert(*mode);
    }
    std::vector<uint64_t> modes(present.begin(), present.end());
    if (modes.empty() && connection.modes > 0) modes.push_back(0);
    return modes;
}

}  // namespace

size_t InstanceElementHash::operator()(const InstancePort& port) const noexcept {
    const uint64_t i = port.instance;
    return i ^ (std::hash<std::string>()(port.name) + hash_salt + (i << 6) + (i >> 2));
}

size_t InstanceElementHash::operator()(const InstanceElementKey& key) const noexcept {
    return combine((*this)(key.first), (*this)(key.second));
}

void connect_s_matrices(InstanceElementTable& table, const std::vector<PortConnection>& connections,
                        size_t frequency_count) {
    InstanceGroups groups;
    // Entries between instances that no connection has joined yet: a join
    // must still drop them when they name a joined port.
    std::vector<InstanceElementKey> crossing;
    for (const auto& [key, values] : table) {
        groups.add(key.first);
        groups.add(key.second);
        if (key.first.instance != key.second.instance) crossing.push_back(key);
    }
    const ComplexVector zero(frequency_count);
    auto get = [&](const InstancePort& input, const InstancePort& output) -> const ComplexVector& {
        auto it = table.find({input, output});
        return it == table.end() ? zero : it->second;
    };
    ComplexVector factor(frequency_count);
    std::vector<InstancePort> group;
    ComplexVector column_terms, row_terms;
    for (const PortConnection& connection : connections) {
        groups.merge(connection.instance_a, connection.instance_b);
        for (uint64_t mode : modes_to_join(groups.ports(connection.instance_a), connection)) {
            const std::string suffix = "@" + std::to_string(mode);
            const InstancePort a{connection.instance_a, connection.port_a + suffix};
            const InstancePort b{connection.instance_b, connection.port_b + suffix};
            const ComplexVector& saa = get(a, a);
            const ComplexVector& sbb = get(b, b);
            const ComplexVector& sab = get(a, b);
            const ComplexVector& sba = get(b, a);
            for (size_t k = 0; k < frequency_count; ++k)
                factor[k] = 1.0 / (multiply(1.0 - sab[k], 1.0 - sba[k]) - multiply(saa[k], sbb[k]));

            PortSet& members = groups.ports(connection.instance_a);
            group.clear();
            for (const InstancePort& port : members)
                if (!(port == a) && !(port == b)) group.push_back(port);
            // new (y, x) = old (y, x) + u_x p_y + v_x q_y: the factors of one
            // port are formed once per join, not once per pair.
            const size_t g = group.size();
            column_terms.resize(2 * g * frequency_count);
            row_terms.resize(2 * g * frequency_count);
            for (size_t i = 0; i < g; ++i) {
                const ComplexVector& sax = get(a, group[i]);
                const ComplexVector& sbx = get(b, group[i]);
                const ComplexVector& sya = get(group[i], a);
                const ComplexVector& syb = get(group[i], b);
                std::complex<double>* u = column_terms.data() + 2 * i * frequency_count;
                std::complex<double>* v = u + frequency_count;
                std::complex<double>* p = row_terms.data() + 2 * i * frequency_count;
                std::complex<double>* q = p + frequency_count;
                for (size_t k = 0; k < frequency_count; ++k) {
                    u[k] = multiply(factor[k], sax[k]);
                    v[k] = multiply(factor[k], sbx[k]);
                    p[k] = multiply(sya[k], sbb[k]) + multiply(1.0 - sba[k], syb[k]);
                    q[k] = multiply(saa[k], syb[k]) + multiply(1.0 - sab[k], sya[k]);
                }
            }
            // Each (y, x) reads only its own old value besides the terms, so
            // it updates in place; map references stay valid as entries are
            // added.
            for (size_t i = 0; i < g; ++i) {
                const std::complex<double>* u = column_terms.data() + 2 * i * frequency_count;
                const std::complex<double>* v = u + frequency_count;
                for (size_t j = 0; j < g; ++j) {
                    const std::complex<double>* p = row_terms.data() + 2 * j * frequency_count;
                    const std::complex<double>* q = p + frequency_count;
                    ComplexVector& syx =
                        table.try_emplace(InstanceElementKey{group[j], group[i]}, frequency_count).first->second;
                    for (size_t k = 0; k < frequency_count; ++k) syx[k] += multiply(u[k], p[k]) + multiply(v[k], q[k]);
                }
            }
            std::erase_if(crossing, [&](const InstanceElementKey& key) {
                if (!(key.first == a || key.first == b || key.second == a || key.second == b)) return false;
                table.erase(key);
                return true;
            });
            for (const InstancePort& other : members) {
                for (const InstancePort* port : {&a, &b}) {
                    table.erase({*port, other});
                    table.erase({other, *port});
                }
            }
            members.erase(a);
            members.erase(b);
        }
    }
}

}  // namespace zelk
