/*
 * Walks the placement tree depth first with an explicit stack, gathering shapes as each component
 * is entered. Entering a component appends its pieces, markers and probes, and pushes a frame only
 * when its references are to be followed. The loop in run then takes one instance at a time from
 * the top frame, pushes its transform and enters the placed component. Between visits there is one
 * transform fewer than there are frames, since the root has none, and the append functions depend
 * on that chain being current.
 */
#include "component/ConnectivityWalk.hpp"

#include <string>

#include "port/Port.hpp"
#include "port/Terminal.hpp"

namespace zelk {

namespace {

constexpr const char* cycle_message = "Cyclic component hierarchy encountered during connectivity extraction.";

// A cursor over one component's references: the reference and repetition to be placed next.
struct Frame {
    const Component* component;
    size_t reference = 0;
    uint64_t repetition = 0;
};

class Walk {
public:
    Walk(const LayerSet& conductive, const LayerSet& devices, const ExtractionOptions& options,
         ConnectivityWalkState& state, std::vector<ConductorPiece>& pieces, std::vector<ConductorPiece>& markers,
         std::vector<TerminalProbe>& probes, ErrorHandler& error)
        : conductive_(conductive),
          devices_(devices),
          options_(options),
          state_(state),
          pieces_(pieces),
          markers_(markers),
          probes_(probes),
          error_(error) {}

    void run(const Component& root) {
        // Ends here when the root is a black box or its own shapes record an error, as no frame
        // was pushed.
        if (!enter(root, boundary_instance, 0, true)) return;
        while (!frames_.empty() && error_.ok()) {
            Frame& frame = frames_.back();
            const auto& references = frame.component->references;
            // Skip what places nothing.
            while (frame.reference < references.size() &&
                   (!references[frame.reference] || !references[frame.reference]->component ||
                    frame.repetition >= references[frame.reference]->instance_count())) {
                // Also the normal way forward: once the last repetition is placed, the cursor
                // moves to the next reference.
                ++frame.reference;
                frame.repetition = 0;
            }
            if (frame.reference == references.size()) {
                leave();
                continue;
            }
            const Reference& reference = *references[frame.reference];
            // Counted ahead per reference, so a huge array fails at once.
            if (frame.repetition == 0) {
                // Nested arrays multiply, because a reference is counted again for each visit of
                // its parent. A 1000-fold array of a component holding a 1000-fold array counts
                // 1000 + 1000 * 1000 = 1,001,000 visits, below the limit of 4,194,304.
                state_.visits += reference.instance_count();
                if (state_.visits > extraction_visit_limit) {
                    error_.error("Connectivity extraction visits more than " +
                                 std::to_string(extraction_visit_limit) + " placed instances.");
                    return;
                }
            }
            // Advanced before entering: enter may grow the stack and leave the frame reference
            // dangling, so nothing reads it afterwards.
            const uint64_t j = frame.repetition++;
            const bool at_root = frames_.size() == 1;
            // The position in the root's reference list, with skipped entries counted. Deeper
            // levels pass 0, which goes unused because they are not probed.
            const uint64_t ordinal = at_root ? frame.reference : 0;
            const Point offset = reference.repetition.offset(j, error_);
            if (error_.has_error()) return;
            Point translation;
            if (__builtin_add_overflow(reference.origin[0], offset[0], &translation[0]) ||
                __builtin_add_overflow(reference.origin[1], offset[1], &translation[1])) {
                error_.error("Reference instance position is beyond the coordinate range.");
                return;
            }
            // Has to be in place before enter, which maps the component's shapes through the whole
            // chain. When enter pushes no frame the transform is dropped right away, otherwise
            // leave drops it.
            state_.transforms.push_back({translation, reference.rotation, reference.scaling, reference.x_reflection});
            if (!enter(*reference.component, ordinal, j, at_root))
                state_.transforms.pop_back();
        }
    }

private:
    // Below the root, a component whose active electrical model describes its
    // terminals is read through them alone, unless listed as conductive.
    bool described_by_model(const Component& component, bool is_root) const {
        if (is_root || options_.conductive_components.contains(&component)) return false;
        auto model = component.active_model(true);
        return model && model->uses_port_map();
    }

