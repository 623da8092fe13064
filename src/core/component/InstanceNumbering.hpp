#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "component/VirtualConnection.hpp"
#include "geometry/Layer.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

class Component;
class Reference;

// A connection end resolved to a netlist instance.
struct InstancePort {
    uint64_t instance = 0;
    std::string port_name;
    uint32_t num_modes = 0;
};

// (reference identity, repetition index).
using InstanceKey = std::pair<std::shared_ptr<Reference>, uint64_t>;

struct InstanceKeyHash {
    size_t operator()(const InstanceKey& key) const noexcept {
        auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.first.get()));
        return static_cast<size_t>(hash_combine(key.second, address));
    }
};

struct InstanceKeyEqual {
    bool operator()(const InstanceKey& a, const InstanceKey& b) const noexcept {
        return a.first.get() == b.first.get() && a.second == b.second;
    }
};

using InstanceMap = std::unordered_map<InstanceKey, uint64_t, InstanceKeyHash, InstanceKeyEqual>;
using InstanceList = std::vector<InstanceKey>;

// The instance numbering of a component without listing its instances: every
// reference with a component owns a run of consecutive numbers as long as its
// array. Built in O(references), so arrays of any size are numbered in
// constant memory.
class InstanceNumbering {
public:
    explicit InstanceNumbering(const Component& component);

    // Number of instances; may exceed 64 bits for several huge arrays.
    unsigned __int128 size() const noexcept { return total_; }
    // The instance number of (reference, index); empty for a reference that
    // is not placed here, an index beyond its array or a number past 2^64.
    std::optional<uint64_t> find(const Reference* reference, uint64_t index) const;
    // The reference and repetition index of instance `instance`; empty past
    // the last one.
    std::optional<InstanceKey> at(uint64_t instance) const;

private:
    struct Run {
        std::shared_ptr<Reference> reference;
        unsigned __int128 first;
    };
    std::vector<Run> runs_;
    // The first run of each reference object: a reference stored twice keeps
    // the numbers of its first place.
    std::unordered_map<const Reference*, size_t> first_run_;
    unsigned __int128 total_ = 0;
};

// Resolution of declared connection ends against a component's numbering;
// warnings go to `error` when `warn` is set.
bool resolve_end(const ReferencePort& end, const InstanceNumbering& numbering, InstancePort& out, bool warn,
                 ErrorHandler& error);
bool resolve_end(const ReferencePort& end, const InstanceMap& map, InstancePort& out, bool warn,
                 ErrorHandler& error);
bool resolve_connection(const VirtualConnection& connection, const InstanceNumbering& numbering, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error);
bool resolve_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error);

}  // namespace zelk
