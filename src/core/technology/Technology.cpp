/*
 * Gives a technology its text form, comparison, copying, content exchange and layer connections.
 * Layers and ports are maps from names to specification objects, extrusions are an ordered list of
 * them, and an entry may be empty, which the loops here allow for. Copy construction shares those
 * objects with the source, copy() duplicates them through a memo, and swap_contents() exchanges
 * what they contain so that pointers held elsewhere stay with their technology. Media and
 * parametric data can run Python code, so the methods take local copies of what such a call might
 * replace before making it.
 */
#include "technology/Technology.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "object/DeepCopyMap.hpp"

namespace zelk {

namespace {

// Both maps name their entries alike; the values are never empty.
template <typename Map>
bool same_entries(const Map& a, const Map& b) {
    // Equal sizes let the loop below advance both iterators while testing only one for the end.
    // Since both maps are sorted by name, the first differing name proves the maps unequal.
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || !x->second != !y->second) return false;
        // The same object on both sides needs no comparison by value, and two empty entries have
        // already passed as equal.
        if (x->second && x->second != y->second && !(*x->second == *y->second)) return false;
    }
    return true;
}

// Entries named in both maps keep their objects, which exchange contents;
// the others move, objects and all, to the other map.
template <typename Map>
void swap_entries(Map& mine, Map& theirs) {
    // Entries found only in mine wait here. Put straight into theirs, they would be taken back by
    // the second loop, which moves over every name that mine lacks.
    Map only_mine;
    for (auto it = mine.begin(); it != mine.end();) {
        auto found = theirs.find(it->first);
        if (found == theirs.end()) {
            // Extracting a node invalidates its iterator for this map, so the next position is
            // taken first.
            auto next = std::next(it);
            only_mine.insert(mine.extract(it));
            it = next;
            continue;
        }
        if (it->second && found->second) {
            it->second->swap_contents(*found->second);
        } else {
            // With one side empty there are no two contents to exchange, so the pointers change
            // sides instead.
            it->second.swap(found->second);
        }
        ++it;
    }
    for (auto it = theirs.begin(); it != theirs.end();) {
        auto next = std::next(it);
        if (!mine.contains(it->first)) mine.insert(theirs.extract(it));
        it = next;
    }
    // No name in only_mine occurs in theirs, so the merge moves every node and leaves nothing
    // behind.
    theirs.merge(only_mine);
}

template <typename Map>
void append_named(std::string& text, const Map& entries) {
    bool first = true;
    for (const auto& [name, spec] : entries) {
        if (!first) text += ", ";
        first = false;
        text += '"';
        text += name;
        text += "\": ";
        text += spec ? spec->str(true) : "None";
    }
}

void append_layer(std::string& text, const Layer& layer) {
    text += '(';
    text += std::to_string(layer.layer);
    text += ", ";
    text += std::to_string(layer.datatype);
    text += ')';
}

}  // namespace

// A shallow copy: the containers are new, but their entries point to the same specification
// objects, so a later change to a layer's specification shows in both technologies. Only the
// parametric data is copied through its own method, with false where copy() passes true.
Technology::Technology(const Technology& other)
    : BaseType(other),
      pda_id(other.pda_id),
      name(other.name),
      version(other.version),
      layers(other.layers),
      extrusion_specs(other.extrusion_specs),
      ports(other.ports),
      connected_layers(other.connected_layers),
      background_media(other.background_media) {
    if (other.parametric_data) {
        DeepCopyMap memo;
        parametric_data = other.parametric_data->copy(false, memo);
    }
}

Technology::~Technology() = default;

std::string Technology::id_text() const { return pda_id.empty() ? BaseType::id_text() : pda_id; }

