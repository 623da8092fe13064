// Zero-delay loops of the circuit kernel: the loop Jacobian, its
// factorisation and the per-sample solve.
#include <algorithm>
#include <cmath>
#include <limits>

#include "time/CircuitKernel.hpp"

namespace zelk {

namespace {

// Counted in real unknowns, two per edge: a loop of 16 edges (d = 32) is still solved densely, one
// of 17 goes to the sparse solver.
constexpr size_t dense_limit = 32;

std::string member_list(const std::vector<uint64_t>& members) {
    std::string text;
    for (size_t k = 0; k < members.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(members[k]);
    }
    return text;
}

}  // namespace

// Collects the derivative of the residual x - y by the loop values, without its identity part,
// which factorize adds. Edge e owns rows and columns 2e (real) and 2e + 1 (imaginary); a member
// contributes blocks from the edges entering it to the edges leaving it. False means a trial
// evaluation failed.
bool CircuitKernel::build_jacobian(ScheduleEntry& entry, int64_t time_index, void* time_object) {
    entry.entries.clear();
    auto add = [&](uint64_t row, uint64_t column, double value) {
        entry.entries.push_back({static_cast<int32_t>(row), static_cast<int32_t>(column), value});
    };
    std::vector<Value> saved, plus, minus;
    for (size_t k = 0; k < entry.loop_members.size(); ++k) {
        const uint64_t m = entry.loop_members[k];
        Instance& instance = instances[m];
        const std::vector<uint64_t>& outs = entry.member_outputs[k];
        const std::vector<uint64_t>& ins = entry.member_inputs[k];
        const size_t w = 2 * instance.size();
        if (!instance.direct.empty()) {
            if (outs.empty()) continue;
            bool affine = true;
            for (uint64_t o : outs)
                for (uint64_t i : ins)
                    affine = affine &&
                             std::isfinite(instance.direct[2 * entry.loop[o].source_port * w + 2 * entry.loop[i].target_port]);
            if (affine) {
                // The sign is negative because y enters the residual as -y. For an edge from a
                // port back to itself with direct gain 0.5, the entry is -0.5 and the final matrix
                // holds 1 - 0.5 = 0.5.
                for (uint64_t o : outs)
                    for (uint64_t i : ins)
                        for (uint64_t r = 0; r < 2; ++r)
                            for (uint64_t c = 0; c < 2; ++c)
                                add(2 * o + r, 2 * i + c,
                                    -instance.direct[(2 * entry.loop[o].source_port + r) * w +
                                                     2 * entry.loop[i].target_port + c]);
                continue;
            }
        }
        // Central differences on the member alone.
        saved.assign(instance.outputs, instance.outputs + instance.size());
        plus.resize(outs.size());
        minus.resize(outs.size());
        for (uint64_t i : ins) {
            Value& input = instance.inputs[entry.loop[i].target_port];
            const Value v = input;
            // The step grows with the value but has a floor: |v| = 200 gives h = 0.002 and v = 0
            // gives 1e-5, so the quotient stays defined at zero.
            const double h = 1e-5 * std::max(std::abs(v), 1.0);
            // Real and imaginary parts are perturbed separately because a step function need not
            // be complex-differentiable; each direction fills its own column.
            for (uint64_t c = 0; c < 2; ++c) {
                const Value delta = c == 0 ? Value(h, 0.0) : Value(0.0, h);
                input = v + delta;
                if (!evaluate_instance(m, time_index, time_object, false, false)) {
                    input = v;
                    return false;
                }
                // Copied out at once, since the next evaluation writes into the same output
                // buffer.
                for (size_t j = 0; j < outs.size(); ++j) plus[j] = instance.outputs[entry.loop[outs[j]].source_port];
                input = v - delta;
                if (!evaluate_instance(m, time_index, time_object, false, false)) {
                    input = v;
                    return false;
                }
                for (size_t j = 0; j < outs.size(); ++j) minus[j] = instance.outputs[entry.loop[outs[j]].source_port];
                input = v;
                for (size_t j = 0; j < outs.size(); ++j) {
                    add(2 * outs[j], 2 * i + c, -(plus[j].real() - minus[j].real()) / (2 * h));
                    add(2 * outs[j] + 1, 2 * i + c, -(plus[j].imag() - minus[j].imag()) / (2 * h));
                }
            }
        }
        // The trial calls overwrote the outputs, while the caller's residual belongs to the
        // unperturbed inputs, so the earlier outputs are put back.
        std::copy(saved.begin(), saved.end(), instance.outputs);
    }
    return true;
}

// Factorises identity plus entry.entries; entries that fall on the same position add up in both
// branches. The factorized flag is set before the outcome is known, so newton_update clears it
// again when this returns false.
bool CircuitKernel::factorize(ScheduleEntry& entry) {
    const size_t d = 2 * entry.loop.size();
    entry.factorized = true;
    entry.use_sparse = d > dense_limit;
    if (d == 0) return true;
    if (!entry.use_sparse) {
        Eigen::MatrixXd matrix = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
        for (const Triplet& t : entry.entries) matrix(t.row, t.column) += t.value;
        entry.lu.compute(matrix);
        const double largest = entry.lu.maxPivot();
        // Pivots at rounding level count as zero: with d = 2 and a largest pivot of 1 the
        // threshold is about 4.4e-16. A loop of gain exactly 1 leaves 1 - 1 = 0 on the diagonal
        // and is reported as singular.
        const double threshold = static_cast<double>(d) * std::numeric_limits<double>::epsilon() * largest;
        const auto& lu = entry.lu.matrixLU();
        size_t rank = 0;
        for (size_t k = 0; k < d; ++k)
            if (std::fabs(lu(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k))) > threshold) ++rank;
        return rank == d;
    }
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(entry.entries.size() + d);
    for (const Triplet& t : entry.entries) triplets.emplace_back(t.row, t.column, t.value);
    // The identity goes in as extra triplets, which setFromTriplets sums with any diagonal entry
    // from a port feeding itself.
    for (size_t a = 0; a < d; ++a) triplets.emplace_back(static_cast<int>(a), static_cast<int>(a), 1.0);
    Eigen::SparseMatrix<double> matrix(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    entry.sparse_lu = std::make_unique<SparseLu>();
    entry.sparse_lu->compute(matrix);
    return entry.sparse_lu->info() == Eigen::Success;
}

// Solves matrix * correction = -residual with whichever factorisation factorize chose. The caller
// must have sized the correction like the residual, because the result is written through a map
// that cannot grow it.
bool CircuitKernel::solve(ScheduleEntry& entry) {
    const Eigen::Index d = static_cast<Eigen::Index>(entry.residual.size());
    if (d == 0) return true;
    entry.right_side.resize(entry.residual.size());
    for (size_t a = 0; a < entry.residual.size(); ++a) entry.right_side[a] = -entry.residual[a];
    Eigen::Map<const Eigen::VectorXd> right(entry.right_side.data(), d);
    Eigen::Map<Eigen::VectorXd> correction(entry.correction.data(), d);
    if (entry.use_sparse)
        correction = entry.sparse_lu->solve(right);
    else
        correction = entry.lu.solve(right);
    return true;
}

void CircuitKernel::record_loop_failure(const ScheduleEntry& entry, const char* reason) {
    failure_message = "Newton update of the zero-delay loop through instances " + member_list(entry.loop_members) + reason;
    // The failure concerns the loop as a whole, so no single instance is blamed; the message lists
    // the members.
    failure_instance = none;
    failure_code = -1;
}

// Solves one loop for one sample, then sends its outputs on and makes the committing calls. The
// unknowns are the input values at the edges' targets, starting from what those inputs hold. An
// affine loop takes one correction with the factorisation made while planning; others iterate and
// keep their factorisation between samples until it serves badly.
bool CircuitKernel::newton_update(ScheduleEntry& entry, int64_t time_index, void* time_object, bool update_state,
                                  bool shutdown) {
    const size_t edges = entry.loop.size();
    entry.loop_values.resize(edges);
    entry.residual.resize(2 * edges);
    entry.correction.resize(2 * edges);
    for (size_t e = 0; e < edges; ++e)
        entry.loop_values[e] = instances[entry.loop[e].target].inputs[entry.loop[e].target_port];

    auto call_members = [&]() {
        for (uint64_t m : entry.loop_members)
            if (!evaluate_instance(m, time_index, time_object, false, false)) return false;
        return true;
    };
    // Every residual component is filled even after one edge fails the tolerance test, because the
    // next solve needs the full vector.
    auto measure = [&]() {
        bool converged = true;
        for (size_t e = 0; e < edges; ++e) {
            const Value x = entry.loop_values[e];
            const Value y = instances[entry.loop[e].source].outputs[entry.loop[e].source_port];
            const Value r = x - y;
            entry.residual[2 * e] = r.real();
            entry.residual[2 * e + 1] = r.imag();
            if (converged && !converged_value(x, y)) converged = false;
        }
        return converged;
    };
    auto apply_correction = [&]() {
        for (size_t e = 0; e < edges; ++e) {
            entry.loop_values[e] += Value(entry.correction[2 * e], entry.correction[2 * e + 1]);
            instances[entry.loop[e].target].inputs[entry.loop[e].target_port] = entry.loop_values[e];
        }
    };

    if (!call_members()) return false;
    bool converged = measure();

    if (entry.affine) {
        // One correction is exact for constant gains. With y = 0.5x + 1 and x = 0 the residual is
        // -1, the matrix 0.5 and the correction 2, so x = 2; the output moves from 1 by 0.5 * 2 to
        // 2, matching x without another call.
        solve(entry);
        apply_correction();
        for (size_t k = 0; k < entry.loop_members.size(); ++k) {
            const uint64_t m = entry.loop_members[k];
            Instance& instance = instances[m];
            // A member with an unknown response on some output cannot be updated by arithmetic and
            // is called again on the corrected inputs.
            if (!entry.predictable[k]) {
                if (!evaluate_instance(m, time_index, time_object, false, false)) return false;
                continue;
            }
            const size_t w = 2 * instance.size();
            for (size_t l = 0; l < instance.size(); ++l) {
                double re = 0.0, im = 0.0;
                for (uint64_t e : entry.member_inputs[k]) {
                    const size_t p = entry.loop[e].target_port;
                    const double cr = entry.correction[2 * e], ci = entry.correction[2 * e + 1];
                    // Points at the 2x2 block of output l and port p; the imaginary row lies w
                    // doubles further on.
                    const double* top = instance.direct.data() + 2 * l * w + 2 * p;
                    re += top[0] * cr + top[1] * ci;
                    im += top[w] * cr + top[w + 1] * ci;
                }
                instance.outputs[l] += Value(re, im);
            }
        }
    } else if (!converged) {
        int64_t counter = 0;
        while (counter < max_iterations) {
            // Tells a matrix built in this iteration from one kept from earlier. A non-finite
            // correction from a kept matrix only forces a rebuild, while one from a fresh matrix
            // ends the step with a failure.
            bool fresh = false;
            if (!entry.factorized) {
                if (!build_jacobian(entry, time_index, time_object)) return false;
                if (!factorize(entry)) {
                    entry.factorized = false;
                    record_loop_failure(entry, " has a singular jacobian.");
                    return false;
                }
                fresh = true;
            }
            solve(entry);
            bool finite = true;
            for (double c : entry.correction) finite = finite && std::isfinite(c);
            if (!finite) {
                entry.factorized = false;
                if (fresh) {
                    record_loop_failure(entry, " is not finite.");
                    return false;
                }
                // The retry uses up an iteration, so max_iterations still bounds the loop.
                ++counter;
                continue;
            }
            double previous = 0.0;
            for (double r : entry.residual) previous = std::max(previous, std::fabs(r));
            apply_correction();
            if (!call_members()) return false;
            converged = measure();
            if (converged) break;
            double largest = 0.0;
            for (double r : entry.residual) largest = std::max(largest, std::fabs(r));
            // The matrix is kept only while each iteration at least halves the largest residual:
            // 0.1 falling to 0.04 keeps it, 0.1 falling to 0.06 has it rebuilt.
            if (!(largest <= 0.5 * previous)) entry.factorized = false;
            ++counter;
        }
        // Running out of iterations is noted but does not fail the step; the first such loop stays
        // on record.
        if (!converged && unconverged.empty()) unconverged = entry.loop_members;
    }

    for (const auto& list : entry.member_units)
        for (uint64_t u : list) propagate(units[u], nullptr);
    for (size_t k = 0; k < entry.loop_members.size(); ++k) {
        const uint64_t u = entry.commit_unit[k];
        // No commit unit means the instance's last call belongs to another schedule entry, which
        // handles it.
        if (u == none) continue;
        const Unit& unit = units[u];
        bool call = false, update = false, down = false;
        // When state advances, only a unit marked commits is called here; instances whose inputs
        // are not final yet are listed in commit_pass instead. Without a state update, a shutdown
        // still needs one call on the last unit.
        if (update_state) {
            call = unit.commits;
            update = true;
            down = shutdown && unit.last_call;
        } else if (shutdown && unit.last_call) {
            call = true;
            down = true;
        }
        if (!call) continue;
        if (!evaluate_instance(entry.loop_members[k], time_index, time_object, update, down)) return false;
        bool consistent = true;
        // The committing call rewrites the outputs, so they are propagated again. In an affine
        // loop the flag also shows whether they still agree with the solved values, and the first
        // instance that disagrees is recorded.
        for (uint64_t v : entry.member_units[k]) propagate(units[v], entry.affine ? &consistent : nullptr);
        if (entry.affine && !consistent && inconsistent == none) inconsistent = entry.loop_members[k];
    }
    return true;
}

}  // namespace zelk
