#pragma once
// The flow-order stepping loop of a circuit in the time domain: instances
// with native or foreign (Python) step functions, connected port to port,
// stepped sample by sample in an order planned once, with zero-delay loops
// solved within each sample.
#include <Eigen/Dense>
#include <Eigen/SparseLU>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "time/DelayLines.hpp"
#include "time/NativeStep.hpp"

namespace zelk {

struct CircuitKernel {
    using Value = std::complex<double>;
    static constexpr uint64_t none = ~uint64_t(0);

    struct ModeFactor {
        uint64_t port = 0;
        Value factor;
    };
    struct Connection {
        uint64_t output = 0;
        uint64_t target = 0;
        uint64_t target_port = 0;
    };
    struct SignalPath {
        uint64_t input = 0;
        uint64_t output = 0;
        uint64_t delay = 0;
    };
    struct External {
        uint64_t key = 0;
        uint64_t instance = 0;
        uint64_t port = 0;
    };
    struct Monitor {
        uint64_t key = 0;
        uint64_t instance = 0;
        uint64_t port = 0;
        bool outgoing = false;
    };
    // A connection by both ends: line propagations and loop edges.
    struct Edge {
        uint64_t source = 0;
        uint64_t source_port = 0;
        uint64_t target = 0;
        uint64_t target_port = 0;
        bool operator==(const Edge&) const = default;
    };
    struct PathDelay {
        uint64_t input = 0;
        uint64_t output = 0;
        uint64_t delay = 0;
    };

    struct Instance {
        NativeStepCall native;
        Value* inputs = nullptr;
        Value* outputs = nullptr;
        // Its length is the port count.
        std::vector<Value> committed_inputs;
        std::vector<ModeFactor> mode_factors;
        std::vector<Connection> connections;
        DelayLines input_lines;
        DelayLines output_lines;
        Value* body_inputs = nullptr;
        Value* body_outputs = nullptr;
        std::vector<SignalPath> paths;
        bool all_paths = true;
        bool commit_pass = false;
        std::vector<std::vector<uint64_t>> activation_inputs;
        std::vector<uint8_t> activated;
        std::vector<uint8_t> silent;
        // (2n)x(2n) row-major in interleaved real form, [output][input].
        std::vector<double> direct;
        bool stateless = false;
        std::vector<double> body_direct;

        size_t size() const noexcept { return committed_inputs.size(); }
        bool has_lines() const noexcept { return !input_lines.empty(); }
        bool input_delayed(size_t port) const noexcept { return input_lines.delayed(port); }
        bool output_delayed(size_t port) const noexcept { return output_lines.delayed(port); }
        // The factor of a port: the last entry naming it, 1 without one.
        Value factor(size_t port, bool* given = nullptr) const noexcept;
    };

    struct Unit {
        uint64_t instance = 0;
        std::vector<uint64_t> outputs;
        std::vector<uint64_t> inputs;
        std::vector<Connection> propagations;
        bool commits = false;
        bool last_call = false;
    };

    struct Triplet {
        int32_t row = 0;
        int32_t column = 0;
        double value = 0.0;
    };

    using SparseLu = Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>;

    struct ScheduleEntry {
        std::vector<uint64_t> units;
        bool in_loop = false;
        uint64_t member = none;
        // Loop analysis, filled for solved loops only.
        std::vector<Edge> loop;
        std::vector<uint64_t> loop_members;
        std::vector<std::vector<uint64_t>> member_units;
        std::vector<uint64_t> commit_unit;
        std::vector<std::vector<uint64_t>> member_inputs;
        std::vector<std::vector<uint64_t>> member_outputs;
        bool affine = false;
        std::vector<uint8_t> predictable;
        std::vector<Triplet> entries;
        bool use_sparse = false;
        bool factorized = false;
        Eigen::FullPivLU<Eigen::MatrixXd> lu;
        std::unique_ptr<SparseLu> sparse_lu;
        // The solver's work arrays.
        std::vector<Value> loop_values;
        std::vector<double> residual;
        std::vector<double> correction;
        std::vector<double> right_side;
    };

