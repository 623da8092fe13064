#pragma once
// The pieces of one Verilog-A module while the code describing a time
// stepper runs: declarations, analog statements, analog functions and fitted
// frequency ranges, with the identifiers in use.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk {

// A signal as Verilog-A expression texts; `imag` empty for a real signal.
struct VerilogASignal {
    std::string real;
    std::string imag;

    bool is_complex() const noexcept { return !imag.empty(); }
};

class VerilogABuilder;
struct VerilogAOptions;
struct VerilogAPort;

// The emission callback of the module writer: (builder, input waves,
// carrier-offset text or null, outputs to fill) -> 0 done, 1 the carrier
// form is declined, 2 failed (the caller's error stays set).
using VerilogAEmitFunction = std::function<int(const std::shared_ptr<VerilogABuilder>&,
                                               const std::vector<VerilogASignal>&, const std::string*,
                                               std::vector<VerilogASignal>&)>;

// Held by a shared pointer for one module write. Statements and declarations
// are stored without their closing semicolon.
class VerilogABuilder {
public:
    VerilogABuilder() = default;
    // Channel mode: every node and variable is an array over the channels,
    // subscripted by the index (a genvar, reserved and declared here).
    VerilogABuilder(std::string index, std::string count);

    bool channel_mode() const noexcept { return !index_name.empty(); }

    // Sanitised name, with _2, _3, ... appended while it is taken.
    std::string unique(std::string_view name);
    // Declares a node (an array in channel mode) and gives its reference.
    std::string node(std::string_view name);
    // Declares a real variable (an array in channel mode) and gives its
    // reference.
    std::string variable(std::string_view name);
    // Trailing semicolons are dropped; the rest is kept even when empty.
    void declare(std::string_view text);
    void initial_statement(std::string_view text);
    void equation(std::string_view text);
    // Surrounding white space is dropped.
    void function(std::string_view text);
    void fit_frequency_range(double minimum, double maximum) { fit_frequency_ranges.emplace_back(minimum, maximum); }

    // A variable set to `when_true` when `condition` holds, else
    // `when_false`; gives its reference.
    std::string select(std::string_view condition, std::string_view when_true, std::string_view when_false,
                       std::string_view name);
    // A first-order low-pass state whose decay over `time_step` is
    // `coefficient`; the input itself for 0, zero for 1; empty with an
    // error for a coefficient outside [0, 1].
    std::string low_pass(std::string_view input, std::string_view name, ErrorHandler& error, double coefficient,
                         double time_step);
    // The signal delayed by `delay` seconds (rotated by the carrier first
    // when one is given); zero until the delay has passed in a transient
    // analysis.
    VerilogASignal delay_signal(const VerilogASignal& signal, std::string_view name, const std::string* carrier,
                                ErrorHandler& error, double delay);
    // A white-noise source of `power` under a unique label.
    std::string white_noise(std::string_view power, std::string_view name);

    // The whole module text of a stepper, or empty with the reason in
    // `error` (or in the caller's own error state, left by `emit`).
    static std::string write_module(const VerilogAOptions& options, const std::vector<VerilogAPort>& ports,
                                    const std::string& type_name, const VerilogAEmitFunction& emit,
                                    ErrorHandler& error, double carrier_frequency);

    std::vector<std::string> declarations;
    std::vector<std::string> initial_statements;
    std::vector<std::string> equations;
    std::vector<std::string> functions;
    std::vector<std::pair<double, double>> fit_frequency_ranges;
    std::string index_name;
    std::string count_name;
    std::unordered_set<std::string> identifiers;
    // Per sanitised base: the first suffix number `unique` has not tried.
    std::unordered_map<std::string, uint64_t> next_suffix;
};

}  // namespace zelk
