// Flow-order planning of the circuit kernel: silence, units, schedule,
// committing calls, path delays and the routing tables stepping walks.
#include <algorithm>
#include <cmath>
#include <set>
#include <array>
#include <functional>
#include <queue>
#include <utility>

#include "time/CheckedSize.hpp"
#include "time/CircuitKernel.hpp"

namespace zelk {

namespace {

// The largest 64-bit value stands for no instance, no unit, no entry and an unreached distance
// alike.
constexpr uint64_t none = CircuitKernel::none;

// Ports of all instances numbered one after the other.
struct PortIndex {
    // Holds one element more than there are instances: port counts 2 and 3 give 0, 2, 5, so port 2
    // of instance 1 has number 4 and the total is 5.
    std::vector<uint64_t> base;
    uint64_t total = 0;

    explicit PortIndex(const std::vector<CircuitKernel::Instance>& instances) : base(instances.size() + 1, 0) {
        for (size_t i = 0; i < instances.size(); ++i) base[i + 1] = base[i] + instances[i].size();
        total = base.back();
    }
    uint64_t operator()(uint64_t instance, uint64_t port) const noexcept { return base[instance] + port; }
};

struct PortRef {
    uint64_t instance = none;
    uint64_t port = 0;
};

// Working tables shared by the planning stages. plan fills them in order, since each depends on
// those before it: sources and paths, then units, then schedule entries, then the last unit of
// each instance. They are dropped when plan returns; what stepping needs is stored in the kernel.
struct PlanTables {
    PortIndex index;
    // Holds only connections that act within the sample. An input that is unconnected, fed by a
    // silent output or fed by a delayed output keeps instance none.
    std::vector<PortRef> sources;                      // per input
    std::vector<std::vector<CircuitKernel::SignalPath>> effective_paths;  // per instance
    // Each list is sorted and free of repeats; comparing lists and the binary search in
    // plan_direct_terms depend on that.
    std::vector<std::vector<uint64_t>> zero_delay_inputs;  // per output
    // Stays none for silent and delayed outputs, which no unit computes.
    std::vector<uint64_t> unit_of;                     // per output
    std::vector<uint64_t> unit_entry;                  // per unit
    std::vector<uint64_t> last_unit;                   // per instance

