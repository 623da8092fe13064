// Stepping of the circuit kernel: instance calls, propagation, fused
// members and the sample's schedule walk.
#include <algorithm>
#include <cmath>

#include "time/CircuitKernel.hpp"

namespace zelk {

namespace {

// Complex division scaled by the larger component of the divisor first.
CircuitKernel::Value divide(CircuitKernel::Value value, CircuitKernel::Value factor) noexcept {
    const double c = factor.real(), d = factor.imag(), a = value.real(), b = value.imag();
    // Dividing by the larger part keeps the ratio r at magnitude 1 or below, so c*c + d*d is never
    // formed and can't overflow or underflow.
    if (std::fabs(c) >= std::fabs(d)) {
        const double r = d / c, s = c + d * r;
        return {(a + b * r) / s, (b - a * r) / s};
    }
    // Example: (1+2i)/(3+4i) lands here since 3 < 4. r = 0.75 and s = 6.25, giving 2.75/6.25 =
    // 0.44 and 0.5/6.25 = 0.08.
    const double r = c / d, s = d + c * r;
    return {(a * r + b) / s, (b * r - a) / s};
}

}  // namespace

bool CircuitKernel::converged_value(Value x, Value y) const noexcept {
    const double difference = std::abs(x - y);
    // An infinite difference would pass the relative test against itself.
    if (!std::isfinite(difference)) return false;
    return difference <= abs_tolerance || difference <= rel_tolerance * std::max(std::abs(x), std::abs(y));
}

bool CircuitKernel::evaluate_instance(uint64_t i, int64_t time_index, void* time_object, bool update_state,
                                      bool shutdown) {
    Instance& instance = instances[i];
    const size_t n = instance.size();
    ++evaluations;
    // The factors are applied in place and divided out again at the end, so a repeated evaluation
    // in the same step doesn't scale the inputs twice.
    for (const ModeFactor& m : instance.mode_factors) instance.inputs[m.port] *= m.factor;
    const bool lines = instance.has_lines();
    Value* seen = instance.inputs;
    Value* written = instance.outputs;
    if (lines) {
        seen = instance.body_inputs;
        written = instance.body_outputs;
        // A delayed port sees the oldest value in its line instead of this step's input. That
        // value hasn't met the mode factor yet, so the next loop scales delayed ports only; the
        // others were copied already scaled.
        for (size_t p = 0; p < n; ++p)
            seen[p] = instance.input_delayed(p) ? instance.input_lines.oldest(p) : instance.inputs[p];
        for (const ModeFactor& m : instance.mode_factors)
            if (instance.input_delayed(m.port)) seen[m.port] *= m.factor;
    }
    if (instance.native) {
        const int64_t result = instance.native(seen, written, time_index, update_state, shutdown);
        if (result != 0) {
            failure_instance = i;
            failure_code = result;
            return false;
        }
    } else {
        // The callback gets an instance index, not buffers. Outputs it leaves alone read as zero.
        // A failure here sets no failure_code, which native_step turns into 1.
        std::fill(written, written + n, Value());
        if (!foreign_call || !foreign_call(caller, i, time_index, time_object, update_state, shutdown))
            return false;
    }
    if (lines)
        for (size_t p = 0; p < n; ++p)
            if (!instance.output_delayed(p)) instance.outputs[p] = instance.body_outputs[p];
    // With factor 2, an input of 3 is seen by the body as 6 and is 3 again afterwards. Delayed
    // outputs are skipped because this call didn't write them.
    for (const ModeFactor& m : instance.mode_factors) {
        instance.inputs[m.port] /= m.factor;
        if (!instance.output_delayed(m.port)) instance.outputs[m.port] /= m.factor;
    }
    return true;
}

// Passing null for converged copies without testing. Otherwise the caller sets the flag to true
// beforehand, and this method can only clear it.
void CircuitKernel::propagate(const Unit& unit, bool* converged) {
    const Value* outputs = instances[unit.instance].outputs;
    for (const Connection& c : unit.propagations) {
        const Value v = outputs[c.output];
        Value& target = instances[c.target].inputs[c.target_port];
        // The test must come before the overwrite, while target still holds the previous value.
        // Once one connection fails, the tests stop but the copying goes on.
        if (converged && *converged && !converged_value(target, v)) *converged = false;
        target = v;
    }
}

inline bool CircuitKernel::run_member(const Member& member, int64_t time_index, bool update_state, bool shutdown) {
    for (const Copy& copy : member.input_copies) *copy.target = *copy.source;
    for (const MemberLineRead& read : member.line_reads) *read.target = read.lines->oldest(read.port);
    ++evaluations;
    if (member.applied) {
        // Terms accumulate, so several may feed one output; the outputs have to start from zero.
        std::fill(member.outputs, member.outputs + member.size, Value());
        for (const Term& term : member.terms) {
            const Value x = member.inputs[term.input];
            // Each term is a real 2x2 matrix acting on (real, imaginary), which also covers maps
            // that no complex factor can express. With m00 = 1, m11 = -1 and the rest 0, 3+4i
            // becomes 3-4i.
            member.outputs[term.output] +=
                Value(term.m00 * x.real() + term.m01 * x.imag(), term.m10 * x.real() + term.m11 * x.imag());
        }
    } else {
        const int64_t result = member.function(member.inputs, member.outputs, time_index, update_state, shutdown,
                                               member.context, member.state, member.cstate);
        if (result != 0) {
            failure_code = result;
            failure_instance = member.instance;
            return false;
        }
    }
    for (const Copy& copy : member.output_copies) *copy.target = *copy.source;
    return true;
}

// Returns false at the first failing call, before outputs are written, so the caller must not read
// them then.
bool CircuitKernel::step(const Value* inputs, Value* outputs, int64_t time_index, void* time_object,
                         bool update_state, bool shutdown) {
    failure_code = 0;
    // Each step starts plain instances from the last committed inputs, so iterates left by a step
    // without update_state don't carry over. Externals must follow, or this restore would
    // overwrite them.
    for (uint64_t i : plain) {
        Instance& instance = instances[i];
        std::copy(instance.committed_inputs.begin(), instance.committed_inputs.end(), instance.inputs);
    }
    for (const External& e : externals) instances[e.instance].inputs[e.port] = inputs[e.key];
    for (const LineRead& read : line_reads) {
        const Value value = read.lines->oldest(read.port);
        *read.target = read.divide ? divide(value, read.factor) : value;
    }
    for (const Copy& copy : copies) *copy.target = *copy.source;

    for (const Op& op : program) {
        switch (op.kind) {
            case OpKind::members:
                for (uint64_t m = op.first; m < op.last; ++m) {
                    // members, member_simple and member_calls share the index m. A simple member
                    // skips the input copies and line reads and has at most one output copy.
                    if (!member_simple[m]) {
                        if (!run_member(members[m], time_index, update_state, shutdown)) return false;
                        continue;
                    }
                    const MemberCall& call = member_calls[m];
                    ++evaluations;
                    const int64_t result = call.function(call.inputs, call.outputs, time_index, update_state,
                                                         shutdown, call.context, call.state, call.cstate);
                    if (result != 0) {
                        failure_code = result;
                        failure_instance = members[m].instance;
                        return false;
                    }
                    if (call.copy_target) *call.copy_target = *call.copy_source;
                }
                break;
            case OpKind::loop:
                if (!newton_update(schedule[op.first], time_index, time_object, update_state, shutdown)) return false;
                break;
            case OpKind::plain:
                for (uint64_t u : schedule[op.first].units) {
                    const Unit& unit = units[u];
                    bool update = false, down = false;
                    // On an updating step only a committing unit may update or shut down, and
                    // shutdown also waits for its last call. On other steps the last call alone
                    // decides.
                    if (update_state) {
                        update = unit.commits;
                        down = shutdown && unit.commits && unit.last_call;
                    } else if (shutdown) {
                        down = unit.last_call;
                    }
                    if (!evaluate_instance(unit.instance, time_index, time_object, update, down)) return false;
                    propagate(unit, nullptr);
                }
                break;
        }
    }

    if (update_state) {
        // These instances get their updating call after the program has run, so it sees the final
        // inputs. The results are not propagated.
        for (uint64_t i : commit_pass)
            if (!evaluate_instance(i, time_index, time_object, true, shutdown)) return false;
        for (uint64_t i : plain) {
            Instance& instance = instances[i];
            std::copy(instance.inputs, instance.inputs + instance.size(), instance.committed_inputs.begin());
        }
        // Lines are pushed last because the evaluations above still read the oldest entries for
        // this step.
        for (const LineWrite& write : line_writes)
            if (write.lines->delayed(write.port)) write.lines->push(write.port, *write.source);
    }

    std::fill(outputs, outputs + num_keys, Value());
    for (const External& e : externals) outputs[e.key] = instances[e.instance].outputs[e.port];
    // Monitors come after externals and win if a key appears in both. Keys in neither stay zero.
    for (const Monitor& m : monitors)
        outputs[m.key] = m.outgoing ? instances[m.instance].outputs[m.port] : instances[m.instance].inputs[m.port];
    return true;
}

// Takes the same arguments as a member function, with the kernel as context, and returns zero for
// success. Foreign calls made through it get a null time_object.
int64_t CircuitKernel::native_step(const Value* inputs, Value* outputs, int64_t time_index, bool update_state,
                                   bool shutdown, void* context, double*, Value*) {
    auto& kernel = *static_cast<CircuitKernel*>(context);
    if (kernel.step(inputs, outputs, time_index, nullptr, update_state, shutdown)) return 0;
    return kernel.failure_code != 0 ? kernel.failure_code : 1;
}

void CircuitKernel::reset() noexcept {
    unconverged.clear();
    failure_code = 0;
    failure_message.clear();
    inconsistent = none;
    failure_instance = none;
    evaluations = 0;
    // Affine entries keep their factorization across a reset; the others are marked as not
    // factorized.
    for (ScheduleEntry& entry : schedule)
        if (!entry.affine) entry.factorized = false;
    for (Instance& instance : instances) {
        // Committed inputs must be cleared too, since step copies them back over the inputs of
        // plain instances.
        std::fill(instance.committed_inputs.begin(), instance.committed_inputs.end(), Value());
        std::fill(instance.inputs, instance.inputs + instance.size(), Value());
        instance.input_lines.zero();
        instance.output_lines.zero();
    }
}

}  // namespace zelk
