// Joining the S matrices of circuit instances port pair by port pair.
#include "circuit/SMatrixConnection.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>

namespace zelk {

namespace {

using Complex = std::complex<double>;

// The textbook product. The operator's recovery of infinities from NaN
// results is a library call per product that keeps the loops from
// vectorising; for finite values both give the same bits.
inline Complex multiply(Complex p, Complex q) {
    return {p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real()};
}

// 1 / d by the plain formula where its squared norm is safely inside the
// double range (a few ulps from the library's scaled division, without its
// call per value); the library division elsewhere, so that huge, tiny and
// zero denominators keep its results.
inline Complex reciprocal(Complex d) {
    const double norm = d.real() * d.real() + d.imag() * d.imag();
    if (norm > 1e-300 && norm < 1e300) return {d.real() / norm, -d.imag() / norm};
    return 1.0 / d;
}

// The mode index k of "<port>@k" (decimal, no leading zeros) below `modes`.
std::optional<uint64_t> mode_of(std::string_view label, std::string_view port, uint64_t modes) {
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

// "<port>@<mode>".
std::string mode_label(const std::string& port, uint64_t mode) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), mode).ptr;
    std::string label;
    label.reserve(port.size() + 1 + static_cast<size_t>(end - digits));
    label.append(port).push_back('@');
    label.append(digits, end);
    return label;
}

// Instances joined so far, as disjoint sets, each with the ports of the
// table that belong to it. Instances are numbered as met, so the
// bookkeeping grows with the instances named, not with their indices.
class JoinedGroups {
public:
    uint32_t local(uint64_t instance) {
        auto [it, added] = local_.try_emplace(instance, static_cast<uint32_t>(parent_.size()));
        if (added) {
            parent_.push_back(it->second);
            members_.emplace_back();
        }
        return it->second;
    }

    uint32_t root(uint32_t i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }

    void merge(uint32_t a, uint32_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return;
        if (members_[a].size() < members_[b].size()) std::swap(a, b);
        members_[a].insert(members_[a].end(), members_[b].begin(), members_[b].end());
        std::vector<uint32_t>().swap(members_[b]);
        parent_[b] = a;
    }

    std::vector<uint32_t>& members(uint32_t i) { return members_[root(i)]; }

private:
    std::unordered_map<uint64_t, uint32_t> local_;
    std::vector<uint32_t> parent_;
    std::vector<std::vector<uint32_t>> members_;
};

}  // namespace

uint32_t SMatrixConnection::port(uint64_t instance, std::string_view name) {
    auto found = name_ids_.find(name);
    if (found == name_ids_.end()) {
        found = name_ids_.emplace(std::string(name), static_cast<uint32_t>(names_.size())).first;
        names_.emplace_back(name);
    }
    // Numbers stay below no_port, which also keeps element keys off the
    // table's empty key.
    if (ports_.size() >= no_port - 1) throw std::length_error("Too many port modes.");
    auto [it, added] = port_ids_.try_emplace(Port{instance, found->second}, static_cast<uint32_t>(ports_.size()));
    if (added) ports_.push_back(it->first);
    return it->second;
}

uint32_t SMatrixConnection::find_port(uint64_t instance, std::string_view name) const {
    auto found = name_ids_.find(name);
    if (found == name_ids_.end()) return no_port;
    auto it = port_ids_.find(Port{instance, found->second});
    return it == port_ids_.end() ? no_port : it->second;
}

bool SMatrixConnection::add(uint32_t input, uint32_t output, const Complex* values) {
    return table_.try_emplace(element_key(input, output), values).second;
}

SMatrixConnection::Complex* SMatrixConnection::allocate() {
    if (!free_values_.empty()) {
        Complex* values = free_values_.back();
        free_values_.pop_back();
        return values;
    }
    if (blocks_.empty() || block_used_ == block_values_) {
        block_values_ = blocks_.empty() ? 4 : 2 * block_values_;
        blocks_.push_back(std::make_unique_for_overwrite<Complex[]>(block_values_ * frequency_count_));
        block_used_ = 0;
    }
    return blocks_.back().get() + frequency_count_ * block_used_++;
}

void SMatrixConnection::release(const Entry& entry) {
    if (entry.owned) free_values_.push_back(const_cast<Complex*>(entry.values));
}