std::string Technology::str(bool repr) const {
    if (!repr) {
        // A technology without a name but with version "1.0" reads "Unnamed technology 1.0".
        std::string text = name.empty() ? "Unnamed technology" : name;
        if (!version.empty()) text += " " + version;
        return text;
    }
    // Everything read, the extrusions copied, before the media's texts:
    // those come from Python code, which may change the technology and its
    // extrusions (or let another thread do so), and the text is of one
    // state.
    std::string text = "Technology(name=\"" + name + "\", version=\"" + version + "\", layers={";
    append_named(text, layers);
    // Ports and connections come after the extrusions in the text but are read before any medium
    // is printed, so they are collected apart and joined on at the end.
    std::string rest = "], ports={";
    append_named(rest, ports);
    rest += "}, connected_layers={";
    bool first = true;
    for (const auto& [a, b] : connected_layers) {
        if (!first) rest += ", ";
        first = false;
        rest += '(';
        append_layer(rest, a);
        rest += ", ";
        append_layer(rest, b);
        rest += ')';
    }
    // Copies by value, not pointers: a held pointer would keep the extrusion alive but not stop
    // its fields from changing meanwhile. An empty entry becomes nullopt and prints as None.
    std::vector<std::optional<ExtrusionSpec>> specs;
    specs.reserve(extrusion_specs.size());
    for (const auto& spec : extrusion_specs) specs.emplace_back(spec ? std::optional<ExtrusionSpec>(*spec) : std::nullopt);
    const Media background = background_media;
    text += "}, extrusion_specs=[";
    for (size_t i = 0; i < specs.size(); ++i) {
        if (i > 0) text += ", ";
        text += specs[i] ? specs[i]->str(true) : "None";
    }
    return text + rest + "}, background_medium=" + background.str(true) + ")";
}

bool Technology::operator==(const Technology& other) const {
    if (this == &other) return true;
    if (name != other.name || version != other.version) return false;
    if (!same_entries(layers, other.layers) || !same_entries(ports, other.ports)) return false;
    if (connected_layers != other.connected_layers) return false;
    // Held: media compare themselves in Python code, during which another
    // thread may change either list.
    const auto specs = extrusion_specs, other_specs = other.extrusion_specs;
    if (specs.size() != other_specs.size() || !(background_media == other.background_media)) return false;
    for (size_t i = 0; i < specs.size(); ++i) {
        const auto& a = specs[i];
        const auto& b = other_specs[i];
        // Extrusions are compared by position, so the same ones in another order are unequal. Two
        // empty entries match, while an empty one never matches a filled one.
        if (a != b && (!a || !b || !(*a == *b))) return false;
    }
    // Covers the same object on both sides as well as no data on either.
    if (parametric_data == other.parametric_data) return true;
    if (!parametric_data) return false;
    // Held: the comparison runs Python code, which may replace either.
    const auto mine = parametric_data, theirs = other.parametric_data;
    // A comparison that fails makes the two unequal.
    try {
        ErrorHandler error;
        return mine->equals(theirs, error) && !error.has_error();
    } catch (...) {
        return false;
    }
}

// Deep copy: specifications are copied through the memo that the caller passes in. A failed copy
// of the background media or the parametric data yields null instead of a partly filled
// technology.
std::shared_ptr<Technology> Technology::copy(const std::shared_ptr<Technology>& source, DeepCopyMap& memo) {
    return memo.copy(source, [&memo](const Technology& from) -> std::shared_ptr<Technology> {
        auto result = std::make_shared<Technology>();
        memo.enter(from, result);
        result->name = from.name;
        result->version = from.version;
        ErrorHandler error;
        const Media media = from.background_media;  // held: models copy themselves in Python
        result->background_media = media.copy(error);
        if (error.has_error()) return nullptr;
        for (const auto& [name, spec] : from.layers)
            result->layers.emplace_hint(result->layers.end(), name, copy_layer_spec(spec, memo));
        result->extrusion_specs.reserve(from.extrusion_specs.size());
        for (const auto& spec : from.extrusion_specs) result->extrusion_specs.push_back(ExtrusionSpec::copy(spec, memo));
        for (const auto& [name, spec] : from.ports)
            result->ports.emplace_hint(result->ports.end(), name, PortSpec::copy(spec, memo));
        result->connected_layers = from.connected_layers;
        // Held: copying runs Python code, which may replace the source's data.
        if (const auto data = from.parametric_data) {
            result->parametric_data = data->copy(true, memo);
            if (!result->parametric_data) return nullptr;
        }
        result->copy_properties(from);
        return result;
    });
}