    struct LineRead {
        const DelayLines* lines = nullptr;
        uint64_t port = 0;
        Value* target = nullptr;
        Value factor{1.0, 0.0};
        bool divide = false;
    };
    struct Copy {
        const Value* source = nullptr;
        Value* target = nullptr;
    };
    struct LineWrite {
        DelayLines* lines = nullptr;
        uint64_t port = 0;
        const Value* source = nullptr;
    };
    struct MemberLineRead {
        const DelayLines* lines = nullptr;
        uint64_t port = 0;
        Value* target = nullptr;
    };
    struct Term {
        uint64_t input = 0;
        uint64_t output = 0;
        double m00 = 0, m01 = 0, m10 = 0, m11 = 0;
    };
    struct Member {
        uint64_t instance = 0;
        uint64_t size = 0;
        NativeStepFunction function = nullptr;
        void* context = nullptr;
        double* state = nullptr;
        Value* cstate = nullptr;
        Value* inputs = nullptr;
        Value* outputs = nullptr;
        std::vector<Copy> input_copies;
        std::vector<MemberLineRead> line_reads;
        std::vector<Copy> output_copies;
        bool applied = false;
        std::vector<Term> terms;
    };

    // Calls instance `instance`'s foreign (non-native) step on its views;
    // false with the caller's error pending. `time_object` is what the
    // caller handed to step (null from the native entry).
    using ForeignCall = bool (*)(void* caller, uint64_t instance, int64_t time_index, void* time_object,
                                 bool update_state, bool shutdown);

    std::vector<Instance> instances;
    std::vector<Unit> units;
    std::vector<ScheduleEntry> schedule;
    std::vector<uint64_t> commit_pass;
    bool fuse = true;
    std::vector<Member> members;
    std::vector<uint64_t> plain;
    std::vector<LineRead> line_reads;
    std::vector<Copy> copies;
    std::vector<LineWrite> line_writes;
    std::vector<PathDelay> path_delays;
    std::vector<Edge> line_propagate;
    std::vector<External> externals;
    std::vector<Monitor> monitors;
    uint64_t num_keys = 0;
    double abs_tolerance = 0.0;
    double rel_tolerance = 0.0;
    int64_t max_iterations = 1;
    bool all_native = true;
    std::vector<uint64_t> unconverged;
    uint64_t inconsistent = none;
    uint64_t failure_instance = 0;
    int64_t failure_code = 0;
    std::string failure_message;
    uint64_t evaluations = 0;

    ForeignCall foreign_call = nullptr;
    void* caller = nullptr;

    // The schedule as stepping walks it: runs of consecutive fused members,
    // solved loops and plain entries, in schedule order.
    enum class OpKind : uint32_t { members, loop, plain };
    struct Op {
        OpKind kind = OpKind::plain;
        uint64_t first = 0;  // first member, or the entry
        uint64_t last = 0;   // one past the last member
    };
    std::vector<Op> program;
    // The hot part of each member, one cache line: a called member with no
    // input copies or line reads and at most one output copy is stepped from
    // it alone (`simple`); the others go through their Member record.
    struct MemberCall {
        NativeStepFunction function = nullptr;
        void* context = nullptr;
        double* state = nullptr;
        Value* cstate = nullptr;
        Value* inputs = nullptr;
        Value* outputs = nullptr;
        const Value* copy_source = nullptr;  // null: no output copy
        Value* copy_target = nullptr;
    };
    std::vector<MemberCall> member_calls;
    std::vector<uint8_t> member_simple;

    // Plans the circuit; false with the reason in `error` (a direct term
    // without a zero-delay path, a loop of unit gain).
    bool plan(ErrorHandler& error);
    // Per instance and output, whether it is always zero; `inputs_zero`
    // takes every external input as zero.
    std::vector<std::vector<uint8_t>> compute_silence(bool inputs_zero) const;

    bool evaluate_instance(uint64_t instance, int64_t time_index, void* time_object, bool update_state,
                           bool shutdown);
    void propagate(const Unit& unit, bool* converged);
    bool build_jacobian(ScheduleEntry& entry, int64_t time_index, void* time_object);
    bool factorize(ScheduleEntry& entry);
    bool newton_update(ScheduleEntry& entry, int64_t time_index, void* time_object, bool update_state,
                       bool shutdown);
    void record_loop_failure(const ScheduleEntry& entry, const char* reason);

    // One sample: `num_keys` values in and out. False on a failure, recorded
    // in the failure fields (or left pending by the foreign call).
    bool step(const Value* inputs, Value* outputs, int64_t time_index, void* time_object, bool update_state,
              bool shutdown);
    // The kernel as one native step, itself as context.
    static int64_t native_step(const Value* inputs, Value* outputs, int64_t time_index, bool update_state,
                               bool shutdown, void* context, double* state, Value* cstate);
    // Clears committed inputs, delay lines, the failure record and counters.
    void reset() noexcept;

private:
    bool converged_value(Value x, Value y) const noexcept;
    bool run_member(const Member& member, int64_t time_index, bool update_state, bool shutdown);
    bool solve(ScheduleEntry& entry);
};

}  // namespace zelk