void SMatrixConnection::connect(const std::vector<PortConnection>& connections, size_t frequency_count) {
    frequency_count_ = frequency_count;
    zero_.assign(frequency_count, Complex());
    JoinedGroups groups;
    for (uint32_t id = 0; id < ports_.size(); ++id) groups.members(groups.local(ports_[id].instance)).push_back(id);
    // Entries between instances that no connection has joined yet: a join
    // must still drop them when they name a joined port.
    std::vector<uint64_t> crossing;
    table_.for_each([&](const Entry& entry) {
        if (ports_[ElementTable::input_of(entry.key)].instance != ports_[ElementTable::output_of(entry.key)].instance)
            crossing.push_back(entry.key);
    });

    for (const PortConnection& connection : connections) {
        const uint32_t local_a = groups.local(connection.instance_a);
        groups.merge(local_a, groups.local(connection.instance_b));
        std::vector<uint32_t>& members = groups.members(local_a);
        // The modes worth eliminating, in increasing order: those whose
        // ports occur in the table. Eliminating a pair that occurs nowhere
        // changes no value and only gives the group an entry for every pair
        // of its ports, which any elimination does; so one such mode stands
        // for all of them when no other is left, and a huge mode count
        // costs nothing.
        std::set<uint64_t> present;
        for (uint32_t id : members) {
            const Port& member = ports_[id];
            std::optional<uint64_t> mode;
            if (member.instance == connection.instance_a)
                mode = mode_of(names_[member.name], connection.port_a, connection.modes);
            if (!mode && member.instance == connection.instance_b)
                mode = mode_of(names_[member.name], connection.port_b, connection.modes);
            if (mode) present.insert(*mode);
        }
        if (present.empty() && connection.modes > 0) present.insert(0);
        for (uint64_t mode : present) {
            const uint32_t a = find_port(connection.instance_a, mode_label(connection.port_a, mode));
            const uint32_t b = find_port(connection.instance_b, mode_label(connection.port_b, mode));
            eliminate(a, b, members);
            if (!crossing.empty())
                std::erase_if(crossing, [&](uint64_t key) {
                    const uint32_t input = static_cast<uint32_t>(key >> 32), output = static_cast<uint32_t>(key);
                    if (input != a && input != b && output != a && output != b) return false;
                    if (Entry* entry = table_.find(key)) {
                        release(*entry);
                        table_.erase(entry);
                    }
                    return true;
                });
        }
    }
}

namespace {

// c1 y1 + c2 y2 at every frequency, where a null y or c1 stands for zeros and
// a null c2 for ones. Returns the result, which is null when all zero and
// may be y2 itself when no arithmetic is needed, else is written to `out`.
const Complex* two_terms(const Complex* c1, const Complex* y1, const Complex* c2, const Complex* y2, Complex* out,
                         size_t n) {
    const bool first = c1 && y1;
    if (!y2) {
        if (!first) return nullptr;
        for (size_t k = 0; k < n; ++k) out[k] = multiply(c1[k], y1[k]);
    } else if (!first) {
        if (!c2) return y2;
        for (size_t k = 0; k < n; ++k) out[k] = multiply(c2[k], y2[k]);
    } else if (!c2) {
        for (size_t k = 0; k < n; ++k) out[k] = multiply(c1[k], y1[k]) + y2[k];
    } else {
        for (size_t k = 0; k < n; ++k) out[k] = multiply(c1[k], y1[k]) + multiply(c2[k], y2[k]);
    }
    return out;
}

}  // namespace

