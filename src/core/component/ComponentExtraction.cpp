// The component's electrical extraction reports: the nets as members, their
// conductors and the terminal-to-net map.

#include "component/Component.hpp"
#include "component/ElectricalExtraction.hpp"
#include "component/HierarchyKey.hpp"
#include "component/NetlistCache.hpp"
#include "component/NetlistKeys.hpp"
#include "object/TextStream.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

// Stands in the reference index for "the component's own terminal". It shares its value with
// boundary_instance, which electrical_nets tests before using an ordinal as an index into
// references.
constexpr uint64_t own_terminals = boundary_instance;

std::string describe(const Component& component, const ExtractedTerminal& terminal) {
    TextStream text;
    describe_extraction_terminal(text, component, terminal);
    return text.str();
}

// Looks at the component's own terminals and those of the components it references directly, not
// deeper. Each finding keeps the index of its reference, so that describe can say which placement
// is meant.
void report_nonconductive(const Component& component, const LayerSet& conductive, ErrorHandler& error) {
    std::vector<NonconductiveTerminal> found;
    component.collect_nonconductive_terminals(own_terminals, conductive, found);
    for (size_t i = 0; i < component.references.size(); ++i) {
        const auto& reference = component.references[i];
        if (reference && reference->component)
            reference->component->collect_nonconductive_terminals(i, conductive, found);
    }
    // An error already recorded takes precedence; no warning is added on top of it.
    if (found.empty() || error.has_error()) return;
    TextStream text;
    if (found.size() == 1) {
        text << "Terminal " << describe(component, {found[0].reference_index, found[0].terminal_name, 0, {}})
             << " is on layer " << found[0].layer << ", which is not conductive in this extraction, so it is not "
             << "reported.";
    } else {
        text << "These terminals are not reported because their layers are not conductive in this extraction: ";
        for (size_t i = 0; i < found.size(); ++i)
            text << (i ? ", " : "") << describe(component, {found[i].reference_index, found[i].terminal_name, 0, {}})
                 << " on layer " << found[i].layer;
        text << ".";
    }
    error.warning(text.str());
}

void report_dangling(const Component& component, const std::vector<std::vector<ExtractedTerminal>>& nets,
                     ErrorHandler& error) {
    // The pointers lead into the caller's nets, which stay unchanged during this call, so no
    // terminal is copied.
    std::vector<const ExtractedTerminal*> dangling;
    // A net with one member counts as dangling only when that member has no port name; a lone
    // terminal that belongs to a port is left out.
    for (const auto& net : nets)
        if (net.size() == 1 && net[0].port.empty()) dangling.push_back(&net[0]);
    if (dangling.empty() || error.has_error()) return;
    if (dangling.size() == 1) {
        error.warning("Terminal " + describe(component, *dangling[0]) +
                      " is dangling: it forms a net with no other terminal.");
        return;
    }
    std::string text = "These terminals are dangling, each forming a net with no other terminal: ";
    for (size_t i = 0; i < dangling.size(); ++i) text += (i ? ", " : "") + describe(component, *dangling[i]);
    error.warning(text + ".");
}

}  // namespace

void Component::collect_nonconductive_terminals(uint64_t reference_index, const std::set<Layer>& conductive,
                                                std::vector<NonconductiveTerminal>& out) const {
    // Terminals that are null or have no structure are passed over, as there is no shape that
    // could have been extracted.
    for (const auto& [name, terminal] : terminals)
        if (terminal && terminal->structure && !conductive.contains(terminal->routing_layer))
            out.push_back({reference_index, name, terminal->routing_layer});
}