    explicit PlanTables(const std::vector<CircuitKernel::Instance>& instances) : index(instances) {}
};

// Consumers of each unit's outputs, with repeats.
std::vector<std::vector<uint64_t>> unit_graph(const CircuitKernel& kernel, const PlanTables& tables) {
    std::vector<std::vector<uint64_t>> consumers(kernel.units.size());
    for (size_t c = 0; c < kernel.units.size(); ++c) {
        const CircuitKernel::Unit& unit = kernel.units[c];
        for (uint64_t q : unit.inputs) {
            // A source recorded in the table is neither silent nor delayed, so its output has a
            // unit and the lookup below yields a valid index.
            const PortRef& source = tables.sources[tables.index(unit.instance, q)];
            if (source.instance == none) continue;
            consumers[tables.unit_of[tables.index(source.instance, source.port)]].push_back(c);
        }
    }
    return consumers;
}

// Tarjan's components in order of completion; each lists its root first,
// then its other units in discovery order.
std::vector<std::vector<uint64_t>> strong_components(const std::vector<std::vector<uint64_t>>& graph) {
    // The depth-first search keeps its own stack in `calls`, so a long chain of units does not
    // deepen the program's call stack. A component is finished only after everything it feeds,
    // which is why plan walks the result backwards.
    const size_t count = graph.size();
    std::vector<uint64_t> discovery(count, none), low(count, 0);
    std::vector<uint8_t> on_stack(count, 0);
    std::vector<uint64_t> stack;
    std::vector<std::pair<uint64_t, size_t>> calls;  // unit, next consumer position
    std::vector<std::vector<uint64_t>> components;
    uint64_t counter = 0;
    for (uint64_t start = 0; start < count; ++start) {
        if (discovery[start] != none) continue;
        discovery[start] = low[start] = counter++;
        stack.push_back(start);
        on_stack[start] = 1;
        calls.emplace_back(start, 0);
        while (!calls.empty()) {
            // These names refer into `calls`, which emplace_back below may reallocate; they must
            // not be used after that call in the same pass.
            auto& [u, position] = calls.back();
            if (position < graph[u].size()) {
                const uint64_t v = graph[u][position++];
                if (discovery[v] == none) {
                    discovery[v] = low[v] = counter++;
                    stack.push_back(v);
                    on_stack[v] = 1;
                    calls.emplace_back(v, 0);
                } else if (on_stack[v]) {
                    low[u] = std::min(low[u], discovery[v]);
                }
                continue;
            }
            const uint64_t done = u;
            calls.pop_back();
            // The parent inherits the lowest unit its finished consumer can get back to; without
            // this a longer cycle would split into several components.
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            // A unit that can get back to an earlier one is not a root; it stays on the stack
            // until its root finishes.
            if (low[done] != discovery[done]) continue;
            // The root is near the top for small components: search from there.
            auto root = stack.end();
            do {
                --root;
            } while (*root != done);
            std::vector<uint64_t> component(root, stack.end());
            for (uint64_t v : component) on_stack[v] = 0;
            stack.erase(root, stack.end());
            components.push_back(std::move(component));
        }
    }
    return components;
}

}  // namespace

// `given` separates a listed factor of 1 from a missing entry; plan_wiring stores it in the
// `divide` field of a line read.
CircuitKernel::Value CircuitKernel::Instance::factor(size_t port, bool* given) const noexcept {
    Value value(1.0, 0.0);
    bool found = false;
    for (const ModeFactor& entry : mode_factors)
        if (entry.port == port) {
            value = entry.factor;
            found = true;
        }
    if (given) *given = found;
    return value;
}

// Finds outputs that are zero whatever the states hold, as far as the activation rows tell.
// Silence spreads only from rows with nothing left to excite them, so outputs that list one
// another in a ring keep counts above 0 and are not silenced.
std::vector<std::vector<uint8_t>> CircuitKernel::compute_silence(bool inputs_zero) const {
    const PortIndex index(instances);
    std::vector<uint8_t> driven(index.total, 0);
    if (!inputs_zero)
        for (const External& external : externals) driven[index(external.instance, external.port)] = 1;
    // One feeder per input: if several connections name the same target port, the last one stands.
    std::vector<PortRef> feeder(index.total);
    for (uint64_t i = 0; i < instances.size(); ++i)
        for (const Connection& connection : instances[i].connections)
            feeder[index(connection.target, connection.target_port)] = {i, connection.output};

    // A worklist over the activation rows: each row counts the listed inputs
    // that may still be nonzero; a row reaching 0 silences its output, which
    // in turn zeroes the undriven inputs it feeds.
    std::vector<std::vector<uint8_t>> silent(instances.size());
    std::vector<uint64_t> remaining(index.total, 0);
    std::vector<std::vector<uint64_t>> listers(index.total);  // per input: outputs whose row lists it
    std::vector<std::vector<uint64_t>> fed(index.total);      // per output: inputs it feeds
    for (uint64_t g = 0; g < index.total; ++g)
        if (feeder[g].instance != none) fed[index(feeder[g].instance, feeder[g].port)].push_back(g);
    std::vector<uint64_t> work;
    for (uint64_t i = 0; i < instances.size(); ++i) {
        const Instance& instance = instances[i];
        silent[i].assign(instance.size(), 0);
        for (uint64_t k = 0; k < instance.size(); ++k) {
            // Without an activation row nothing is known about the output, so it is never taken as
            // silent.
            if (!instance.activated[k]) continue;
            uint64_t count = 0;
            for (uint64_t p : instance.activation_inputs[k]) {
                const uint64_t g = index(i, p);
                listers[g].push_back(index(i, k));
                // Unconnected, undriven inputs are zero from the start and are not counted. A row
                // listing one external and one open input starts at 1; a row listing only open
                // inputs starts at 0 and is silent at once.
                if (driven[g] || feeder[g].instance != none) ++count;
            }
            remaining[index(i, k)] = count;
            if (count == 0) work.push_back(index(i, k));
        }
    }
    std::vector<uint8_t> flat(index.total, 0);
    for (uint64_t g : work) flat[g] = 1;
    while (!work.empty()) {
        const uint64_t output = work.back();
        work.pop_back();
        for (uint64_t input : fed[output]) {
            // An external input may be nonzero even when the output connected to it is silent.
            if (driven[input]) continue;
            // Each input has one feeder and each output enters the work list once, so a count
            // drops by at most one per listing and cannot pass below zero.
            for (uint64_t lister : listers[input])
                if (--remaining[lister] == 0 && !flat[lister]) {
                    flat[lister] = 1;
                    work.push_back(lister);
                }
        }
    }
    for (uint64_t i = 0; i < instances.size(); ++i)
        for (uint64_t k = 0; k < instances[i].size(); ++k) silent[i][k] = flat[index(i, k)];
    return silent;
}

namespace {

std::string instance_list(const std::vector<uint64_t>& members) {
    std::string text;
    for (size_t k = 0; k < members.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(members[k]);
    }
    return text;
}

bool finite_block(const double* top, const double* bottom) {
    return std::isfinite(top[0]) && std::isfinite(top[1]) && std::isfinite(bottom[0]) && std::isfinite(bottom[1]);
}

// Stage 9: direct terms kept only on pairs that pass within the sample, in
// port coordinates through the mode factors.
bool plan_direct_terms(CircuitKernel& kernel, const PlanTables& tables, ErrorHandler& error) {
    using Value = CircuitKernel::Value;
    // Rewrites instance.direct in place from the step function's own coordinates to those of the
    // ports. The loop stages read it afterwards as the gain seen between the connected values.
    for (uint64_t i = 0; i < kernel.instances.size(); ++i) {
        CircuitKernel::Instance& instance = kernel.instances[i];
        const size_t n = instance.size(), w = 2 * n;
        if (instance.direct.empty() || n == 0) continue;
        // Copied before factors and zeroing change the table; plan_wiring builds the terms of
        // applied members from this copy.
        if (instance.stateless) instance.body_direct = instance.direct;
        std::vector<Value> factors(n);
        for (uint64_t p = 0; p < n; ++p) factors[p] = instance.factor(p);
        for (uint64_t out = 0; out < n; ++out) {
            const std::vector<uint64_t>& zero_delay = tables.zero_delay_inputs[tables.index(i, out)];
            for (uint64_t in = 0; in < n; ++in) {
                double* top = instance.direct.data() + 2 * out * w + 2 * in;
                double* bottom = top + w;
                const bool effective = std::binary_search(zero_delay.begin(), zero_delay.end(), in);
                const bool finite = finite_block(top, bottom);
                if (effective) {
                    // A non-finite block stands for a gain that is not known. It is left as it is,
                    // so that loops through it are not treated as affine.
                    if (!finite) continue;
                    // F(1/f_out) B F(f_in): for a complex term d, d f_in / f_out.
                    const Value a = Value(1.0, 0.0) / factors[out], b = factors[in];
                    // A complex factor written as a real 2x2 matrix, so that blocks which are not
                    // complex-linear are converted too. For d = 3, f_in = 2 and f_out = 4 the
                    // result is 3 * 2 / 4 = 1.5 on the diagonal.
                    const double f[2][2] = {{b.real(), -b.imag()}, {b.imag(), b.real()}};
                    const double g[2][2] = {{a.real(), -a.imag()}, {a.imag(), a.real()}};
                    const double m[2][2] = {{top[0], top[1]}, {bottom[0], bottom[1]}};
                    double mf[2][2], r[2][2];
                    for (int x = 0; x < 2; ++x)
                        for (int y = 0; y < 2; ++y) mf[x][y] = m[x][0] * f[0][y] + m[x][1] * f[1][y];
                    for (int x = 0; x < 2; ++x)
                        for (int y = 0; y < 2; ++y) r[x][y] = g[x][0] * mf[0][y] + g[x][1] * mf[1][y];
                    top[0] = r[0][0];
                    top[1] = r[0][1];
                    bottom[0] = r[1][0];
                    bottom[1] = r[1][1];
                    continue;
                }
                // A pair may be declared with zero delay and still not pass within the sample,
                // because a delay line adds to it or its output is silent. That is no error; only
                // a nonzero finite term on an undeclared pair is refused.
                bool declared = instance.all_paths;
                for (const CircuitKernel::SignalPath& path : instance.paths)
                    declared = declared || (path.input == in && path.output == out && path.delay == 0);
                if (finite && !declared && (top[0] != 0 || top[1] != 0 || bottom[0] != 0 || bottom[1] != 0)) {
                    error.error("Instance " + std::to_string(i) + " declares a direct term from input " +
                                std::to_string(in) + " to output " + std::to_string(out) +
                                " without a zero-delay path.");
                    return false;
                }
                // What arrives later than this sample must not count as gain in a loop, so the
                // block is cleared, including a non-finite one.
                top[0] = top[1] = bottom[0] = bottom[1] = 0.0;
            }
        }
    }
    return true;
}

// Stage 10: edges, members and solver of every solved zero-delay loop; affine
// loops are factorised here once.
bool plan_loops(CircuitKernel& kernel, const PlanTables& tables, ErrorHandler& error) {
    // With a single iteration loops are not solved; plan_wiring then lists them as plain entries
    // and no analysis is needed.
    if (kernel.max_iterations == 1) return true;
    // Member position of each instance in the entry being analysed.
    std::vector<uint64_t> position(kernel.instances.size(), none);
    for (uint64_t e = 0; e < kernel.schedule.size(); ++e) {
        CircuitKernel::ScheduleEntry& entry = kernel.schedule[e];
        if (!entry.in_loop) continue;
        // Two units of one instance can read the same input, which would enter the same edge, and
        // so the same unknown, twice.
        std::set<std::array<uint64_t, 4>> seen;
        for (uint64_t u : entry.units) {
            const CircuitKernel::Unit& unit = kernel.units[u];
            if (position[unit.instance] == none) {
                position[unit.instance] = entry.loop_members.size();
                entry.loop_members.push_back(unit.instance);
            }
            for (uint64_t q : unit.inputs) {
                const PortRef& source = tables.sources[tables.index(unit.instance, q)];
                if (source.instance == none) continue;
                // A value from another schedule entry is a given for this loop, not an unknown.
                if (tables.unit_entry[tables.unit_of[tables.index(source.instance, source.port)]] != e) continue;
                if (seen.insert({source.instance, source.port, unit.instance, q}).second)
                    entry.loop.push_back({source.instance, source.port, unit.instance, q});
            }
        }
        const size_t count = entry.loop_members.size();
        entry.member_units.assign(count, {});
        entry.member_inputs.assign(count, {});
        entry.member_outputs.assign(count, {});
        entry.commit_unit.assign(count, none);
        for (uint64_t u : entry.units) {
            const uint64_t k = position[kernel.units[u].instance];
            entry.member_units[k].push_back(u);
            // Stays none when the instance's last unit is in a different entry.
            if (kernel.units[u].last_call) entry.commit_unit[k] = u;
        }
        // An edge goes into the input list of its target and the output list of its source; for an
        // instance that feeds itself both lists belong to one member.
        for (uint64_t a = 0; a < entry.loop.size(); ++a) {
            entry.member_inputs[position[entry.loop[a].target]].push_back(a);
            entry.member_outputs[position[entry.loop[a].source]].push_back(a);
        }
        // Undone member by member, so the table is clean for the next loop without a pass over all
        // instances.
        for (uint64_t m : entry.loop_members) position[m] = none;
        entry.affine = true;
        for (size_t k = 0; k < count && entry.affine; ++k) {
            const CircuitKernel::Instance& instance = kernel.instances[entry.loop_members[k]];
            if (instance.direct.empty()) {
                // Without a table the response of the member is unknown, so the loop has to be
                // iterated.
                entry.affine = false;
                break;
            }
            const size_t w = 2 * instance.size();
            for (uint64_t a : entry.member_outputs[k])
                for (uint64_t b : entry.member_inputs[k])
                    if (!std::isfinite(instance.direct[2 * entry.loop[a].source_port * w + 2 * entry.loop[b].target_port]))
                        entry.affine = false;
        }
        if (!entry.affine) continue;
        // Stricter than the affine test, which looks only at outputs inside the loop: here each
        // output must respond to the loop inputs with a known gain, since newton_update corrects
        // the whole output vector.
        entry.predictable.assign(count, 1);
        for (size_t k = 0; k < count; ++k) {
            const CircuitKernel::Instance& instance = kernel.instances[entry.loop_members[k]];
            const size_t w = 2 * instance.size();
            for (uint64_t out = 0; out < instance.size(); ++out)
                for (uint64_t b : entry.member_inputs[k])
                    if (!std::isfinite(instance.direct[2 * out * w + 2 * entry.loop[b].target_port]))
                        entry.predictable[k] = 0;
        }
        // In an affine loop build_jacobian reads the direct terms alone and calls no step, so the
        // time arguments go unused and the result needs no check.
        kernel.build_jacobian(entry, 0, nullptr);
        if (!kernel.factorize(entry)) {
            error.error("Zero-delay loop through instances " + instance_list(entry.loop_members) +
                        " has unit gain and no solution.");
            return false;
        }
    }
    return true;
}

// Finds the smallest delay from each external key to each key it reaches, by a shortest-path
// search over ports. An instance has its input nodes first, then its output nodes; with 2 ports
// the first instance takes nodes 0 to 3 and the next begins at 4. After the ports come num_keys
// entry nodes and num_keys exit nodes.
void plan_path_delays(CircuitKernel& kernel, const PlanTables& tables) {
    const PortIndex& index = tables.index;
    const uint64_t t = 2 * index.total;
    const uint64_t nodes = t + 2 * kernel.num_keys;
    auto input_node = [&](uint64_t i, uint64_t p) { return 2 * index.base[i] + p; };
    auto output_node = [&](uint64_t i, uint64_t p) { return 2 * index.base[i] + kernel.instances[i].size() + p; };
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> edges(nodes);
    // Only paths through instances cost samples; their delays already include the lines.
    // Connections, externals and monitors weigh 0.
    for (uint64_t i = 0; i < kernel.instances.size(); ++i)
        for (const CircuitKernel::SignalPath& path : tables.effective_paths[i])
            edges[input_node(i, path.input)].emplace_back(output_node(i, path.output), path.delay);
    for (uint64_t i = 0; i < kernel.instances.size(); ++i)
        for (const CircuitKernel::Connection& c : kernel.instances[i].connections)
            if (!kernel.instances[i].silent[c.output])
                edges[output_node(i, c.output)].emplace_back(input_node(c.target, c.target_port), 0);
    for (const CircuitKernel::External& e : kernel.externals) {
        edges[t + e.key].emplace_back(input_node(e.instance, e.port), 0);
        edges[output_node(e.instance, e.port)].emplace_back(t + kernel.num_keys + e.key, 0);
    }
    // An outgoing monitor taps the output node, another the input node; both end in the exit node
    // of their key.
    for (const CircuitKernel::Monitor& m : kernel.monitors)
        edges[m.outgoing ? output_node(m.instance, m.port) : input_node(m.instance, m.port)].emplace_back(
            t + kernel.num_keys + m.key, 0);

    kernel.path_delays.clear();
    std::vector<uint64_t> distance(nodes);
    using Item = std::pair<uint64_t, uint64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (uint64_t k = 0; k < kernel.num_keys; ++k) {
        // Keys that feed nothing reach nothing.
        if (edges[t + k].empty()) continue;
        std::fill(distance.begin(), distance.end(), none);
        distance[t + k] = 0;
        heap.emplace(0, t + k);
        while (!heap.empty()) {
            const auto [d, u] = heap.top();
            heap.pop();
            // A node is pushed again whenever a shorter way is found, so older, longer heap
            // entries are skipped here.
            if (d > distance[u]) continue;
            for (const auto& [v, w] : edges[u]) {
                // Sums beyond the counter stay at its largest reached value.
                const uint64_t next = std::min(saturating_sum(d, w), none - 1);
                // The cap one below none keeps a saturated delay apart from an unreached node.
                // With two routes of 5 and 3 samples the value settles at 3.
                if (next < distance[v]) {
                    distance[v] = next;
                    heap.emplace(next, v);
                }
            }
        }
        for (uint64_t m = 0; m < kernel.num_keys; ++m)
            if (distance[t + kernel.num_keys + m] != none)
                kernel.path_delays.push_back({k, m, distance[t + kernel.num_keys + m]});
    }
}

// Turns the schedule into flat tables of pointers. They point into the instances' buffers and at
// their delay lines, so neither the instance vector nor those buffers may move between planning
// and stepping.
void plan_wiring(CircuitKernel& kernel) {
    using Value = CircuitKernel::Value;
    kernel.line_reads.clear();
    kernel.copies.clear();
    kernel.line_writes.clear();
    for (CircuitKernel::Instance& instance : kernel.instances) {
        if (!instance.has_lines()) continue;
        for (uint64_t p = 0; p < instance.size(); ++p) {
            // Input lines record what arrives at the port, output lines what the step function
            // produces before the delay.
            if (instance.input_delayed(p)) kernel.line_writes.push_back({&instance.input_lines, p, instance.inputs + p});
            if (instance.output_delayed(p)) {
                kernel.line_writes.push_back({&instance.output_lines, p, instance.body_outputs + p});
                bool given = false;
                const Value factor = instance.factor(p, &given);
                // Delayed outputs get their port value from the line, with the mode factor kept
                // beside it to be applied on reading.
                kernel.line_reads.push_back({&instance.output_lines, p, instance.outputs + p, factor, given});
            }
        }
    }
    // Connections leaving delayed outputs carry values already held in a line, so they have their
    // own copy table and no unit propagates them.
    for (const CircuitKernel::Edge& edge : kernel.line_propagate)
        kernel.copies.push_back({kernel.instances[edge.source].outputs + edge.source_port,
                                 kernel.instances[edge.target].inputs + edge.target_port});

    kernel.members.clear();
    std::vector<uint64_t> unit_count(kernel.instances.size(), 0);
    for (const CircuitKernel::Unit& unit : kernel.units) ++unit_count[unit.instance];
    for (CircuitKernel::ScheduleEntry& entry : kernel.schedule) entry.member = none;
    std::vector<uint8_t> fused(kernel.instances.size(), 0);
    if (kernel.fuse) {
        for (CircuitKernel::ScheduleEntry& entry : kernel.schedule) {
            if (entry.in_loop || entry.units.size() != 1) continue;
            const CircuitKernel::Unit& unit = kernel.units[entry.units[0]];
            CircuitKernel::Instance& instance = kernel.instances[unit.instance];
            // Fusing replaces all handling of an instance by one direct call. It therefore needs a
            // native function, no mode factors, and a single unit whose only call can also commit
            // the state.
            if (!unit.commits || !unit.last_call || unit_count[unit.instance] != 1 || !instance.native ||
                !instance.mode_factors.empty())
                continue;
            CircuitKernel::Member member;
            member.instance = unit.instance;
            member.size = instance.size();
            member.function = instance.native.function;
            member.context = instance.native.context;
            member.state = instance.native.state;
            member.cstate = instance.native.cstate;
            bool any_input = false, any_output = false;
            for (uint64_t p = 0; p < instance.size(); ++p) {
                any_input = any_input || instance.input_delayed(p);
                any_output = any_output || instance.output_delayed(p);
            }
            // One delayed port is enough to switch the whole side to the body buffer, because the
            // step function takes a single array per side.
            member.inputs = any_input ? instance.body_inputs : instance.inputs;
            member.outputs = any_output ? instance.body_outputs : instance.outputs;
            // The body buffer must then be complete: delayed ports are read from their lines and
            // the others copied from the port.
            if (any_input)
                for (uint64_t p = 0; p < instance.size(); ++p) {
                    if (instance.input_delayed(p))
                        member.line_reads.push_back({&instance.input_lines, p, instance.body_inputs + p});
                    else
                        member.input_copies.push_back({instance.inputs + p, instance.body_inputs + p});
                }
            // Delayed ports are left out here, as kernel.line_reads fills them from the line.
            if (any_output)
                for (uint64_t p = 0; p < instance.size(); ++p)
                    if (!instance.output_delayed(p))
                        member.output_copies.push_back({instance.body_outputs + p, instance.outputs + p});
            // Appended after the copies from the body buffer because these read instance.outputs,
            // which those copies fill.
            for (const CircuitKernel::Connection& c : unit.propagations)
                member.output_copies.push_back(
                    {instance.outputs + c.output, kernel.instances[c.target].inputs + c.target_port});
            // Without state, path delays or unknown gains, the outputs follow from body_direct
            // alone, so the member gets a list of terms. One non-finite value or one delayed path
            // rules this out.
            bool applied = instance.stateless && !instance.body_direct.empty();
            for (const CircuitKernel::SignalPath& path : instance.paths) applied = applied && path.delay == 0;
            for (double value : instance.body_direct) applied = applied && std::isfinite(value);
            member.applied = applied;
            if (applied) {
                const size_t n = instance.size(), w = 2 * n;
                const std::vector<double>& d = instance.body_direct;
                for (uint64_t in = 0; in < n; ++in)
                    for (uint64_t out = 0; out < n; ++out) {
                        const double m00 = d[2 * out * w + 2 * in], m01 = d[2 * out * w + 2 * in + 1];
                        const double m10 = d[(2 * out + 1) * w + 2 * in], m11 = d[(2 * out + 1) * w + 2 * in + 1];
                        // Zero blocks are dropped: a two-port that only passes each input to the
                        // other output keeps 2 of its 4 blocks.
                        if (m00 != 0 || m01 != 0 || m10 != 0 || m11 != 0)
                            member.terms.push_back({in, out, m00, m01, m10, m11});
                    }
            }
            entry.member = kernel.members.size();
            kernel.members.push_back(std::move(member));
            fused[unit.instance] = 1;
        }
    }
    kernel.plain.clear();
    // Instances that were not fused are listed here.
    for (uint64_t i = 0; i < kernel.instances.size(); ++i)
        if (!fused[i]) kernel.plain.push_back(i);

    kernel.member_calls.clear();
    kernel.member_simple.clear();
    // Both lists run parallel to kernel.members, so a member's index serves for all three.
    for (const CircuitKernel::Member& m : kernel.members) {
        CircuitKernel::MemberCall call{m.function, m.context, m.state, m.cstate, m.inputs, m.outputs, nullptr, nullptr};
        // An applied member is excluded because its outputs come from its terms and not from a
        // call.
        const bool simple = !m.applied && m.input_copies.empty() && m.line_reads.empty() && m.output_copies.size() <= 1;
        if (simple && !m.output_copies.empty()) {
            call.copy_source = m.output_copies[0].source;
            call.copy_target = m.output_copies[0].target;
        }
        kernel.member_calls.push_back(call);
        kernel.member_simple.push_back(simple);
    }

    using Op = CircuitKernel::Op;
    using OpKind = CircuitKernel::OpKind;
    kernel.program.clear();
    // Members were numbered in schedule order, so neighbouring fused entries have consecutive
    // numbers and join one run. Member 0, member 1, a solved loop at entry 2 and member 2 give
    // members 0 to 2, loop 2 to 3, members 2 to 3, each end exclusive. In a members op the range
    // counts members, otherwise schedule entries.
    for (uint64_t e = 0; e < kernel.schedule.size(); ++e) {
        const CircuitKernel::ScheduleEntry& entry = kernel.schedule[e];
        if (entry.member != none) {
            if (!kernel.program.empty() && kernel.program.back().kind == OpKind::members &&
                kernel.program.back().last == entry.member)
                kernel.program.back().last = entry.member + 1;
            else
                kernel.program.push_back({OpKind::members, entry.member, entry.member + 1});
        } else if (entry.in_loop && kernel.max_iterations > 1) {
            kernel.program.push_back({OpKind::loop, e, e + 1});
        } else {
            kernel.program.push_back({OpKind::plain, e, e + 1});
        }
    }
}

}  // namespace

// Runs the stages in the order their results are needed: silence removes connections, the rest
// decide which outputs depend on which inputs within the sample, those dependencies form units,
// and the units are ordered. Direct terms, loops, delays and wiring build on the finished
// schedule. On false the kernel is left partly planned and must not be stepped.
bool CircuitKernel::plan(ErrorHandler& error) {
    units.clear();
    schedule.clear();
    commit_pass.clear();
    line_propagate.clear();
    path_delays.clear();
    members.clear();
    plain.clear();
    program.clear();

    // Silence.
    std::vector<std::vector<uint8_t>> silence = compute_silence(false);
    // Computed with external inputs taken as possibly nonzero, so an output marked here stays zero
    // for any signal.
    for (size_t i = 0; i < instances.size(); ++i) instances[i].silent = std::move(silence[i]);

    PlanTables tables(instances);
    const PortIndex& index = tables.index;

    // Sources and line propagation.
    tables.sources.assign(index.total, PortRef{});
    for (uint64_t i = 0; i < instances.size(); ++i) {
        const Instance& instance = instances[i];
        for (const Connection& c : instance.connections) {
            // The target then counts as unconnected and puts no constraint on the order.
            if (instance.silent[c.output]) continue;
            // The value of a delayed output is known before any instance is called, so it creates
            // no dependency within the sample.
            if (instance.output_delayed(c.output))
                line_propagate.push_back({i, c.output, c.target, c.target_port});
            else
                tables.sources[index(c.target, c.target_port)] = {i, c.output};
        }
    }

    // Effective paths and zero-delay inputs.
    tables.effective_paths.resize(instances.size());
    tables.zero_delay_inputs.assign(index.total, {});
    for (uint64_t i = 0; i < instances.size(); ++i) {
        Instance& instance = instances[i];
        const size_t n = instance.size();
        // Adds the delays of the input line, the path and the output line: 2 + 0 + 3 gives 5. Only
        // a total of 0 makes the output wait for the input within the sample.
        auto add = [&](uint64_t in, uint64_t out, uint64_t delay) {
            if (instance.silent[out]) return;
            uint64_t total = delay;
            if (instance.has_lines())
                total = saturating_sum(total, saturating_sum(instance.input_lines.steps[in], instance.output_lines.steps[out]));
            tables.effective_paths[i].push_back({in, out, total});
            if (total == 0) tables.zero_delay_inputs[index(i, out)].push_back(in);
        };
        if (instance.all_paths) {
            for (uint64_t in = 0; in < n; ++in)
                for (uint64_t out = 0; out < n; ++out) add(in, out, 0);
        } else {
            for (const SignalPath& path : instance.paths) add(path.input, path.output, path.delay);
        }
        // Repeated or unordered paths would make equal input sets look different when units are
        // formed.
        for (uint64_t k = 0; k < n; ++k) {
            std::vector<uint64_t>& list = tables.zero_delay_inputs[index(i, k)];
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }

    // Units.
    tables.unit_of.assign(index.total, none);
    std::vector<std::vector<uint64_t>> units_of(instances.size());
    for (uint64_t i = 0; i < instances.size(); ++i) {
        const Instance& instance = instances[i];
        const size_t first = units.size();
        for (uint64_t k = 0; k < instance.size(); ++k) {
            if (instance.silent[k] || instance.output_delayed(k)) continue;
            const std::vector<uint64_t>& inputs = tables.zero_delay_inputs[index(i, k)];
            // Outputs waiting for the same inputs can come from the same call and share a unit. If
            // outputs 0 and 1 need input 2 and output 3 needs nothing, the instance gets two
            // units.
            size_t u = first;
            while (u < units.size() && units[u].inputs != inputs) ++u;
            if (u == units.size()) {
                Unit unit;
                unit.instance = i;
                unit.inputs = inputs;
                units.push_back(std::move(unit));
            }
            units[u].outputs.push_back(k);
            tables.unit_of[index(i, k)] = u;
        }
        // An instance whose outputs are all silent or delayed still has to be called so that its
        // state advances. Its unit lists the undelayed inputs, which places it after their
        // sources.
        if (units.size() == first) {
            Unit unit;
            unit.instance = i;
            for (uint64_t p = 0; p < instance.size(); ++p)
                if (!instance.input_delayed(p)) unit.inputs.push_back(p);
            units.push_back(std::move(unit));
        }
        for (size_t u = first; u < units.size(); ++u) units_of[i].push_back(u);
    }

    // Merging of independent units of one instance.
    auto rebuild_unit_of = [&] {
        std::fill(tables.unit_of.begin(), tables.unit_of.end(), none);
        for (auto& list : units_of) list.clear();
        for (uint64_t u = 0; u < units.size(); ++u) {
            units_of[units[u].instance].push_back(u);
            for (uint64_t k : units[u].outputs) tables.unit_of[index(units[u].instance, k)] = u;
        }
    };
    // Reachability is searched in the graph of the units first made, each
    // merged group standing as one unit (entered by any member's inputs,
    // left by any member's consumers), which is the graph the merges leave,
    // so it is built once. The units are renumbered once at the end, in the order
    // merging one instance after the other gives: the units of instances
    // that keep theirs, then each merging instance's groups.
    {
        const std::vector<std::vector<uint64_t>> graph = unit_graph(*this, tables);
        const size_t count = units.size();
        // A visit counts only if it carries the stamp of the current search, which spares clearing
        // the array each time.
        std::vector<uint64_t> group_of(count), visited(count, 0), stack;
        for (uint64_t u = 0; u < count; ++u) group_of[u] = u;
        std::vector<std::vector<uint64_t>> group_members(count);  // empty: the unit alone
        uint64_t stamp = 0;
        // Whether group `from` reaches group `to` by one edge or more.
        auto reaches = [&](uint64_t from, uint64_t to) {
            ++stamp;
            stack.clear();
            stack.push_back(from);
            visited[from] = stamp;
            while (!stack.empty()) {
                const uint64_t group = stack.back();
                stack.pop_back();
                const size_t size = group_members[group].empty() ? 1 : group_members[group].size();
                for (size_t k = 0; k < size; ++k) {
                    // Leaving a merged group means following the consumers of all its members, as
                    // if they were one unit.
                    const uint64_t member = group_members[group].empty() ? group : group_members[group][k];
                    for (uint64_t consumer : graph[member]) {
                        const uint64_t next = group_of[consumer];
                        if (next == to) return true;
                        if (visited[next] != stamp) {
                            visited[next] = stamp;
                            stack.push_back(next);
                        }
                    }
                }
            }
            return false;
        };
        std::vector<std::vector<std::vector<uint64_t>>> merges(instances.size());
        bool merged_any = false;
        for (uint64_t i = 0; i < instances.size(); ++i) {
            if (units_of[i].size() < 2) continue;
            std::vector<std::vector<uint64_t>> groups;
            // Each unit joins the first group in which it neither reaches nor is reached by a
            // member; merging two units with a path between them would close a loop. If unit 0
            // leads to unit 1 and unit 2 is unrelated to both, the groups are {0, 2} and {1}.
            for (uint64_t u : units_of[i]) {
                bool placed = false;
                for (auto& group : groups) {
                    bool independent = true;
                    for (uint64_t v : group)
                        if (reaches(u, v) || reaches(v, u)) {
                            independent = false;
                            break;
                        }
                    if (independent) {
                        group.push_back(u);
                        placed = true;
                        break;
                    }
                }
                if (!placed) groups.push_back({u});
            }
            // Nothing was merged; the empty entry in merges marks the instance as unchanged.
            if (groups.size() == units_of[i].size()) continue;
            for (const auto& group : groups) {
                if (group.size() < 2) continue;
                // Recorded at once, so that searches for the instances that follow already see the
                // merged graph.
                for (uint64_t u : group) group_of[u] = group[0];
                group_members[group[0]] = group;
            }
            merges[i] = std::move(groups);
            merged_any = true;
        }
        if (merged_any) {
            std::vector<Unit> result;
            result.reserve(count);
            // Only units of unchanged instances are moved out here; those of merging instances
            // remain intact, because the loop below still reads them.
            for (Unit& unit : units)
                if (merges[unit.instance].empty()) result.push_back(std::move(unit));
            for (uint64_t i = 0; i < instances.size(); ++i)
                for (const auto& group : merges[i]) {
                    Unit merged;
                    merged.instance = i;
                    for (uint64_t u : group) {
                        const Unit& source = units[u];
                        merged.outputs.insert(merged.outputs.end(), source.outputs.begin(), source.outputs.end());
                        merged.inputs.insert(merged.inputs.end(), source.inputs.begin(), source.inputs.end());
                    }
                    // Outputs of different units are distinct, but inputs may overlap and need the
                    // repeats removed. The order matters for the binary search when propagations
                    // are assigned.
                    std::sort(merged.outputs.begin(), merged.outputs.end());
                    std::sort(merged.inputs.begin(), merged.inputs.end());
                    merged.inputs.erase(std::unique(merged.inputs.begin(), merged.inputs.end()), merged.inputs.end());
                    result.push_back(std::move(merged));
                }
            units = std::move(result);
            rebuild_unit_of();
        }
    }

    // Propagations.
    for (Unit& unit : units) {
        // Silent and delayed outputs belong to no unit, so their connections are not propagated
        // here.
        const Instance& instance = instances[unit.instance];
        for (const Connection& c : instance.connections)
            if (std::binary_search(unit.outputs.begin(), unit.outputs.end(), c.output))
                unit.propagations.push_back(c);
    }

    // Unit graph and schedule.
    const std::vector<std::vector<uint64_t>> graph = unit_graph(*this, tables);
    std::vector<std::vector<uint64_t>> components = strong_components(graph);
    tables.unit_entry.assign(units.size(), none);
    schedule.reserve(components.size());
    // Components were completed consumers first; walking them backwards puts each source entry
    // before the entries that use it.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        ScheduleEntry entry;
        entry.units = std::move(*it);
        const uint64_t first = entry.units[0];
        // A single unit is a loop only if it consumes its own output.
        entry.in_loop = entry.units.size() > 1 ||
                        std::find(graph[first].begin(), graph[first].end(), first) != graph[first].end();
        for (uint64_t u : entry.units) tables.unit_entry[u] = schedule.size();
        schedule.push_back(std::move(entry));
    }

    // Committing calls.
    tables.last_unit.assign(instances.size(), none);
    // Later entries overwrite earlier ones, which leaves the instance's last unit in schedule
    // order. Each instance has at least one unit, so no none remains.
    for (const ScheduleEntry& entry : schedule)
        for (uint64_t u : entry.units) tables.last_unit[units[u].instance] = u;
    for (uint64_t i = 0; i < instances.size(); ++i) {
        Instance& instance = instances[i];
        Unit& last = units[tables.last_unit[i]];
        last.last_call = true;
        const uint64_t e = tables.unit_entry[tables.last_unit[i]];
        // The last call may commit the state only if every input is final by then, including those
        // no output needs within the sample and which therefore did not influence the order. With
        // the instance at entry 2 and such an input fed from entry 4, the state has to be
        // committed in the later pass.
        bool all_final = true;
        for (uint64_t p = 0; p < instance.size() && all_final; ++p) {
            const PortRef& source = tables.sources[index(i, p)];
            // Unconnected inputs and those behind an input line do not wait for a source in this
            // sample.
            if (source.instance == none || instance.input_delayed(p)) continue;
            const uint64_t source_entry = tables.unit_entry[tables.unit_of[index(source.instance, source.port)]];
            // A source in the same entry counts as final only inside a loop, whose values are
            // settled before its committing calls.
            all_final = source_entry < e || (source_entry == e && schedule[e].in_loop);
        }
        last.commits = all_final;
        instance.commit_pass = !all_final;
        if (!all_final) commit_pass.push_back(i);
    }

    // Direct terms come first because the loop analysis needs them in port coordinates, and wiring
    // comes last because it reads the schedule and the commit flags.
    if (!plan_direct_terms(*this, tables, error)) return false;
    if (!plan_loops(*this, tables, error)) return false;
    plan_path_delays(*this, tables);
    plan_wiring(*this);
    return true;
}

}  // namespace zelk