// Exchanges the contents of two technologies while specifications present on both sides, by name
// or by position, remain the same objects in place.
void Technology::swap_contents(Technology& other) {
    // The only allocation, made first: room for the surplus of extrusion
    // specifications that the shorter list takes over.
    const size_t common = std::min(extrusion_specs.size(), other.extrusion_specs.size());
    // With equal lengths the choice does not matter, as there is no surplus to move. With 2 and 5
    // extrusions, common is 2: two pairs are exchanged in place and three pointers move to the
    // shorter list.
    auto& longer = extrusion_specs.size() > common ? extrusion_specs : other.extrusion_specs;
    auto& shorter = extrusion_specs.size() > common ? other.extrusion_specs : extrusion_specs;
    // If this throws, neither technology has been changed yet. It also means that the insert below
    // does not reallocate.
    shorter.reserve(longer.size());

    name.swap(other.name);
    version.swap(other.version);
    swap_entries(layers, other.layers);
    // By position; the longer list hands its surplus over.
    for (size_t i = 0; i < common; ++i) {
        auto& mine = extrusion_specs[i];
        auto& theirs = other.extrusion_specs[i];
        if (mine && theirs) {
            mine->swap_contents(*theirs);
        } else {
            mine.swap(theirs);
        }
    }
    shorter.insert(shorter.end(), std::make_move_iterator(longer.begin() + static_cast<std::ptrdiff_t>(common)),
                   std::make_move_iterator(longer.end()));
    // Drops the emptied pointers that the move left at the tail.
    longer.resize(common);
    swap_entries(ports, other.ports);
    connected_layers.swap(other.connected_layers);
    background_media.optical.swap(other.background_media.optical);
    background_media.electrical.swap(other.background_media.electrical);
    parametric_data.swap(other.parametric_data);
    properties().swap(other.properties());
}

// Puts a pair into one fixed order, so that a connection is the same whichever layer is named
// first. A layer has no connection to itself.
std::optional<Technology::Connection> Technology::connection(const Layer& a, const Layer& b) noexcept {
    if (a == b) return std::nullopt;
    return a < b ? Connection{a, b} : Connection{b, a};
}

// Expects a pair as connection() returns it; one in the other order would not be found by
// remove_connection().
void Technology::add_connection(const Connection& pair) {
    connected_layers.insert(pair);
    // Several names may use the same layer, so the whole map is searched and each match is marked.
    for (auto& [name, spec] : layers)
        if (spec && (spec->layer == pair.first || spec->layer == pair.second)) spec->conductive = true;
}

// Leaves the conductive flags set by add_connection() as they are. Two equal layers, or a pair
// that is not connected, change nothing.
void Technology::remove_connection(const Layer& a, const Layer& b) {
    if (auto pair = connection(a, b)) connected_layers.erase(*pair);
}

// The result points into the specification itself, so it is valid only while that object lives. An
// unknown name and an empty entry both give null.
const Layer* TechnologyLayers::find(std::string_view name) const {
    auto found = technology_->layers.find(name);
    return found == technology_->layers.end() || !found->second ? nullptr : &found->second->layer;
}

void TechnologyLayers::for_each(const std::function<void(const std::string&, const Layer&)>& visit) const {
    // The map is walked in place, so the visitor must not erase the entry it is being shown.
    for (const auto& [name, spec] : technology_->layers)
        if (spec) visit(name, spec->layer);
}

// The caller picks the flag by member pointer. Names that share a layer yield it once, even if
// only one of them has the flag set.
std::set<Layer> Technology::flagged_layers(bool LayerSpec::* flag) const {
    std::set<Layer> result;
    for (const auto& [name, spec] : layers)
        if (spec && (*spec).*flag) result.insert(spec->layer);
    return result;
}

}  // namespace zelk