// Eliminates the pair (a, b), either of which may be no_port (a port that
// occurs nowhere, so all its elements are zero).
//
// new (y, x) = old (y, x) + u_x p_y + v_x q_y with u_x = f s(a, x),
// v_x = f s(b, x), p_y = s(y, a) s(b, b) + (1 - s(b, a)) s(y, b) and
// q_y = s(a, a) s(y, b) + (1 - s(a, b)) s(y, a); the factors of one port are
// formed once per join, not once per pair, and absent elements are skipped
// (null below), which in a cascade, without cross elements, halves the work.
void SMatrixConnection::eliminate(uint32_t a, uint32_t b, std::vector<uint32_t>& members) {
    const size_t n = frequency_count_;
    auto get = [&](uint32_t input, uint32_t output) -> const Complex* {
        if (input == no_port || output == no_port) return nullptr;
        const Entry* entry = table_.find(element_key(input, output));
        return !entry || entry->values == zero_.data() ? nullptr : entry->values;
    };
    auto or_zero = [&](const Complex* values) { return values ? values : zero_.data(); };
    const Complex* saa = get(a, a);
    const Complex* sbb = get(b, b);
    const Complex* sab = get(a, b);
    const Complex* sba = get(b, a);
    group_.clear();
    for (uint32_t id : members)
        if (id != a && id != b) group_.push_back(id);
    const size_t g = group_.size();
    // factor, 1 - s(a, b), 1 - s(b, a), then u, v, p, q of every port.
    terms_.resize((3 + 4 * g) * n);
    Complex* factor = terms_.data();
    Complex* one_minus_ab = sab ? factor + n : nullptr;
    Complex* one_minus_ba = sba ? factor + 2 * n : nullptr;
    for (size_t k = 0; one_minus_ab && k < n; ++k) one_minus_ab[k] = 1.0 - sab[k];
    for (size_t k = 0; one_minus_ba && k < n; ++k) one_minus_ba[k] = 1.0 - sba[k];
    if (!sab && !sba) {
        const Complex* aa = or_zero(saa);
        const Complex* bb = or_zero(sbb);
        for (size_t k = 0; k < n; ++k) factor[k] = reciprocal(1.0 - multiply(aa[k], bb[k]));
    } else {
        const Complex* aa = or_zero(saa);
        const Complex* bb = or_zero(sbb);
        const Complex* ab = or_zero(sab);
        const Complex* ba = or_zero(sba);
        for (size_t k = 0; k < n; ++k)
            factor[k] = reciprocal(multiply(1.0 - ab[k], 1.0 - ba[k]) - multiply(aa[k], bb[k]));
    }

    column_u_.assign(g, nullptr);
    column_v_.assign(g, nullptr);
    row_p_.assign(g, nullptr);
    row_q_.assign(g, nullptr);
    for (size_t i = 0; i < g; ++i) {
        const uint32_t port = group_[i];
        Complex* u = terms_.data() + (3 + 4 * i) * n;
        Complex* v = u + n;
        Complex* p = v + n;
        Complex* q = p + n;
        if (const Complex* sax = get(a, port)) {
            for (size_t k = 0; k < n; ++k) u[k] = multiply(factor[k], sax[k]);
            column_u_[i] = u;
        }
        if (const Complex* sbx = get(b, port)) {
            for (size_t k = 0; k < n; ++k) v[k] = multiply(factor[k], sbx[k]);
            column_v_[i] = v;
        }
        const Complex* sya = get(port, a);
        const Complex* syb = get(port, b);
        row_p_[i] = two_terms(sbb, sya, one_minus_ba, syb, p, n);
        row_q_[i] = two_terms(saa, syb, one_minus_ab, sya, q, n);
    }
    for (size_t j = 0; j < g; ++j) {
        const Complex* p = row_p_[j];
        const Complex* q = row_q_[j];
        for (size_t i = 0; i < g; ++i) {
            Entry& entry = *table_.try_emplace(element_key(group_[j], group_[i]), zero_.data()).first;
            const Complex* u = column_u_[i];
            const Complex* v = column_v_[i];
            const bool with_u = u && p;
            const bool with_v = v && q;
            if (!with_u && !with_v) continue;
            const Complex* old = entry.values;
            if (!entry.owned) {
                entry.values = allocate();
                entry.owned = true;
            }
            Complex* syx = const_cast<Complex*>(entry.values);
            if (with_u && with_v)
                for (size_t k = 0; k < n; ++k) syx[k] = old[k] + (multiply(u[k], p[k]) + multiply(v[k], q[k]));
            else if (with_u)
                for (size_t k = 0; k < n; ++k) syx[k] = old[k] + multiply(u[k], p[k]);
            else
                for (size_t k = 0; k < n; ++k) syx[k] = old[k] + multiply(v[k], q[k]);
        }
    }

    auto drop = [&](uint32_t input, uint32_t output) {
        Entry* entry = table_.find(element_key(input, output));
        if (!entry) return;
        release(*entry);
        table_.erase(entry);
    };
    for (uint32_t other : members) {
        for (uint32_t port : {a, b}) {
            if (port == no_port) continue;
            drop(port, other);
            drop(other, port);
        }
    }
    std::erase_if(members, [&](uint32_t id) { return id == a || id == b; });
}

}  // namespace zelk
