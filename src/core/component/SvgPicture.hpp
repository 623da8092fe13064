#pragma once
// State shared by every part of one component or reference picture: the
// element identifier of each (component, depth) drawing and the lookup of
// the physical nets the declared nets are grouped by.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk {

class Component;
class Reference;
struct Settings;

// (reference, repetition index, terminal name, port name) -> net index.
using SvgNetMap = std::map<std::tuple<const Reference*, uint64_t, std::string, std::string>, int64_t>;

class SvgPicture {
public:
    using Key = std::pair<const Component*, int64_t>;

    // The identifier of the key; a new key gets "C" and the number of keys
    // held before it.
    const std::string& id(const Component* component, int64_t depth);
    // Enters the key with `text` unless it is already held.
    void insert(const Component* component, int64_t depth, const std::string& text);
    size_t size() const noexcept { return keys_.size(); }
    // Keys in the order they were entered, so definitions come out in a
    // stable order.
    const Key& key(size_t index) const noexcept { return keys_[index]; }

    // Physical nets of a component for grouping its declared nets; without
    // it every member is a group of its own.
    std::function<SvgNetMap(const Component&)> nets;

private:
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept {
            return std::hash<const void*>()(key.first) ^ (std::hash<int64_t>()(key.second) * 0x9e3779b97f4a7c15ull);
        }
    };
    std::unordered_map<Key, std::string, KeyHash> ids_;
    std::vector<Key> keys_;
};

// The physical nets of the component's terminals, for grouping its declared
// nets; empty while no connectivity extraction is built in.
SvgNetMap svg_physical_nets(const Component& component, const Settings& settings);

// `value` in fixed notation with six decimals, as every number of a picture.
void append_svg_number(std::string& out, double value);

// More instances than this in one reference make a picture too large to
// write: an error rather than gigabytes of text.
inline constexpr uint64_t svg_instance_limit = uint64_t(1) << 24;

}  // namespace zelk