    // Visits the component's own content; true when a frame was pushed for
    // its references.
    bool enter(const Component& component, uint64_t ordinal, uint64_t repetition, bool probing) {
        // The path holds only the components currently open above this one, so placing a component
        // several times side by side is no cycle.
        if (state_.path.contains(&component)) {
            error_.error(cycle_message);
            return false;
        }
        const bool is_root = frames_.empty();
        // Evaluated before any shape is read, since a black box contributes its terminals'
        // structures in place of its layers and is not descended into.
        const bool black_box = options_.black_boxes.contains(&component) || described_by_model(component, is_root);
        if (black_box) {
            for (const auto& [name, terminal] : component.terminals)
                if (terminal && terminal->structure && conductive_.contains(terminal->routing_layer))
                    append_conductor_shape(terminal->routing_layer, *terminal->structure, state_, pieces_, error_);
        } else {
            for (const auto& [layer, structures] : component.structures) {
                const bool is_conductor = conductive_.contains(layer);
                if (!is_conductor && !devices_.contains(layer)) continue;
                for (const auto& structure : structures)
                    if (structure)
                        append_conductor_shape(layer, *structure, state_, is_conductor ? pieces_ : markers_, error_);
            }
        }
        if (error_.has_error()) return false;
        // Runs before the black box return, so directly placed black boxes get probes too.
        if (probing) add_probes(component, is_root ? boundary_instance : ordinal, is_root ? 0 : repetition);
        if (black_box || error_.has_error()) return false;
        state_.path.insert(&component);
        frames_.push_back({&component});
        return true;
    }

    void add_probes(const Component& component, uint64_t ordinal, uint64_t repetition) {
        for (const auto& [name, terminal] : component.terminals) {
            if (!terminal || !terminal->structure || !conductive_.contains(terminal->routing_layer)) continue;
            // The empty port name marks a component's own terminal. Extraction relies on it to
            // tell which unconnected terminals still form a net.
            append_terminal_shape(terminal->routing_layer, *terminal->structure, {ordinal, name, repetition, ""},
                                  state_, true, probes_, error_);
            if (error_.has_error()) return;
        }
        for (const auto& [port_name, port] : component.ports) {
            if (!port) continue;
            for (const auto& [profile, terminal] : port->terminals()) {
                if (!terminal || !terminal->structure || !conductive_.contains(terminal->routing_layer)) continue;
                // Converted without the memo, so no structure address obtained through a port is
                // kept as a key.
                append_terminal_shape(terminal->routing_layer, *terminal->structure,
                                      {ordinal, profile, repetition, port_name}, state_, false, probes_, error_);
                if (error_.has_error()) return;
            }
        }
    }

    // Undoes what entering added. The root's frame has no transform, hence the test before the
    // last pop.
    void leave() {
        state_.path.erase(frames_.back().component);
        frames_.pop_back();
        if (!state_.transforms.empty() && !frames_.empty()) state_.transforms.pop_back();
    }

    const LayerSet& conductive_;
    const LayerSet& devices_;
    const ExtractionOptions& options_;
    ConnectivityWalkState& state_;
    std::vector<ConductorPiece>& pieces_;
    std::vector<ConductorPiece>& markers_;
    std::vector<TerminalProbe>& probes_;
    ErrorHandler& error_;
    std::vector<Frame> frames_;
};

}  // namespace

void walk_conductor_hierarchy(const Component& root, const LayerSet& conductive, const LayerSet& devices,
                              const ExtractionOptions& options, ConnectivityWalkState& state,
                              std::vector<ConductorPiece>& pieces, std::vector<ConductorPiece>& markers,
                              std::vector<TerminalProbe>& probes, ErrorHandler& error) {
    // The walker lives for this call only and holds references, so results land directly in the
    // caller's vectors.
    Walk(conductive, devices, options, state, pieces, markers, probes, error).run(root);
}

}  // namespace zelk
