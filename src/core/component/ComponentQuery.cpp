/*
 * Walks a component hierarchy along a query path and appends copies of the ports, 3D ports and
 * terminals it selects to the caller's results. The walk runs on an explicit stack of two kinds of
 * frame. A component frame matches one token and pushes a reference frame for a placed component
 * it has to enter. A reference frame first lets a component frame fill its private list, then
 * places that list into the parent's coordinates. The two entry points turn away empty paths, and
 * cyclic hierarchies under an any-depth token, before the walk starts.
 */
#include "component/ComponentQuery.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "component/Component.hpp"
#include "component/InstancePlacement.hpp"
#include "geometry/Structure.hpp"
#include "object/DeepCopyMap.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"

#ifndef __GLIBCXX__
#error "Query expressions rely on the polynomial matcher of libstdc++."
#endif

namespace zelk {

bool compile_query_expression(const char* text, size_t size, std::regex& out) {
    // Has to come before the compile: running out of stack is not an exception, so the catch below
    // could not turn it into false.
    if (size > max_query_expression_size) return false;
    try {
        // The polynomial flag is a libstdc++ extension, which is why the guard above stops the
        // build elsewhere.
        out.assign(text, size, std::regex::ECMAScript | std::regex_constants::__polynomial);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

namespace {

using TokenIterator = QueryTokens::const_iterator;

// One pending step of the walk: matching a token range in a component, or
// carrying what the placed component gave to the instances of a reference.
// Below the top, each frame owns what it walks: copying a port or building an
// instance's keyword arguments runs Python code, which may change the
// hierarchy and drop what it held.
struct Frame {
    bool is_reference = false;
    TokenIterator first;
    // Not owned: either the caller's results or the `found` list of a reference frame lower in the
    // stack.
    QueryResults* out = nullptr;
    // Component step.
    const Component* component = nullptr;
    // Null for the component the query started from, which the caller has to keep alive.
    std::shared_ptr<const Component> component_owner;
    // Advanced before a child is pushed, so a resumed frame goes on with the following reference.
    // An index, unlike an iterator, survives a change of the list between steps.
    size_t next_reference = 0;
    bool own_level_done = false;
    // Instances or items counted so far for each name. It is kept in the frame because a step is
    // left and entered again, and it starts empty in each component frame, so numbering restarts
    // inside every placed component.
    std::unordered_map<std::string, uint64_t> counters;
    // Reference step; `owner` holds a placed reference or a one-instance
    // reference made here.
    const Reference* reference = nullptr;
    std::shared_ptr<Reference> owner;
    // Still in the placed component's coordinates until the second reference step places it.
    QueryResults found;
    bool descended = false;
};

class QueryWalk {
public:
    // Keeps references and an end iterator into `tokens`, so the token vector must neither change
    // nor go away during the walk.
    QueryWalk(const QueryTokens& tokens, const Settings& settings, ErrorHandler& error)
        : end_(tokens.end()), settings_(settings), error_(error) {}

    void run_component(const Component& component, TokenIterator first, QueryResults& out) {
        push_component(component, nullptr, first, out);
        run();
    }

    void run_reference(const Reference& reference, TokenIterator first, QueryResults& out) {
        push_reference(&reference, nullptr, first, out);
        run();
    }

private:
    void push_component(const Component& component, std::shared_ptr<const Component> owner, TokenIterator first,
                        QueryResults& out) {
        Frame& frame = stack_.emplace_back();
        frame.component = &component;
        frame.component_owner = std::move(owner);
        frame.first = first;
        frame.out = &out;
    }

    void push_reference(const Reference* reference, std::shared_ptr<Reference> owner, TokenIterator first,
                        QueryResults& out) {
        Frame& frame = stack_.emplace_back();
        frame.is_reference = true;
        // The pointer must be read before the next line moves `owner` away and leaves it null.
        frame.reference = owner ? owner.get() : reference;
        frame.owner = std::move(owner);
        frame.first = first;
        frame.out = &out;
    }

    // Frames live in a deque, so pushing keeps the addresses of the results
    // that pending frames write into.
    void run() {
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            // A step pushes at most one frame and then returns false, so the child finishes before
            // its parent is stepped again. Once popped, `frame` dangles.
            const bool done = frame.is_reference ? reference_step(frame) : component_step(frame);
            if (done) stack_.pop_back();
        }
    }

    // True when the frame is finished; false after pushing a frame to run first.
    bool component_step(Frame& frame) {
        // Reached when an any-depth token ends the path: there is no name left to match, so such a
        // path selects nothing.
        if (frame.first == end_) return true;
        const Component& component = *frame.component;
        const QueryToken& token = *frame.first;
        if (token.is_any_depth()) {
            // The rest of the path may start here or at any level below.
            if (!frame.own_level_done) {
                frame.own_level_done = true;
                // Same component and same result list, since staying on this level changes no
                // coordinates. Only the token moves on.
                push_component(component, frame.component_owner, frame.first + 1, *frame.out);
                return false;
            }
            while (frame.next_reference < component.references.size()) {
                const std::shared_ptr<Reference> reference = component.references[frame.next_reference++];
                if (!reference) continue;
                // Passes the any-depth token on unchanged, so the level below again tries both
                // itself and its own references. An item two levels down is thus placed twice on
                // its way up, once by each reference frame.
                push_reference(nullptr, reference, frame.first, *frame.out);
                return false;
            }
            return true;
        }
        // The last token names items rather than references, and one step settles it.
        if (frame.first + 1 == end_) {
            select_own_items(component, token, frame.counters, *frame.out);
            return true;
        }
        while (frame.next_reference < component.references.size()) {
            const std::shared_ptr<Reference> reference = component.references[frame.next_reference++];
            if (!reference) continue;
            const std::string name = reference->component_name();
            if (!std::regex_match(name, token.expression)) continue;
            // Without an index the whole reference is pushed, and place() repeats the finds for
            // all its instances.
            if (token.index < 0) {
                push_reference(nullptr, reference, frame.first + 1, *frame.out);
                return false;
            }
            // Instances are numbered per component name across the references.
            uint64_t& counter = frame.counters[name];
            const uint64_t base = counter;
            const uint64_t count = reference->instance_count();
            counter += count;
            const auto index = static_cast<uint64_t>(token.index);
            // For index 4 and two matching references of 3 and 2 instances, the first has base 0
            // and 4 is not below 3. The second has base 3, and 4 - 3 = 1 is below 2, so its
            // instance 1 is taken. Subtracting after the first test avoids a sum that could
            // overflow.
            if (index >= base && index - base < count) {
                auto single = reference->get_repetition(index - base, error_);
                if (!single) continue;
                push_reference(nullptr, std::move(single), frame.first + 1, *frame.out);
                return false;
            }
        }
        return true;
    }

    bool reference_step(Frame& frame) {
        const Reference& reference = *frame.reference;
        if (!reference.component) return true;
        // Runs twice: the first pass sends a component frame to fill `found`, the second finds the
        // flag set and places the result.
        if (!frame.descended) {
            frame.descended = true;
            push_component(*reference.component, reference.component, frame.first, frame.found);
            return false;
        }
        place(reference, frame.found, *frame.out);
        return true;
    }

    // Ports, then 3D ports, then terminals, each in name order, with one
    // counter per name across the three kinds.
    void select_own_items(const Component& component, const QueryToken& token,
                          std::unordered_map<std::string, uint64_t>& counters, QueryResults& out) {
        // Call it once per item and after the null test, because a name match with an index uses
        // up a number. For index 1, a port and a terminal both named "a" count as 0 and 1, so the
        // terminal is selected.
        auto selected = [&](const std::string& name) {
            if (!std::regex_match(name, token.expression)) return false;
            if (token.index < 0) return true;
            return counters[name]++ == static_cast<uint64_t>(token.index);
        };
        // As they are now: a 3D port's copy may copy its media in Python.
        const auto ports = component.ports;
        const auto ports3d = component.ports3d;
        const auto terminals = component.terminals;
        for (const auto& [name, port] : ports)
            if (port && selected(name)) {
                DeepCopyMap memo;
                memo.settings = settings_;
                out.ports.push_back(Port::copy(port, memo));
            }
        for (const auto& [name, port] : ports3d)
            if (port && selected(name)) {
                DeepCopyMap memo;
                memo.settings = settings_;
                out.ports3d.push_back(Port3D::copy(port, memo));
            }
        for (const auto& [name, terminal] : terminals)
            if (terminal && selected(name)) out.terminals.push_back(terminal->copy(settings_));
    }

    // Every item found inside, once per instance, instances outermost.
    void place(const Reference& reference, const QueryResults& found, QueryResults& out) {
        // Spares a large array the loop over its instances when nothing matched.
        if (found.size() == 0) return;
        const uint64_t count = reference.instance_count();
        for (uint64_t k = 0; k < count; ++k) {
            const Point translation =
                instance_translation(reference.origin, reference.repetition.offset(k, error_), error_);
            for (const auto& port : found.ports) {
                DeepCopyMap memo;
                memo.settings = settings_;
                // Copied for every instance, since the transform works in place and `found` is
                // needed again for the next one.
                auto placed = Port::copy(port, memo);
                if (!placed) continue;
                placed->transform(translation, reference.x_reflection, reference.rotation, reference.scaling,
                                  settings_.grid);
                out.ports.push_back(std::move(placed));
            }
            for (const auto& port : found.ports3d) {
                DeepCopyMap memo;
                memo.settings = settings_;
                auto placed = Port3D::copy(port, memo);
                if (!placed) continue;
                placed->transform({translation[0], translation[1]}, reference.x_reflection, reference.rotation,
                                  reference.scaling);
                out.ports3d.push_back(std::move(placed));
            }
            for (const auto& terminal : found.terminals) {
                auto placed = terminal->copy(settings_);
                // A terminal without a structure has nothing to move but is still a result.
                if (placed->structure)
                    placed->structure->transform(translation, reference.rotation, reference.scaling,
                                                 reference.x_reflection, settings_, error_);
                out.terminals.push_back(std::move(placed));
            }
        }
    }

    const TokenIterator end_;
    const Settings& settings_;
    ErrorHandler& error_;
    std::deque<Frame> stack_;
};

bool has_any_depth(const QueryTokens& tokens) {
    return std::any_of(tokens.begin(), tokens.end(), [](const QueryToken& t) { return t.is_any_depth(); });
}

}  // namespace

void query_component(const Component& component, const QueryTokens& tokens, QueryResults& results,
                     const Settings& settings, ErrorHandler& error) {
    if (tokens.empty()) return;
    // Without an any-depth token each level entered uses up a token, so even a cycle ends with the
    // path. With one, the walk could go round for ever.
    if (has_any_depth(tokens) && !component.require_acyclic(error)) return;
    QueryWalk(tokens, settings, error).run_component(component, tokens.begin(), results);
}

void query_reference(const Reference& reference, const QueryTokens& tokens, QueryResults& results,
                     const Settings& settings, ErrorHandler& error) {
    // The test for a missing component must precede the next line, which dereferences it.
    if (tokens.empty() || !reference.component) return;
    if (has_any_depth(tokens) && !reference.component->require_acyclic(error)) return;
    QueryWalk(tokens, settings, error).run_reference(reference, tokens.begin(), results);
}

}  // namespace zelk
