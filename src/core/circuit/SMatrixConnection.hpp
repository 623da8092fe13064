#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "circuit/ElementTable.hpp"

namespace zelk {

// Two instance ports joined in all their modes ("port@0" ... "port@modes-1").
struct PortConnection {
    uint64_t instance_a = 0;
    std::string port_a;
    uint64_t instance_b = 0;
    std::string port_b;
    uint64_t modes = 0;
};

// The elements among the port modes of a circuit's instances, and their
// elimination pair by pair for the joined ports.
//
// Port modes ("port@mode" of one instance) and their names are numbered as
// they are met, so the element table hashes integers. Element values added
// by the caller are read in place and must stay alive and unchanged until
// the object is gone; only elements a join rewrites get storage of their
// own, recycled as joins remove elements, so memory follows the joined
// groups rather than the input.
class SMatrixConnection {
public:
    using Complex = std::complex<double>;

    struct Port {
        uint64_t instance;
        uint32_t name;
    };

    // The number of a port mode, adding it when new.
    uint32_t port(uint64_t instance, std::string_view name);

    // Adds the element from `input` to `output`; false (and nothing kept)
    // when it is there already. `values` holds the frequency count given
    // to connect.
    bool add(uint32_t input, uint32_t output, const Complex* values);

    // Eliminates every joined pair of port modes in order, leaving the
    // elements among the ports that stay unconnected. Only the ports of the
    // joined group are updated, so a join costs the square of that group's
    // port count; every pair of them has an entry afterwards.
    void connect(const std::vector<PortConnection>& connections, size_t frequency_count);

    // Room for `elements` elements.
    void reserve(size_t elements) { table_.reserve(elements); }

    size_t port_count() const { return ports_.size(); }
    const Port& port_at(uint32_t id) const { return ports_[id]; }
    const std::string& name_at(uint32_t id) const { return names_[id]; }
    size_t name_count() const { return names_.size(); }
    size_t size() const { return table_.size(); }

    // Calls visit(input, output, values) for every element.
    template <typename F>
    void for_each(F&& visit) const {
        table_.for_each([&](const ElementTable::Slot& slot) {
            visit(ElementTable::input_of(slot.key), ElementTable::output_of(slot.key), slot.values);
        });
    }

private:
    // An element's values are owned when in blocks_, else the caller's or zero_.
    using Entry = ElementTable::Slot;
    static constexpr uint32_t no_port = UINT32_MAX;

    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };

    static uint64_t element_key(uint32_t input, uint32_t output) { return ElementTable::key(input, output); }
    uint32_t find_port(uint64_t instance, std::string_view name) const;
    Complex* allocate();
    void release(const Entry& entry);
    void eliminate(uint32_t a, uint32_t b, std::vector<uint32_t>& members);

    size_t frequency_count_ = 0;
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> name_ids_;
    std::vector<Port> ports_;
    struct PortHash {
        size_t operator()(const Port& port) const noexcept {
            return port.instance ^ (port.name + 0x9e3779b97f4a7c15ULL + (port.instance << 6) + (port.instance >> 2));
        }
    };
    struct PortEqual {
        bool operator()(const Port& p, const Port& q) const noexcept {
            return p.instance == q.instance && p.name == q.name;
        }
    };
    std::unordered_map<Port, uint32_t, PortHash, PortEqual> port_ids_;
    ElementTable table_;

    // Storage of rewritten elements, in growing blocks so that values never
    // move; released values are reused first.
    std::vector<std::unique_ptr<Complex[]>> blocks_;
    size_t block_values_ = 0, block_used_ = 0;
    std::vector<Complex*> free_values_;
    std::vector<Complex> zero_;

    // Scratch of one elimination.
    std::vector<uint32_t> group_;
    std::vector<Complex> terms_;
    std::vector<const Complex*> column_u_, column_v_, row_p_, row_q_;
};

}  // namespace zelk
