#pragma once
#include <complex>
#include <cstdint>
#include <vector>

namespace zelk {

// Per-port delay lines of one side of an element (an instance of the circuit
// kernel, or a time stepper's keys): port p with d = steps[p] > 0 has a ring
// of d + 1 values; a read before the push of every sample gives the value
// pushed d samples earlier (0 until then). Ports with 0 steps take no slot
// and are never read or pushed.
struct DelayLines {
    std::vector<uint64_t> steps;  // empty: the side has no delay lines
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> positions;
    std::vector<std::complex<double>> values;

    bool empty() const noexcept { return steps.empty(); }
    bool delayed(size_t port) const noexcept { return port < steps.size() && steps[port] > 0; }

    // Offsets from the running sum of (steps + 1) over the delayed ports,
    // positions 0, every slot 0. Throws std::bad_alloc when the rings cannot
    // be held.
    void lay_out();
    // Every slot and position back to 0; the layout stays.
    void zero() noexcept;

    // The value pushed steps[port] samples ago.
    std::complex<double> oldest(size_t port) const noexcept {
        const uint64_t d = steps[port], s = positions[port];
        return values[offsets[port] + (s == d ? 0 : s + 1)];
    }
    void push(size_t port, std::complex<double> value) noexcept {
        const uint64_t d = steps[port], s = positions[port];
        values[offsets[port] + s] = value;
        positions[port] = s == d ? 0 : s + 1;
    }
};

// The delay lines a time stepper declares for its keys, kept across runs so
// that consecutive runs continue them: one side for the inputs, one for the
// outputs, and the undelayed values of the current sample.
struct StepperDelayLines {
    DelayLines input_lines;
    DelayLines output_lines;
    std::vector<std::complex<double>> body_inputs;
    std::vector<std::complex<double>> body_outputs;

    size_t key_count() const noexcept { return body_inputs.size(); }
    void zero() noexcept {
        input_lines.zero();
        output_lines.zero();
    }
};

// The layout step under the name the time-stepping driver uses.
inline void circuit_kernel_clear_buffers(DelayLines& lines) { lines.lay_out(); }

}  // namespace zelk
