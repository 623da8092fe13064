#pragma once
#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/PoleResidueMatrix.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk {

// A pole-residue matrix run in discrete time (type id 29): one complex input
// and one output sample per key and step. Each pole becomes the recursion
//   x[k] = a x[k-1] + b u[k] + c u[k-1],
// exact for inputs that vary linearly between samples; an element's output
// is sum_n r_n x_n + r_N u, delayed by its matrix delay split into whole
// samples and an interpolated fraction (linear below one sample, cubic
// Lagrange above).
//
// Stepping allocates nothing: every buffer is sized when the model is built
// or its time step changes. One thread at a time: even a step that does not
// update writes the scratch state.
class TimeDomainModel : public BaseType {
public:
    using Complex = std::complex<double>;
    // Per key, the pole states and last input of the keys seen; per signal
    // path, the contents of its line, oldest first.
    using SavedState = std::map<std::string, std::vector<Complex>>;
    using OutputHistory = std::map<SMatrixKey, std::vector<Complex>>;

    // One matrix element whose residues are not all zero.
    struct SignalPath {
        int64_t input = 0;
        int64_t output = 0;
        // The element's residues as the matrix held them when the model was
        // built (P + 1 values when the matrix keeps its invariant).
        std::vector<Complex> residues;
        uint64_t delay_steps = 0;
        double delay_fraction = 0.0;
        std::string input_key;
        std::string output_key;
        std::array<double, 4> weights{1.0, 0.0, 0.0, 0.0};

        // 0 (no line) for no delay, delay_steps for a whole delay, 1 for a
        // fraction alone, delay_steps + 2 for both.
        uint64_t line_length() const noexcept {
            if (delay_fraction == 0) return delay_steps;
            return delay_steps == 0 ? 1 : delay_steps + 2;
        }
    };

    // What the step reads per path, flat.
    struct StepPath {
        uint64_t input = 0;
        uint64_t output = 0;
        uint64_t line_length = 0;
        uint64_t line_offset = 0;     // first slot of the path's ring in path_lines
        uint64_t residue_offset = 0;  // path position times (P + 1)
        uint32_t taps = 0;            // 0 whole or none, 2 fraction alone, 4 fraction and whole
        std::array<double, 4> weights{1.0, 0.0, 0.0, 0.0};
    };

    static constexpr const char* zero_step_message = "Time-stepping requires setting 'time_step' non zero.";