std::shared_ptr<const ExtractionResult> Component::extract_connectivity(const ExtractionOptions& options,
                                                                        const Settings& settings,
                                                                        ErrorHandler& error, bool emit_warnings,
                                                                        bool* bypassed) const {
    NetlistCacheKey key = hierarchy_cache_key(*this, true, settings);
    // The options become part of the key because the same hierarchy gives other nets under other
    // options. Without these bytes, two calls with different conductive layers would share one
    // result.
    if (key.usable) append_extraction_options_key(key.bytes, options);
    // The computation reports into its own handler, not the caller's, so that its warnings can be
    // stored beside the nets. The final false leaves out the request made by
    // extract_net_conductors, which passes true and reads net_conductors.
    const auto result = cached_compute(extraction_cache, key, bypassed, error, [&](ErrorHandler& own) {
        auto fresh = std::make_shared<ExtractionResult>(
            extract_electrical_connectivity(*this, options, settings, own, false));
        // Kept with the result so that a cache hit can issue them again.
        fresh->warnings = std::move(own.warnings);
        own.warnings.clear();
        // From here on the result is shared as const, so everything stored in it, the warnings
        // included, has to be set before this line.
        return std::shared_ptr<const ExtractionResult>(std::move(fresh));
    });
    if (!result) return nullptr;
    // Fresh and cached results both pass through here, so a caller sees the same warnings whether
    // or not the extraction ran again.
    if (emit_warnings)
        for (const std::string& text : result->warnings) error.warning(text);
    return result;
}

std::vector<std::vector<VirtualNetMember>> Component::electrical_nets(const ExtractionOptions& options,
                                                                      const Settings& settings, ErrorHandler& error,
                                                                      bool* bypassed) const {
    if (!options.conductive_layers) check_layer_declarations(*this, options, error);
    const LayerSet conductive = resolve_conductive_layers(*this, options);
    // With an empty conductive set every terminal that has a structure would be listed, so the
    // report is skipped.
    if (!conductive.empty()) report_nonconductive(*this, conductive, error);
    const auto extracted = extract_connectivity(options, settings, error, true, bypassed);
    if (!extracted) return {};
    report_dangling(*this, extracted->net_terminals, error);
    std::vector<std::vector<VirtualNetMember>> nets;
    nets.reserve(extracted->net_terminals.size());
    for (const auto& net : extracted->net_terminals) {
        auto& members = nets.emplace_back();
        members.reserve(net.size());
        for (const ExtractedTerminal& member : net) {
            std::shared_ptr<Reference> reference;
            // Ordinals are positions in this component's references. A boundary member keeps a
            // null reference; ordinal 2 becomes references[2]. The range is tested first because
            // the result may come from the cache, and one bad ordinal discards the whole answer
            // rather than returning partial nets.
            if (member.reference_ordinal != boundary_instance) {
                if (member.reference_ordinal >= references.size()) {
                    if (error.ok()) error.error("Cached connectivity contains an invalid root reference ordinal.");
                    return {};
                }
                reference = references[static_cast<size_t>(member.reference_ordinal)];
            }
            members.push_back({std::move(reference), member.terminal, member.repetition,
                               member.port});
        }
    }
    return nets;
}

std::vector<std::vector<TaggedPolygon>> Component::extract_net_conductors(const ExtractionOptions& options,
                                                                           const Settings& settings,
                                                                           ErrorHandler& error) const {
    // Only an error message is handed on to the caller; warnings gathered in this handler end with
    // it. The call goes straight to the extraction and does not use the cache.
    ErrorHandler own;
    ExtractionResult result = extract_electrical_connectivity(*this, options, settings, own, true);
    if (own.has_error()) {
        if (error.ok()) error.error(own.message);
        return {};
    }
    // A member of a local is not moved implicitly on return, so without std::move all the polygons
    // would be copied.
    return std::move(result.net_conductors);
}

TerminalNetMap Component::terminal_net_indices(const Settings& settings) const {
    TerminalNetMap map;
    if (virtual_nets.empty()) return map;
    // Nothing from this handler reaches the caller: if the extraction fails, the answer is just an
    // empty map, the same as for a component without virtual nets.
    ErrorHandler own;
    const auto nets = electrical_nets(ExtractionOptions{}, settings, own, nullptr);
    if (own.has_error()) return map;
    // The value is the position of the net in electrical_nets: both terminals of nets[2] map to 2.
    // The component's own terminals have a null reference pointer in their key.
    for (size_t k = 0; k < nets.size(); ++k)
        for (const VirtualNetMember& member : nets[k])
            map[{member.reference.get(), member.repetition_index, member.terminal_name, member.port_name}] =
                static_cast<int64_t>(k);
    return map;
}

}  // namespace zelk