    // Builds keys, paths and tables, then sets the time step. Checks
    // nothing; throws std::bad_alloc when the buffers cannot be held.
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double time_step);
    // The same, then the running state restored (restore below).
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, const SavedState& state,
                    const OutputHistory& history, double time_step);
    TimeDomainModel(const TimeDomainModel&) = delete;
    TimeDomainModel& operator=(const TimeDomainModel&) = delete;

    // A model over a copy of the matrix with the same time step, a zero
    // running state and a copy of the properties.
    std::shared_ptr<TimeDomainModel> copy() const;

    // The message of a time step that the bindings refuse (negative or NaN),
    // null for one they take (0 means "not set").
    static const char* time_step_problem(double time_step) noexcept;

    // Recomputes coefficients, delay splits, lines and tables when the value
    // changes; lines are resampled from a positive old step. Any value is
    // taken. Throws std::bad_alloc (leaving the model as it was) when a delay
    // needs more line than can be held (line_memory_problem says so first).
    void set_time_step(double time_step);

    // The delay-line samples a model of `matrix` takes at `time_step`
    // (saturating at the largest count; 0 without a positive step).
    static uint64_t line_samples(const PoleResidueMatrix& matrix, double time_step);
    // Why such a model cannot be built (its lines exceed the machine's
    // memory), for a MemoryError; empty when it can.
    static std::string line_memory_problem(const PoleResidueMatrix& matrix, double time_step);

    double time_step() const noexcept { return time_step_; }
    const std::shared_ptr<PoleResidueMatrix>& pole_residue_matrix() const noexcept { return matrix_; }
    const std::vector<std::string>& keys() const noexcept { return keys_; }
    // Position of a key, -1 for none.
    int64_t key_position(const std::string& key) const;
    const std::vector<SignalPath>& paths() const noexcept { return paths_; }
    const std::string& native_error() const noexcept { return native_error_; }
    size_t num_poles() const noexcept { return num_poles_; }

    // One sample: K inputs and K outputs in key order; outputs overwritten.
    // Does not check the time step.
    void step(const Complex* inputs, Complex* outputs, bool update_state) noexcept;
    // The same after refusing a zero time step (recorded in `error`).
    bool step_single(const Complex* inputs, Complex* outputs, bool update_state, ErrorHandler& error) noexcept;
    // The native step entry; the context is the model. A zero time step
    // stores the message in native_error and returns 1.
    static int64_t native_step(const Complex* inputs, Complex* outputs, int64_t time_index, bool update_state,
                               bool shutdown, void* context, double* state, Complex* cstate);

    // Pole states, last inputs, lines, heads and seen flags back to zero.
    void reset() noexcept;

    // Per path in path order: (input key, output key) and the minimum delay
    // in whole samples.
    std::vector<std::pair<SMatrixKey, uint64_t>> path_delays() const;
    // Per path: (input key, output key) and (whole samples, fraction).
    std::vector<std::pair<SMatrixKey, std::pair<uint64_t, double>>> delay_split() const;
    // What the current input reaches the outputs with in the same sample:
    // K * K values indexed [output * K + input]; empty while the time step
    // is 0 or there are no keys.
    std::vector<Complex> direct_matrix() const;
    // A time step, no poles and no delays.
    bool is_stateless() const noexcept;

    SavedState state_by_key() const;
    OutputHistory output_history() const;
    // Zeroes the running state, then sets the blocks of the saved keys that
    // the model has (marking them seen) and fills the lines of its paths
    // (a shorter history as the most recent samples).
    void restore(const SavedState& state, const OutputHistory& history);

    // Runs of the bindings in progress on this model (interpreter held while
    // counting); what a run uses must not be rebuilt meanwhile.
    int active_runs = 0;
    // Of those, runs stepping the model with the interpreter released: no
    // other step may meanwhile touch the state they step, nor any reader
    // (equality, the full text, the stored forms) read it.
    int native_runs = 0;
    static constexpr const char* stepped_read_message =
        "The state of a TimeDomainModel cannot be read while it is being stepped.";

    // Full (repr) and short (str) text forms.
    std::string str(bool full) const override;

    // Same matrix (or equal ones), same sizes, time steps within 1e-16 and
    // coefficients, states and line contents (in ring order) within 1e-16.
    bool operator==(const TimeDomainModel& other) const;
    bool operator!=(const TimeDomainModel& other) const { return !(*this == other); }

    // Read access for the text form, equality and tests.
    const std::vector<Complex>& coefficients() const noexcept { return coefficients_; }
    const std::vector<Complex>& state() const noexcept { return state_; }
    const std::vector<uint8_t>& input_seen() const noexcept { return input_seen_; }
    const std::vector<StepPath>& step_paths() const noexcept { return step_paths_; }
    const std::vector<Complex>& path_lines() const noexcept { return path_lines_; }
    const std::vector<uint64_t>& path_line_heads() const noexcept { return path_line_heads_; }
    // The line of path j, oldest first.
    std::vector<Complex> path_line(size_t j) const;

private:
    void initialize();
    void build_step_tables();

    std::shared_ptr<PoleResidueMatrix> matrix_;
    std::vector<Complex> poles_;  // as built
    double time_step_ = 0.0;
    std::vector<Complex> coefficients_;  // blocks a, b, c of P values each
    std::vector<std::string> keys_;
    std::unordered_map<std::string, size_t> key_index_;
    std::vector<Complex> state_;  // K blocks of P pole states and the last input
    std::vector<uint8_t> input_seen_;
    std::vector<Complex> scratch_state_;
    std::vector<uint8_t> scratch_input_seen_;
    std::vector<SignalPath> paths_;  // ordered by input
    std::string native_error_;
    size_t num_poles_ = 0;
    std::vector<Complex> step_coefficients_;  // a_n, b_n, c_n per pole
    std::vector<StepPath> step_paths_;
    std::vector<Complex> step_residues_;
    // The rings of all paths, each taking its own line length.
    std::vector<Complex> path_lines_;
    std::vector<uint64_t> path_line_offsets_;
    std::vector<uint64_t> path_line_heads_;  // slot of each path's oldest sample
};

}  // namespace zelk
